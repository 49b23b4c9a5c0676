// The readers of what the token takes from card files when it loads: DER items, PKCS#1
// blocks, SM2 public-key encodings, certificates, public key files, secure-read answers, key
// blocks and SM2 ciphers.
#include <cstddef>
#include <cstdint>

#include "token/CardFilesInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!ReadCardFilesInput(data, size)) __builtin_trap();
    return 0;
}
