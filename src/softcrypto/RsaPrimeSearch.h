// The search for the primes of a new RSA key.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/StatusCode.h"
#include "softcrypto/BigNum.h"
#include "softcrypto/SystemRandom.h"

// A random probable prime p of exactly bits bits (16 to 1024) with its top two bits set,
// so that two such primes make a modulus of the full length, and with p - 1 prime to
// publicExponent, itself a prime. Fails with QXR_RSA_RANDOM_NOT_SEEDED when the random
// source does.
QXR GenerateRsaPrime(std::size_t bits, std::uint32_t publicExponent, RandomSource random,
                     CBigNum& prime);
