// The format record and application directory readers over whatever bytes a key holds.
#include <cstddef>
#include <cstdint>

#include "token/FormatReadersInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!ReadFormatRecords(data, size)) __builtin_trap();
    return 0;
}
