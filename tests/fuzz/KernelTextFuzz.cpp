// The readers of what the kernel writes: the mount table, sysfs attributes, the block entry
// of a device node, the identity of a USB disk, the events of the hidraw folder, the names
// of hidraw nodes and the kernel's release.
#include <cstddef>
#include <cstdint>

#include "device/KernelTextInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!ReadKernelTextInput(data, size)) __builtin_trap();
    return 0;
}
