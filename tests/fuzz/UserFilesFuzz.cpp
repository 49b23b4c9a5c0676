// The readers of the user's certificate store entries and registry hives.
#include <cstddef>
#include <cstdint>

#include "platform/UserFilesInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!ReadUserFilesInput(data, size)) __builtin_trap();
    return 0;
}
