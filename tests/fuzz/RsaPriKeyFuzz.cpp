// The reader of the RSA private keys callers wrap for import over whatever bytes they send.
#include <cstddef>
#include <cstdint>

#include "skf/RsaPriKeyInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!ReadRsaPriKeyInput(data, size)) __builtin_trap();
    return 0;
}
