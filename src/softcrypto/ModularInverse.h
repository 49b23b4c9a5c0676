// The inverse modulo m by the extended Euclidean algorithm.
#pragma once

#include "softcrypto/BigNum.h"

// result = a^-1 mod m for m of up to 2048 bits; false, with result untouched, when there
// is none (m below 2, or a and m not coprime).
bool ModularInverse(CBigNum& result, const CBigNum& a, const CBigNum& m);
