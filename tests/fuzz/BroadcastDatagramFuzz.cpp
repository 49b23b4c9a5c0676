// The reader of the datagrams other programs of the user send on the broadcast channel.
#include <cstddef>
#include <cstdint>

#include "platform/UserFilesInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!ReadBroadcastDatagramInput(data, size)) __builtin_trap();
    return 0;
}
