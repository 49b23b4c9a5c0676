/*
 * Enciphers the kept PIN with two-key triple DES under a 16-byte key derived from the library's
 * seed with the PIN selector. The key is derived again on each Keep or Get, so it exists only in
 * locals. Keep writes the members only after every step succeeded. Get deciphers the whole
 * ciphertext and hands out only the PIN's characters.
 */
#include "skf/application/KeptPIN.h"

#include <algorithm>

#include "softcrypto/SoftCrypto.h"

namespace {

constexpr std::uint32_t kKeptPINKeyLength = 16;
using CKeptPINKey = CSecretBytes<kKeptPINKeyLength>;

QXR DeriveKeptPINKey(CKeptPINKey* key) {
    CSecretBytes<KDF_SEED_LENGTH> seed;
    const QXR status = GetDerivationSeed(seed.Data());
    if (status != QXR_OK) return status;
    return DeriveKeyFromSeed(seed.Data(), seed.Size(), nullptr, 0, KDF_SELECTOR_PIN, key->Data(),
                             key->Size(), KDF_MODE_SM3_SM4);
}

// Rounds up to whole 8-byte DES blocks: 6 gives 8, 9 gives 16 and 16 stays 16, so the ciphertext
// never exceeds the 16-byte buffers.
constexpr std::uint32_t RoundToDESBlocks(std::uint32_t length) { return (length + 7) / 8 * 8; }

}  // namespace

QXR CKeptPIN::Keep(const char* pin, std::uint32_t length, std::uint64_t pinChangeMark) {
    if (!pin || length < kMinKeptPINLength || length > kMaxKeptPINLength) return QXR_INVALID_PARAM;
    CKeptPINKey key;
    QXR status = DeriveKeptPINKey(&key);
    if (status != QXR_OK) return status;
    const std::uint32_t cipherLength = RoundToDESBlocks(length);
    CSecretBytes<kMaxKeptPINLength> block;
    std::copy_n(pin, length, block.Data());
    CSecretBytes<kMaxKeptPINLength> cipherText;
    status = SoftSymmEncrypt(STD_ALG_3DES_112, key.Data(), key.Size(), block.Data(), cipherLength,
                             cipherText.Data(), nullptr);
    if (status != QXR_OK) return status;
    std::copy_n(cipherText.Data(), cipherText.Size(), m_cipherText.Data());
    m_dwCipherLength = cipherLength;
    m_dwPINLength = length;
    m_qwPINChangeMark = pinChangeMark;
    return QXR_OK;
}

QXR CKeptPIN::Get(char* pin, std::uint32_t* length) const {
    if (!length) return QXR_INVALID_PARAM;
    // A null pin asks only for the length, which is 0 when nothing is kept.
    if (!pin) {
        *length = m_dwPINLength;
        return QXR_OK;
    }
    if (*length < m_dwPINLength) return QXR_BUFFER_TOO_SMALL;
    if (!IsKept()) {
        *length = 0;
        return QXR_OK;
    }
    CKeptPINKey key;
    QXR status = DeriveKeptPINKey(&key);
    if (status != QXR_OK) return status;
    CSecretBytes<kMaxKeptPINLength> block;
    status = SoftSymmDecrypt(STD_ALG_3DES_112, key.Data(), key.Size(), m_cipherText.Data(),
                             m_dwCipherLength, block.Data(), nullptr);
    if (status != QXR_OK) return status;
    // The padding past the PIN's length is dropped: a 9-character PIN deciphers 16 bytes and
    // copies 9.
    std::copy_n(block.Data(), m_dwPINLength, pin);
    *length = m_dwPINLength;
    return QXR_OK;
}

void CKeptPIN::Forget() {
    SecureZeroMemory(m_cipherText.Data(), m_cipherText.Size());
    // The change mark stays; IsKept turns false because the PIN length is 0.
    m_dwCipherLength = 0;
    m_dwPINLength = 0;
}
