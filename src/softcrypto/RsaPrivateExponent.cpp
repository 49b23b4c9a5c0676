/*
 * Reads p, q and e big-endian, forms (p - 1)(q - 1) and writes the inverse of e modulo it. Bad
 * lengths, null pointers and values without an inverse are all refused before anything is written.
 */
#include "softcrypto/RsaPrivateExponent.h"

#include "softcrypto/BigNum.h"
#include "softcrypto/ModularInverse.h"

QXR ComputeRSAPrivateExponent(std::uint8_t* exponent, const std::uint8_t* p, const std::uint8_t* q,
                              const std::uint8_t* publicExponent, std::uint32_t bits) {
    if ((bits != 1024 && bits != 2048) || !exponent || !p || !q || !publicExponent)
        return QXR_INVALID_PARAM;
    CBigNum pMinusOne;
    CBigNum qMinusOne;
    CBigNum e;
    pMinusOne.ReadBytes(p, bits / 16);
    qMinusOne.ReadBytes(q, bits / 16);
    e.ReadBytes(publicExponent, 4);
    // A zero prime is refused before 1 is subtracted from it.
    if (pMinusOne.IsZero() || qMinusOne.IsZero()) return QXR_KEY_INVALID;
    pMinusOne.SubtractWord(1);
    qMinusOne.SubtractWord(1);
    CBigNum phi;
    CBigNum::Multiply(phi, pMinusOne, qMinusOne);
    CBigNum d;
    // There is no inverse when e shares a factor with (p - 1)(q - 1); exponent is then left as it
    // was.
    if (!ModularInverse(d, e, phi)) return QXR_KEY_INVALID;
    d.WriteBytes(exponent, bits / 8);
    return QXR_OK;
}
