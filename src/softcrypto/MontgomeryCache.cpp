/*
 * Keeps one CMontgomery with the modulus it serves, and reuses it while the same modulus and IFMA
 * state recur.
 */
#include "softcrypto/MontgomeryCache.h"

#include "softcrypto/CpuFeatures.h"

CMontgomery* CMontgomeryCache::For(const CBigNum& modulus) {
    const bool vectorUnitInUse = CpuFeatureInUse(CPU_FEATURE_AVX512IFMA);
    if (!m_modulus.IsZero() && CBigNum::Compare(modulus, m_modulus) == 0 &&
        vectorUnitInUse == m_bVectorUnitInUse)
        return &m_arithmetic;
    // The modulus is cleared first, so a failed Init leaves the cache serving none.
    m_modulus = CBigNum();
    if (!m_arithmetic.Init(modulus)) return nullptr;
    m_modulus = modulus;
    m_bVectorUnitInUse = vectorUnitInUse;
    return &m_arithmetic;
}
