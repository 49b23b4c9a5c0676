// RSA on the key with keys the caller passes in: a pair generated for the caller, signature
// checks and the raw public and private operations.
#include <cstring>

#include "device/DeviceInterface.h"
#include "device/SecretBytes.h"
#include "device/WipedBuffer.h"
#include "skf/device/SKeyDevice.h"
#include "skf/frame/QXK310GMUtil.h"
#include "skf/frame/SKFLog.h"
#include "skf/frame/SKFMethodLines.h"
#include "softcrypto/Pkcs1V15.h"

namespace {

// 'n' 01 00, the modulus, 'e' 00 04, the exponent.
constexpr std::uint32_t kMaxPublicKeyTextLength = MAX_RSA_MODULUS_LEN + 10;
// 'p' 'q' 'P' 'Q' 'I', each with a 1-byte length.
constexpr std::uint32_t kMaxPrivateKeyTextLength = 5 * (MAX_RSA_MODULUS_LEN / 2 + 2);

// The internal algorithm of a key of bitLen bits; false for sizes the key does not take.
bool RSAAlgorithmOf(ULONG bitLen, STDALGID* algId) {
    if (bitLen != 1024 && bitLen != 2048) return false;
    *algId = bitLen == 1024 ? STD_ALG_RSA_1024 : STD_ALG_RSA_2048;
    return true;
}

// The key text the key loads a public key from; the blob's size is checked already.
QXR PublicKeyText(STDALGID algId, const RSAPUBLICKEYBLOB* publicKey,
                  std::uint8_t (&text)[kMaxPublicKeyTextLength], std::uint32_t* length) {
    *length = sizeof text;
    const QXR usrv = GetTLVDataFromPubKey(algId, publicKey, text, length);
    if (usrv != QXR_OK) SKF_LOG(LOG_ERR, "GetTLVDataFromPubKey Failed. usrv = 0x%08x", usrv);
    return usrv;
}

// The checks of a raw operation with a caller's key of bitLen bits: its block is the modulus
// length, in and out. QXR_OK with the key's algorithm when the operation is to run; a length
// query (no output) answers the block length in *outputLength and sets *lengthOnly.
QXR CheckRawRSAOperation(ULONG bitLen, const BYTE* input, ULONG inputLength, const BYTE* output,
                         ULONG* outputLength, STDALGID* algId, bool* lengthOnly) {
    *lengthOnly = false;
    if (!outputLength || !RSAAlgorithmOf(bitLen, algId)) return QXR_INVALID_PARAM;
    const std::uint32_t modulusLength = bitLen / 8;
    if (!output) {
        *outputLength = modulusLength;
        *lengthOnly = true;
        return QXR_OK;
    }
    if (*outputLength < modulusLength) {
        SKF_LOG(LOG_ERR, "The BufferLen is too small!");
        return QXR_BUFFER_TOO_SMALL;
    }
    if (!input || inputLength != modulusLength) return QXR_INVALID_PARAM;
    return QXR_OK;
}

}  // namespace

QXR CSKeyDevice::GenExtRSAKey(ULONG bitLen, RSAPRIVATEKEYBLOB* privateKey) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyDevice::GenExtRSAKey", &usrv);
    STDALGID algId = 0;
    if (!privateKey || !RSAAlgorithmOf(bitLen, &algId)) {
        SKF_LOG(LOG_ERR, "Paramter ulBitsLen invalid! ulBitsLen = %d", bitLen);
        return usrv = QXR_INVALID_PARAM;
    }
    IDevice* device = m_pIDevice.load();
    std::uint32_t length = 0;
    usrv = device->GenExtRSAKey(bitLen, nullptr, &length);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "GenExtRSAKey Failed. usrv = 0x%08x", usrv);
        return usrv;
    }
    CWipedBuffer reply;
    if (!reply.Allocate(length)) {
        SKF_LOG(LOG_ERR, "Memory wrong!");
        return usrv = QXR_NO_MEMORY;
    }
    usrv = device->GenExtRSAKey(bitLen, reply.Data(), &length);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "GenExtRSAKey Failed. usrv = 0x%08x", usrv);
        return usrv;
    }
    // The caller's blob gets a whole pair or nothing.
    CSecretBytes<sizeof(RSAPRIVATEKEYBLOB)> converted;
    auto* pair = reinterpret_cast<RSAPRIVATEKEYBLOB*>(converted.Data());
    usrv = GetRSAPriKeyFromTVLData(algId, reply.Data(), length, pair);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "GetRSAPriKeyFromTVLData Failed. usrv = 0x%08x", usrv);
        return usrv;
    }
    std::memcpy(privateKey, converted.Data(), converted.Size());
    return usrv;
}

QXR CSKeyDevice::RSAVerify(const RSAPUBLICKEYBLOB* publicKey, const BYTE* data, ULONG dataLength,
                           const BYTE* signature, ULONG signatureLength) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyDevice::RSAVerify", &usrv);
    STDALGID algId = 0;
    if (!publicKey || !data || !signature || !RSAAlgorithmOf(publicKey->BitLen, &algId) ||
        signatureLength != publicKey->BitLen / 8)
        return usrv = QXR_INVALID_PARAM;
    const std::uint32_t modulusLength = publicKey->BitLen / 8;
    std::uint8_t keyText[kMaxPublicKeyTextLength];
    std::uint32_t keyTextLength = 0;
    usrv = PublicKeyText(algId, publicKey, keyText, &keyTextLength);
    if (usrv != QXR_OK) return usrv;

    std::uint8_t block[MAX_RSA_MODULUS_LEN];
    std::uint32_t blockLength = modulusLength;
    usrv = m_pIDevice.load()->RSAVerify(keyText, keyTextLength, signature, signatureLength, block,
                                        &blockLength);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "VerifySign Failed! usrv = 0x%08x", usrv);
        return usrv;
    }
    std::uint8_t recovered[MAX_RSA_MODULUS_LEN];
    std::uint32_t recoveredLength = sizeof recovered;
    const QXR decoded = Pkcs1V15Decode(block, blockLength, kPkcs1BlockTypeSignature, modulusLength,
                                       recovered, &recoveredLength);
    if (decoded != QXR_OK) {
        SKF_LOG(LOG_ERR, "VerifySign(Pkcs1V15Decode) Failed! usrv = 0x%08x", decoded);
        return usrv = QXR_DATA_MISMATCH;
    }
    if (recoveredLength != dataLength || std::memcmp(recovered, data, dataLength) != 0)
        usrv = QXR_DATA_MISMATCH;
    return usrv;
}

QXR CSKeyDevice::ExtRSAPubKeyOperation(const RSAPUBLICKEYBLOB* publicKey, const BYTE* input,
                                       ULONG inputLength, BYTE* output, ULONG* outputLength) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyDevice::ExtRSAPubKeyOperation", &usrv);
    if (!publicKey) return usrv = QXR_INVALID_PARAM;
    STDALGID algId = 0;
    bool lengthOnly = false;
    usrv = CheckRawRSAOperation(publicKey->BitLen, input, inputLength, output, outputLength, &algId,
                                &lengthOnly);
    if (usrv != QXR_OK || lengthOnly) return usrv;
    std::uint8_t keyText[kMaxPublicKeyTextLength];
    std::uint32_t keyTextLength = 0;
    usrv = PublicKeyText(algId, publicKey, keyText, &keyTextLength);
    if (usrv != QXR_OK) return usrv;
    usrv = m_pIDevice.load()->ExtRSAPubKeyOperation(keyText, keyTextLength, input, inputLength,
                                                    output, *outputLength);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "ExtRSAPubKeyOperation Failed! usrv = 0x%08x", usrv);
        return usrv;
    }
    *outputLength = inputLength;
    return usrv;
}

QXR CSKeyDevice::ExtRSAPriKeyOperation(const RSAPRIVATEKEYBLOB* privateKey, const BYTE* input,
                                       ULONG inputLength, BYTE* output, ULONG* outputLength) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyDevice::ExtRSAPriKeyOperation", &usrv);
    if (!privateKey) return usrv = QXR_INVALID_PARAM;
    STDALGID algId = 0;
    bool lengthOnly = false;
    usrv = CheckRawRSAOperation(privateKey->BitLen, input, inputLength, output, outputLength,
                                &algId, &lengthOnly);
    if (usrv != QXR_OK || lengthOnly) return usrv;
    // The key computes with p, q and the CRT values alone: values of no one key would give a
    // wrong result with success.
    if (!RsaPrivateKeyValuesAgree(RsaValuesOfBlob(*privateKey))) {
        SKF_LOG(LOG_INF, "The RSA key's values do not agree.");
        return usrv = QXR_INVALID_PARAM;
    }
    CSecretBytes<kMaxPrivateKeyTextLength> keyText;
    std::uint32_t keyTextLength = keyText.Size();
    usrv = GetTLVDataFromPriKey(algId, privateKey, keyText.Data(), &keyTextLength);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "GetTLVDataFromPriKey Failed. usrv = 0x%08x", usrv);
        return usrv;
    }
    usrv = m_pIDevice.load()->ExtRSAPriKeyOperation(keyText.Data(), keyTextLength, input,
                                                    inputLength, output, *outputLength);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "ExtRSAPriKeyOperation Failed! usrv = 0x%08x", usrv);
        return usrv;
    }
    *outputLength = inputLength;
    return usrv;
}
