// The readers of what a plugged-in key sends: report descriptor, response frames, SD answer
// blocks, file information and room replies, the transports' receive paths and the device's
// information replies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "device/DeviceBytesInput.h"

// The device objects the readers open name their mutexes and shared memory apart from the
// user's own keys'.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("QXK_NAME_PREFIX", "fuzz_device_bytes_", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!ReadDeviceBytesInput(data, size)) __builtin_trap();
    return 0;
}
