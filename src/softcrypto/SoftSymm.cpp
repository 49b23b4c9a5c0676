/*
 * Implements CSoftSymmKey, whose variant holds at most one cipher at a time. SetKey resets the
 * variant to empty, checks the key for the chosen algorithm, then builds that cipher's schedule in
 * place. Encrypt and Decrypt share _Run, which checks the length against the cipher's block size
 * and uses CBC when an IV is given, ECB otherwise. The free SoftSymmEncrypt and SoftSymmDecrypt
 * pair one SetKey with one operation on a local object.
 */
#include "softcrypto/SoftSymm.h"

#include <cstring>
#include <type_traits>

#include "platform/SecureMemory.h"

namespace {

// Called only for the three AES identifiers; anything other than 128 or 192 is taken as 256,
// giving 32 bytes.
std::uint32_t AesKeyLength(STDALGID algId) {
    return algId == STD_ALG_AES_128 ? 16 : algId == STD_ALG_AES_192 ? 24 : 32;
}

}  // namespace

QXR CSoftSymmKey::SetKey(STDALGID algId, const std::uint8_t* key, std::uint32_t keyLength) {
    // Cleared first, and the variant is reset to empty below, so any failing return leaves no key
    // and BlockSize reports 0.
    m_algId = 0;
    if (!m_cipher.Get()) return QXR_NO_MEMORY;
    m_cipher->emplace<std::monostate>();
    switch (algId) {
        case STD_ALG_DES:
            if (!key || keyLength < 8) return QXR_INVALID_PARAM;
            m_cipher->emplace<CDesCipher>().SetSingleKey(key);
            break;
        case STD_ALG_3DES_112:
        case STD_ALG_3DES: {
            if (!key || (keyLength != 16 && keyLength != 24)) return QXR_INVALID_PARAM;
            std::uint8_t keyBlock[24];
            std::memcpy(keyBlock, key, 16);
            // The third DES key is bytes 16..23 of a 24-byte key, otherwise a repeat of the first
            // 8 bytes, so a 16-byte key becomes K1 K2 K1.
            std::memcpy(keyBlock + 16, key + (keyLength == 24 ? 16 : 0), 8);
            m_cipher->emplace<CDesCipher>().SetTripleKey(keyBlock);
            // The assembled key block sits on the stack, so it is wiped as soon as the schedule is
            // built.
            SecureZeroMemory(keyBlock, sizeof keyBlock);
            break;
        }
        case STD_ALG_AES_128:
        case STD_ALG_AES_192:
        case STD_ALG_AES_256:
            if (!key || keyLength < AesKeyLength(algId)) return QXR_INVALID_PARAM;
            m_cipher->emplace<CAesCipher>().SetKey(key, AesKeyLength(algId));
            break;
        case STD_ALG_SM4:
            if (!key || keyLength < 16) return QXR_INVALID_PARAM;
            m_cipher->emplace<CSm4Cipher>().SetKey(key);
            break;
        default:
            return QXR_NOT_SUPPORTED;
    }
    m_algId = algId;
    return QXR_OK;
}

std::uint32_t CSoftSymmKey::BlockSize() const {
    if (!m_cipher.Get()) return 0;
    return std::visit(
        [](const auto& cipher) -> std::uint32_t {
            // The empty alternative has no block size; _Run reads 0 as no key set.
            if constexpr (std::is_same_v<std::decay_t<decltype(cipher)>, std::monostate>)
                return 0;
            else
                return cipher.kBlockSize;
        },
        *m_cipher);
}

template <bool Encrypt>
QXR CSoftSymmKey::_Run(const std::uint8_t* input, std::uint32_t length, std::uint8_t* output,
                       std::uint8_t* iv) const {
    const std::uint32_t blockSize = BlockSize();
    if (!blockSize) return QXR_NOT_INITIALIZED;
    // For example, 20 bytes under AES leave 20 % 16 = 4 and fail with QXR_INVALID_PARAM, while the
    // same length under SM4 gives QXR_FAILED.
    if (length % blockSize) return m_algId == STD_ALG_SM4 ? QXR_FAILED : QXR_INVALID_PARAM;
    // Checked before the pointers, so a zero length succeeds even when the buffers are null.
    if (!length) return QXR_OK;
    if (!input || !output) return QXR_INVALID_PARAM;
    // For example, 48 bytes are 3 blocks for AES or SM4 and 6 blocks for DES.
    const std::size_t blocks = length / blockSize;
    std::visit(
        [&](const auto& cipher) {
            // Cannot be reached for the empty alternative, since BlockSize was nonzero, but the
            // lambda must still compile for it.
            if constexpr (!std::is_same_v<std::decay_t<decltype(cipher)>, std::monostate>) {
                if constexpr (Encrypt) {
                    if (iv)
                        cipher.EncryptCbc(input, output, blocks, iv);
                    else
                        cipher.EncryptEcb(input, output, blocks);
                } else {
                    if (iv)
                        cipher.DecryptCbc(input, output, blocks, iv);
                    else
                        cipher.DecryptEcb(input, output, blocks);
                }
            }
        },
        *m_cipher);
    return QXR_OK;
}

QXR CSoftSymmKey::Encrypt(const std::uint8_t* input, std::uint32_t length, std::uint8_t* output,
                          std::uint8_t* iv) const {
    return _Run<true>(input, length, output, iv);
}

QXR CSoftSymmKey::Decrypt(const std::uint8_t* input, std::uint32_t length, std::uint8_t* output,
                          std::uint8_t* iv) const {
    return _Run<false>(input, length, output, iv);
}

QXR SoftSymmEncrypt(STDALGID algId, const std::uint8_t* key, std::uint32_t keyLength,
                    const std::uint8_t* input, std::uint32_t inputLength, std::uint8_t* output,
                    std::uint8_t* iv) {
    CSoftSymmKey cipher;
    QXR status = cipher.SetKey(algId, key, keyLength);
    if (status == QXR_OK) status = cipher.Encrypt(input, inputLength, output, iv);
    return status;
}

QXR SoftSymmDecrypt(STDALGID algId, const std::uint8_t* key, std::uint32_t keyLength,
                    const std::uint8_t* input, std::uint32_t inputLength, std::uint8_t* output,
                    std::uint8_t* iv) {
    CSoftSymmKey cipher;
    QXR status = cipher.SetKey(algId, key, keyLength);
    if (status == QXR_OK) status = cipher.Decrypt(input, inputLength, output, iv);
    return status;
}
