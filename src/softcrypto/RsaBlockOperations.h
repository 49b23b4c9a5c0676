// The raw RSA block operations over the key records. Every check comes before the output
// is written: a failing operation leaves it untouched.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/StatusCode.h"
#include "softcrypto/MontgomeryCache.h"
#include "softcrypto/RsaBlinding.h"
#include "softcrypto/SoftRsaKey.h"

// output = input^e mod n, (bits + 7) / 8 bytes. The input may have any length; its value
// must be below n (else QXR_RSA_INPUT_TOO_LARGE). A record without an odd modulus above 1
// or without an exponent gives QXR_KEY_INVALID. The arithmetic of n comes from cache.
QXR RsaPublicBlock(const SoftRSAPublicKey& key, CMontgomeryCache& cache, const std::uint8_t* input,
                   std::size_t inputLength, std::uint8_t* output);

// The private operation by the Chinese remainder theorem over p, q, d mod (p-1),
// d mod (q-1) and q^-1 mod p, in either order of the primes, blinded by the key's
// blinding (kept from one operation to the next) and checked with the public exponent.
// A record whose primes are missing or do not make its modulus, that has no public
// exponent, or whose items give a wrong result, gives QXR_KEY_INVALID; a blinding that
// cannot draw its random factor gives QXR_RSA_RANDOM_NOT_SEEDED.
QXR RsaPrivateBlock(const SoftRSAPrivateKey& key, CRsaBlinding& blinding, const std::uint8_t* input,
                    std::size_t inputLength, std::uint8_t* output);
