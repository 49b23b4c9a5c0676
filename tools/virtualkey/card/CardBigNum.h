// OpenSSL big numbers owned by the card's code: a secret one is wiped when freed.
#pragma once

#include <openssl/bn.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

struct BigNumFree {
    void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
struct BigNumContextFree {
    void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};
using BigNum = std::unique_ptr<BIGNUM, BigNumFree>;
using BigNumContext = std::unique_ptr<BN_CTX, BigNumContextFree>;

inline BigNum NewBigNum() { return BigNum(BN_new()); }

inline BigNum BigNumFrom(std::span<const std::uint8_t> bytes) {
    return BigNum(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// Writes number into out, zeros in front; false when it does not fit.
inline bool BigNumTo(const BIGNUM* number, std::span<std::uint8_t> out) {
    return BN_bn2binpad(number, out.data(), static_cast<int>(out.size())) ==
           static_cast<int>(out.size());
}
