// The data-object file reader over whatever bytes a key holds.
#include <cstddef>
#include <cstdint>

#include "token/DataObjectInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!ReadDataObjectInput(data, size)) __builtin_trap();
    return 0;
}
