// The blinding of RSA private operations against timing attacks: the input is multiplied
// by r^e before the private exponent is applied and the result by r^-1 after, for a
// random r the caller never learns, so the exponentiation never sees a value the caller
// chose. A pair (r^e, r^-1) serves kBlindingUses operations, squared from one to the
// next, before a new r is drawn.
#pragma once

#include <cstddef>

#include "platform/StatusCode.h"
#include "softcrypto/BigNum.h"
#include "softcrypto/Montgomery.h"
#include "softcrypto/SystemRandom.h"

inline constexpr std::size_t kBlindingUses = 32;

class CRsaBlinding {
public:
    explicit CRsaBlinding(RandomSource random = FillSystemRandom) : m_pfnRandom(random) {}

    // value = value r^e mod n for the key (n, e), moduloN serving n; the pair is
    // advanced, or drawn anew for a new key or when used up. QXR_RSA_RANDOM_NOT_SEEDED,
    // with value untouched, when the random source fails or gives no r prime to n.
    QXR Blind(CBigNum& value, const CBigNum& modulus, const CBigNum& publicExponent,
              CMontgomery& moduloN);
    // value = value r^-1 mod n, for the r of the last Blind.
    void Unblind(CBigNum& value, CMontgomery& moduloN) const;

private:
    QXR _Draw(const CBigNum& modulus, const CBigNum& publicExponent, CMontgomery& moduloN);

    RandomSource m_pfnRandom;
    CBigNum m_modulus;  // the key the pair belongs to
    CBigNum m_publicExponent;
    CBigNum m_factor;   // r^e mod n
    CBigNum m_inverse;  // r^-1 mod n
    std::size_t m_nUsesLeft = 0;
};
