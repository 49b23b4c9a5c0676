/*
 * Carries out the RSA key's operations. Generation, signing and decryption go to the card through
 * the device, using the pair's key files; verification, recovery and encryption run in a software
 * engine built from the stored public key. PKCS#1 v1.5 blocks are built and stripped here, around
 * a raw operation of the modulus length: 128 bytes for RSA-1024, 256 for RSA-2048. The padding
 * flag set through SetParam decides for Sign and Verify, while AsymEncrypt and AsymDecrypt take
 * their own padding argument.
 */
#include "token/keys/KeyRSA.h"

#include <cstring>
#include <new>
#include <vector>

#include "device/Device.h"
#include "platform/Log.h"
#include "platform/SecureMemory.h"
#include "softcrypto/Pkcs1V15.h"
#include "softcrypto/StdKeyTlv.h"
#include "token/token/OutputBuffer.h"

namespace {

// Room for the largest modulus, RSA-2048's 256 bytes; every block buffer below is sized by it.
constexpr std::uint32_t kMaxModulusLength = 256;
constexpr std::uint32_t kCalgRsaSign = 0x2400;
constexpr std::uint32_t kCalgRsaKeyExchange = 0xA400;

// Whether the StdKeyTLV's modulus has exactly the given length: the software operation
// writes as many bytes as the modulus has.
bool HasModulusLength(const std::uint8_t* blob, std::uint32_t blobLength,
                      std::uint32_t modulusLength) {
    std::vector<StdKeyTlvItem> items;
    // A blob that does not parse counts as having the wrong length.
    if (!ParseStdKeyTlv(blob, blobLength, items)) return false;
    // The first item tagged 'n' decides; a blob without one fails.
    for (const StdKeyTlvItem& item : items)
        if (item.tag == 'n') return item.length == modulusLength;
    return false;
}

}  // namespace

CKeyRSA::CKeyRSA(IDevice* device, STDALGID algId, std::int16_t containerIndex,
                 std::int16_t pairIndex, std::uint32_t keySpec)
    : CAsymKey(device, algId, containerIndex, pairIndex, keySpec) {}

QXR CKeyRSA::Duplicate(IKey** key) {
    if (!key) return QXR_INVALID_PARAM;
    // The copy gets the same device pointer, which neither key owns, and then the public key the
    // original holds.
    auto* copy = new (std::nothrow)
        CKeyRSA(m_pIDevice, m_dwAlgId, m_nContainerIndex, m_nPairIndex, m_dwKeySpec);
    if (!copy) return QXR_NO_MEMORY;
    _CopyPublicKeyTo(copy);
    *key = copy;
    return QXR_OK;
}

QXR CKeyRSA::SetParam(std::uint32_t param, const std::uint8_t* data) {
    // Any other parameter succeeds without a change, so callers may pass parameters this key does
    // not use.
    if (param != STD_KP_PADDING) return QXR_OK;
    if (!data) return QXR_INVALID_PARAM;
    std::uint32_t padding;
    // memcpy reads the four bytes whatever their alignment; any non-zero value turns padding on,
    // so m_dwPadding only ever holds 0 or 1.
    std::memcpy(&padding, data, sizeof padding);
    m_dwPadding = padding != 0;
    return QXR_OK;
}

std::uint32_t CKeyRSA::_CryptoApiAlgId() const {
    // Signature pairs map to one CryptoAPI algorithm value; every other kind maps to the
    // key-exchange one.
    return m_dwKeySpec == KEY_SPEC_SIGNATURE ? kCalgRsaSign : kCalgRsaKeyExchange;
}

// Any algorithm other than RSA-2048 counts as 1024 bits, so the modulus length is always 128 or
// 256 bytes.
std::uint32_t CKeyRSA::_KeyBits() const { return m_dwAlgId == STD_ALG_RSA_2048 ? 2048 : 1024; }

QXR CKeyRSA::_ReadPublicKeyFile() {
    // length carries the room of m_publicKey in and the bytes written out; an empty answer, or one
    // larger than the buffer, is rejected and not stored.
    std::uint32_t length = sizeof m_publicKey;
    const QXR status = m_pIDevice->ExportPublicKey(_PublicKeyFile(), m_publicKey, &length);
    if (status != QXR_OK) return status;
    if (length == 0 || length > sizeof m_publicKey) return QXR_KEY_INVALID;
    m_dwPublicKeyLength = length;
    return QXR_OK;
}

QXR CKeyRSA::GenKey(std::uint32_t) {
    QXR status = _CheckKeyFiles();
    if (status != QXR_OK) return status;
    // At most two attempts are made. A first failure of file-not-found creates the pair's key
    // files and retries once; any other failure, or a failure on the second attempt, is returned.
    for (bool firstAttempt = true;; firstAttempt = false) {
        // Declared inside the loop, so each attempt gets its own holder for the bytes the device
        // hands back.
        DeviceBuffer publicKey{m_pIDevice};
        std::uint32_t length = 0;
        status = m_pIDevice->GenAsymKeyPair(m_dwAlgId, _PublicKeyFile(), _PrivateKeyFile(),
                                            &publicKey.bytes, &length);
        if (status == QXR_OK) {
            // A success that returns no bytes, or more than m_publicKey holds, still fails, and
            // the stored key stays as it was.
            if (!publicKey.bytes || length == 0 || length > sizeof m_publicKey)
                return QXR_KEY_INVALID;
            std::memcpy(m_publicKey, publicKey.bytes, length);
            m_dwPublicKeyLength = length;
            return QXR_OK;
        }
        QXLOG_ERR("  CKeyRSA::GenKey#GenAsymKeyPair failed. rv=0x%08x", status);
        if (status != QXR_SW_FILE_NOT_FOUND || !firstAttempt) return status;

        QXLOG_INF("     Call CreateContainerKeyFiles(wKeyIndex:%d).", m_nPairIndex);
        // The two flags are pair index 0 and pair index 1, so any other index sets neither. Files
        // that already exist count as success, so the retry still runs.
        const QXR created =
            m_pIDevice->CreateContainerKeyFiles(static_cast<std::uint32_t>(m_nContainerIndex),
                                                m_nPairIndex == 0, m_nPairIndex == 1, true);
        if (created != QXR_OK && created != QXR_SW_FILE_EXISTS) {
            QXLOG_ERR("     Retry:CreateContainerKeyFiles(wKeyIndex:%d) failed! usrv = 0x%08x",
                      m_nPairIndex, created);
            return created;
        }
    }
}

QXR CKeyRSA::_SignatureBlock(const std::uint8_t* data, std::uint32_t length,
                             std::uint8_t* block) const {
    const std::uint32_t modulusLength = _ModulusLength();
    // With padding on, the data become a PKCS#1 type 1 block of the modulus length, for example
    // 128 bytes for RSA-1024. With padding off, the data must already have exactly that length and
    // are copied as they are.
    if (m_dwPadding)
        return Pkcs1V15Encode(data, length, kPkcs1BlockTypeSignature, modulusLength, block);
    if (length != modulusLength) return QXR_INVALID_PARAM;
    std::memcpy(block, data, length);
    return QXR_OK;
}

QXR CKeyRSA::Sign(const std::uint8_t* data, std::uint32_t length, std::uint8_t* out,
                  std::uint32_t* outLength) {
    QXR status = _CheckKeyFiles();
    if (status != QXR_OK) return status;
    if (!data || !outLength) return QXR_INVALID_PARAM;
    const std::uint32_t modulusLength = _ModulusLength();
    // A null out only reports the signature length, which is the modulus length, and signs
    // nothing.
    if (!out) {
        *outLength = modulusLength;
        return QXR_OK;
    }
    // The room is checked before any card work, and the needed length is returned with the error.
    if (*outLength < modulusLength) {
        *outLength = modulusLength;
        return QXR_BUFFER_TOO_SMALL;
    }
    std::uint8_t block[kMaxModulusLength];
    status = _SignatureBlock(data, length, block);
    if (status != QXR_OK) return status;
    return m_pIDevice->RSASignData(_PrivateKeyFile(), block, modulusLength, out, outLength);
}

QXR CKeyRSA::_MakePublicEngine(SoftAsymCryptPtr* engine) {
    // The public key is loaded, then checked to have a modulus of exactly the key's length, so the
    // engine's output fits the block buffers of modulus size.
    QXR status = _LoadPublicKey();
    if (status != QXR_OK) return status;
    if (!HasModulusLength(m_publicKey, m_dwPublicKeyLength, _ModulusLength()))
        return QXR_KEY_INVALID;
    ISoftAsymCrypt* created = nullptr;
    status = CreateIAsymCrypt(m_dwAlgId, &created);
    if (status != QXR_OK) return status;
    // The engine goes into the caller's holder before ImportKey, so the holder keeps it even when
    // the import fails.
    engine->reset(created);
    return created->ImportKey(m_publicKey, m_dwPublicKeyLength);
}

QXR CKeyRSA::Verify(const std::uint8_t* data, std::uint32_t length, const std::uint8_t* signature,
                    std::uint32_t signatureLength) {
    if (!data) return QXR_INVALID_PARAM;
    std::uint8_t block[kMaxModulusLength];
    // The block is built the same way Sign builds the block it sends to the card, so a signature
    // verifies only under the padding setting it was made with.
    QXR status = _SignatureBlock(data, length, block);
    if (status != QXR_OK) return status;
    SoftAsymCryptPtr engine;
    status = _MakePublicEngine(&engine);
    if (status != QXR_OK) return status;
    return engine->Verify(block, _ModulusLength(), signature, signatureLength);
}

QXR CKeyRSA::VerifyRecover(const std::uint8_t* signature, std::uint32_t signatureLength,
                           std::uint8_t* out, std::uint32_t* outLength, std::uint32_t decode) {
    // Unlike Sign, a null out is an error here rather than a length query.
    if (!out || !outLength || !signature) return QXR_INVALID_PARAM;
    const std::uint32_t modulusLength = _ModulusLength();
    // The signature must be exactly the modulus length, for example 256 bytes for RSA-2048.
    if (signatureLength != modulusLength) return QXR_P11_SIGNATURE_LEN_RANGE;
    SoftAsymCryptPtr engine;
    QXR status = _MakePublicEngine(&engine);
    if (status != QXR_OK) return status;
    std::uint8_t block[kMaxModulusLength];
    status = engine->PubKeyOperation(signature, modulusLength, block);
    if (status != QXR_OK) return status;
    // With decode off, the whole raw block of the modulus length is returned. With decode on, the
    // type 1 padding is stripped and only the data it wrapped are written.
    if (!decode) {
        if (*outLength < modulusLength) {
            *outLength = modulusLength;
            return QXR_P11_BUFFER_TOO_SMALL;
        }
        std::memcpy(out, block, modulusLength);
        *outLength = modulusLength;
        return QXR_OK;
    }
    status = Pkcs1V15Decode(block, modulusLength, kPkcs1BlockTypeSignature, modulusLength, out,
                            outLength);
    // A buffer that is too small is reported with the same P11 code the raw path uses.
    if (status == QXR_BUFFER_TOO_SMALL) return QXR_P11_BUFFER_TOO_SMALL;
    if (status != QXR_OK)
        QXLOG_ERR(" CKeyRSA::VerifyRecover failed. Pkcs1V15Decode failed. rv = 0x%08x", status);
    return status;
}

QXR CKeyRSA::AsymEncrypt(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                         std::uint32_t* outLength, std::uint32_t padding) {
    if (!in || !outLength) return QXR_INVALID_PARAM;
    const std::uint32_t modulusLength = _ModulusLength();
    if (!out) {
        *outLength = modulusLength;
        return QXR_OK;
    }
    if (*outLength < modulusLength) {
        *outLength = modulusLength;
        return QXR_BUFFER_TOO_SMALL;
    }
    std::uint8_t block[kMaxModulusLength];
    QXR status = QXR_OK;
    // Here the padding argument decides, not m_dwPadding.
    if (padding)
        status = Pkcs1V15Encode(in, inLength, kPkcs1BlockTypeEncryption, modulusLength, block);
    else if (inLength == modulusLength)
        std::memcpy(block, in, inLength);
    else
        status = QXR_INVALID_PARAM;
    // Each later step runs only while status is still OK, so execution always reaches the zeroing
    // of the block, whichever step failed.
    SoftAsymCryptPtr engine;
    if (status == QXR_OK) status = _MakePublicEngine(&engine);
    if (status == QXR_OK) status = engine->PubKeyOperation(block, modulusLength, out);
    SecureZeroMemory(block, sizeof block);
    // *outLength is written only on success.
    if (status == QXR_OK) *outLength = modulusLength;
    return status;
}

QXR CKeyRSA::AsymDecrypt(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                         std::uint32_t* outLength, std::uint32_t padding) {
    // The key files must exist, because the private key is used on the card.
    QXR status = _CheckKeyFiles();
    if (status != QXR_OK) return status;
    if (!in || !outLength) return QXR_INVALID_PARAM;
    const std::uint32_t modulusLength = _ModulusLength();
    // A null out only reports the modulus length as the most plaintext.
    if (!out) {
        *outLength = modulusLength;
        return QXR_OK;
    }
    // The ciphertext must be exactly the modulus length.
    if (inLength != modulusLength) return QXR_INVALID_PARAM;
    std::uint8_t block[kMaxModulusLength];
    std::uint32_t blockLength = sizeof block;
    status = m_pIDevice->AsymDecrypt(_PrivateKeyFile(), in, inLength, block, &blockLength, 1);
    // The card's raw result must fill the modulus length; anything else counts as invalid data.
    if (status == QXR_OK && blockLength != modulusLength) status = QXR_INVALID_DATA;
    if (status != QXR_OK) {
        QXLOG_ERR(" CKeyRSA::AsymDecrypt failed. rv = 0x%08x", status);
    } else if (!padding) {
        // With padding off, the raw block goes out through PutOutput. With padding on, the PKCS#1
        // type 2 block is checked and stripped.
        status = PutOutput(block, modulusLength, out, outLength);
    } else {
        status = Pkcs1V15Decode(block, modulusLength, kPkcs1BlockTypeEncryption, modulusLength, out,
                                outLength);
        if (status != QXR_OK)
            QXLOG_ERR(" CKeyRSA::AsymDecrypt failed. Pkcs1V15Decode failed. rv = 0x%08x", status);
    }
    // The decrypted block is zeroed whichever path was taken.
    SecureZeroMemory(block, sizeof block);
    return status;
}
