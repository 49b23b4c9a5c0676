// The copy of the last verified PIN with which the token restores a login that another
// process or a reader reset undid. It stays in this process's memory, enciphered with
// triple DES under a key derived from the library's seed for each use and never kept.
#include <algorithm>

#include "device/DeviceKeys.h"
#include "softcrypto/SoftCrypto.h"
#include "token/token/CardToken.h"

namespace {

constexpr std::uint32_t kPINCacheKeyLength = 16;
using CPINCacheKey = CSecretBytes<kPINCacheKeyLength>;

QXR DerivePINCacheKey(CPINCacheKey* key) {
    CSecretBytes<KDF_SEED_LENGTH> seed;
    QXR status = GetDerivationSeed(seed.Data());
    if (status != QXR_OK) return status;
    return DeriveKeyFromSeed(seed.Data(), seed.Size(), nullptr, 0, KDF_SELECTOR_PIN, key->Data(),
                             key->Size(), KDF_MODE_SM3_SM4);
}

// The PIN length rounded up to whole DES blocks.
constexpr std::uint32_t PaddedPINLength(std::uint32_t length) { return (length + 7) / 8 * 8; }

}  // namespace

QXR CToken::_SavePIN(const char* pin, std::uint32_t length) {
    if (!pin || length < kMinCachedPINLength || length > kMaxCachedPINLength)
        return QXR_INVALID_PARAM;
    CPINCacheKey key;
    QXR status = DerivePINCacheKey(&key);
    if (status != QXR_OK) return status;
    const std::uint32_t padded = PaddedPINLength(length);
    CSecretBytes<kMaxCachedPINLength> block;
    std::copy_n(pin, length, block.Data());
    CSecretBytes<kMaxCachedPINLength> enciphered;
    status = SoftSymmEncrypt(STD_ALG_3DES_112, key.Data(), key.Size(), block.Data(), padded,
                             enciphered.Data(), nullptr);
    if (status != QXR_OK) return status;
    std::copy_n(enciphered.Data(), enciphered.Size(), m_cachedPIN.Data());
    m_dwPaddedPINLength = padded;
    m_dwPINLength = length;
    return QXR_OK;
}

QXR CToken::_GetPIN(char* out, std::uint32_t* length) {
    if (!length) return QXR_INVALID_PARAM;
    if (!out) {
        *length = m_dwPINLength;
        return QXR_OK;
    }
    CPINCacheKey key;
    QXR status = DerivePINCacheKey(&key);
    if (status != QXR_OK) return status;
    CSecretBytes<kMaxCachedPINLength> block;
    status = SoftSymmDecrypt(STD_ALG_3DES_112, key.Data(), key.Size(), m_cachedPIN.Data(),
                             m_dwPaddedPINLength, block.Data(), nullptr);
    if (status != QXR_OK) return status;
    if (*length < m_dwPINLength) {
        *length = m_dwPINLength;
        return QXR_BUFFER_TOO_SMALL;
    }
    std::copy_n(block.Data(), m_dwPINLength, out);
    *length = m_dwPINLength;
    return QXR_OK;
}
