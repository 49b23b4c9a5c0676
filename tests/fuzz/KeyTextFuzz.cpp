// The readers of the key's public key and key pair texts over whatever bytes a key answers.
#include <cstddef>
#include <cstdint>

#include "skf/KeyTextInput.h"
#include "skf/frame/SKFLibrary.h"

// The readers log through the SKF library's channel, which this program has not.
CLogChannel* SKFLogChannel() { return nullptr; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!ReadKeyTextInput(data, size)) __builtin_trap();
    return 0;
}
