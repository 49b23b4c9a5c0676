// The software RSA key records: big-endian values right-aligned in fixed fields, zeros in
// front.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kSoftRsaModulusBytes = 256;
inline constexpr std::size_t kSoftRsaPrimeBytes = 128;

struct SoftRSAPublicKey {
    std::uint32_t bits = 0;  // modulus length
    std::uint8_t modulus[kSoftRsaModulusBytes] = {};
    std::uint8_t exponent[kSoftRsaModulusBytes] = {};
};

struct SoftRSAPrivateKey {
    std::uint32_t bits = 0;
    std::uint8_t modulus[kSoftRsaModulusBytes] = {};
    std::uint8_t publicExponent[kSoftRsaModulusBytes] = {};
    std::uint8_t exponent[kSoftRsaModulusBytes] = {};        // d
    std::uint8_t prime[2][kSoftRsaPrimeBytes] = {};          // p, q
    std::uint8_t primeExponent[2][kSoftRsaPrimeBytes] = {};  // d mod (p-1), d mod (q-1)
    std::uint8_t coefficient[kSoftRsaPrimeBytes] = {};       // q^-1 mod p
};
