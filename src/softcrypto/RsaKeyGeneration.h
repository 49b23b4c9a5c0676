// Generation of an RSA key pair with the public exponent 65537.
#pragma once

#include <cstdint>

#include "platform/StatusCode.h"
#include "softcrypto/SoftRsaKey.h"
#include "softcrypto/SystemRandom.h"

inline constexpr std::uint32_t kRsaPublicExponent = 65537;

// Fills both records with a new key of a modulus of exactly bits bits (508 to 2048, else
// QXR_RSA_MODULUS_LEN_RANGE), the primes ordered p > q. Fails with
// QXR_RSA_RANDOM_NOT_SEEDED when the random source does; the records are then undefined.
QXR GenerateRsaKeyPair(std::uint32_t bits, RandomSource random, SoftRSAPublicKey& publicKey,
                       SoftRSAPrivateKey& privateKey);
