#include "softcrypto/RsaBlinding.h"

#include <vector>

#include "softcrypto/ModularInverse.h"
#include "softcrypto/SecureWipe.h"

namespace {

// Draws that give no r prime to n before giving up: for a sound key and random source,
// one in about 2^500 draws fails.
constexpr int kDrawAttempts = 4;

}  // namespace

QXR CRsaBlinding::Blind(CBigNum& value, const CBigNum& modulus, const CBigNum& publicExponent,
                        CMontgomery& moduloN) {
    const bool sameKey = CBigNum::Compare(modulus, m_modulus) == 0 &&
                         CBigNum::Compare(publicExponent, m_publicExponent) == 0;
    if (sameKey && m_nUsesLeft > 0) {
        // (r^2)^e = (r^e)^2 and (r^2)^-1 = (r^-1)^2.
        moduloN.Multiply(m_factor, m_factor, m_factor);
        moduloN.Multiply(m_inverse, m_inverse, m_inverse);
    } else if (QXR status = _Draw(modulus, publicExponent, moduloN); status != QXR_OK) {
        return status;
    }
    --m_nUsesLeft;
    moduloN.Multiply(value, value, m_factor);
    return QXR_OK;
}

void CRsaBlinding::Unblind(CBigNum& value, CMontgomery& moduloN) const {
    moduloN.Multiply(value, value, m_inverse);
}

QXR CRsaBlinding::_Draw(const CBigNum& modulus, const CBigNum& publicExponent,
                        CMontgomery& moduloN) {
    m_nUsesLeft = 0;
    // r and a second random s; 64 spare random bits each make the bias of the reduction
    // negligible.
    const std::size_t length = modulus.ByteLength() + 8;
    std::vector<std::uint8_t> bytes(2 * length);
    for (int attempt = 0; attempt < kDrawAttempts; ++attempt) {
        if (m_pfnRandom(bytes.data(), bytes.size()) != QXR_OK) break;
        CBigNum r;
        CBigNum s;
        r.ReadBytes(bytes.data(), length);
        s.ReadBytes(bytes.data() + length, length);
        CBigNum::Divide(nullptr, &r, r, modulus);
        CBigNum::Divide(nullptr, &s, s, modulus);
        // The inverse's running time depends on its argument: it inverts r s, which
        // tells nothing of r, and multiplies s back in.
        CBigNum product;
        moduloN.Multiply(product, r, s);
        if (!ModularInverse(m_inverse, product, modulus)) continue;
        moduloN.Multiply(m_inverse, m_inverse, s);
        moduloN.Exponentiate(m_factor, r, publicExponent);
        m_modulus = modulus;
        m_publicExponent = publicExponent;
        m_nUsesLeft = kBlindingUses;
        break;
    }
    SecureWipe(bytes.data(), bytes.size());
    return m_nUsesLeft ? QXR_OK : QXR_RSA_RANDOM_NOT_SEEDED;
}
