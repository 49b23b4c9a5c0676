// Whether the values of an RSA private key make one working key.
#pragma once

#include <cstdint>

#include "platform/StatusCode.h"
#include "softcrypto/SystemRandom.h"

// An RSA private key's values, big-endian: the modulus and the private exponent of
// bits / 8 bytes, the public exponent of 4, the primes p and q, their exponents and the
// coefficient of bits / 16 each.
struct RsaPrivateKeyValues {
    std::uint32_t bits;
    const std::uint8_t* modulus;
    const std::uint8_t* publicExponent;
    const std::uint8_t* privateExponent;
    const std::uint8_t* prime[2];
    const std::uint8_t* primeExponent[2];
    const std::uint8_t* coefficient;
};

// Whether n = p q, d mod (p - 1) and d mod (q - 1) are the prime exponents dP and dQ,
// e dP = 1 mod (p - 1) and e dQ = 1 mod (q - 1), and the coefficient times q is 1 mod p.
bool RsaPrivateKeyValuesAgree(const RsaPrivateKeyValues& key);

// *arePrime answers whether p and q are both prime, to the bound of IsProbablePrime: a key
// whose values agree around a composite "prime" decrypts and signs wrongly. Fails, with
// QXR_RSA_RANDOM_NOT_SEEDED, only when the random source does.
QXR RsaPrivateKeyPrimesArePrime(const RsaPrivateKeyValues& key, RandomSource random,
                                bool* arePrime);
