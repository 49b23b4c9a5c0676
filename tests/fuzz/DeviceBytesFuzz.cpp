// The readers of what a plugged-in key sends: report descriptor, response frames, SD answer
// blocks, file information and room replies.
#include <cstddef>
#include <cstdint>

#include "device/DeviceBytesInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!ReadDeviceBytesInput(data, size)) __builtin_trap();
    return 0;
}
