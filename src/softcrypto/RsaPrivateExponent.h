// Completes an RSA key whose primes are known.
#pragma once

#include <cstdint>

#include "platform/StatusCode.h"

// d = e^-1 mod (p-1)(q-1), written big-endian into bits / 8 bytes with zeros in front.
// bits is 1024 or 2048; p and q are bits / 16 bytes each and publicExponent 4 bytes, all
// big-endian. QXR_INVALID_PARAM for other bits or a null argument; QXR_KEY_INVALID, with
// nothing written, when the values admit no exponent.
QXR ComputeRSAPrivateExponent(std::uint8_t* exponent, const std::uint8_t* p, const std::uint8_t* q,
                              const std::uint8_t* publicExponent, std::uint32_t bits);
