// The Miller-Rabin probable-prime test with random bases.
#pragma once

#include <cstddef>

#include "platform/StatusCode.h"
#include "softcrypto/BigNum.h"
#include "softcrypto/SystemRandom.h"

// Rounds that keep the error below 2^-100 for a random candidate of the given length.
std::size_t MillerRabinRounds(std::size_t bits);

// *isPrime answers whether the odd candidate (at least 5, at most 2048 bits) passed
// rounds rounds. Fails, with QXR_RSA_RANDOM_NOT_SEEDED, only when the random source does.
QXR MillerRabin(const CBigNum& candidate, std::size_t rounds, RandomSource random, bool* isPrime);

// *isPrime answers whether a value of at most 2048 bits, one a caller may have chosen to pass,
// is prime: trial division by the small primes, then enough rounds that a composite passes
// with probability below 2^-100 whatever it is. Fails as MillerRabin does.
QXR IsProbablePrime(const CBigNum& value, RandomSource random, bool* isPrime);
