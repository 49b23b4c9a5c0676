// The card key-file item reader and the container record readers over whatever bytes a
// key holds.
#include <cstddef>
#include <cstdint>

#include "token/KeyFileInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!ReadKeyFileInput(data, size)) __builtin_trap();
    return 0;
}
