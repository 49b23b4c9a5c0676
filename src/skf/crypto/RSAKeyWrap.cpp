/*
 * Wraps a key in software under a caller's RSA public key. RSAWrapLength accepts only 1024- or
 * 2048-bit blobs and gives the output size. RSAWrapKey converts the blob to tag-length text for
 * the software engine and pads the key to a modulus-sized PKCS#1 v1.5 encryption block. It then
 * runs the public-key operation into out.
 */
#include "skf/crypto/RSAKeyWrap.h"

#include "device/Device.h"
#include "skf/frame/QXK310GMUtil.h"
#include "skf/frame/SKFLog.h"
#include "softcrypto/SoftCrypto.h"

std::uint32_t RSAWrapLength(const RSAPUBLICKEYBLOB& publicKey) {
    // BitLen 1024 gives 128 and 2048 gives 256; any other BitLen gives 0, which RSAWrapKey treats
    // as invalid.
    return publicKey.BitLen == 1024 || publicKey.BitLen == 2048 ? publicKey.BitLen / 8 : 0;
}

QXR RSAWrapKey(const RSAPUBLICKEYBLOB* publicKey, const std::uint8_t* key, std::uint32_t keyLength,
               std::uint8_t* out) {
    // A null blob is treated the same as an unsupported length.
    const std::uint32_t modulusLength = publicKey ? RSAWrapLength(*publicKey) : 0;
    if (modulusLength == 0) return QXR_INVALID_PARAM;
    const STDALGID algId = modulusLength == 128 ? STD_ALG_RSA_1024 : STD_ALG_RSA_2048;
    std::uint8_t text[MAX_RSA_MODULUS_LEN + 10];
    std::uint32_t textLength = sizeof text;
    QXR usrv = GetTLVDataFromPubKey(algId, publicKey, text, &textLength);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "GetTLVDataFromPubKey Failed! usrv = 0x%08x", usrv);
        return usrv;
    }
    CSecretBytes<MAX_RSA_MODULUS_LEN> block;
    usrv = Pkcs1V15Encode(key, keyLength, kPkcs1BlockTypeEncryption, modulusLength, block.Data());
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "Pkcs1V15Encode Failed! usrv = 0x%08x", usrv);
        return usrv;
    }
    ISoftAsymCrypt* created = nullptr;
    usrv = CreateIAsymCrypt(algId, &created);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "CreateIAsymCrypt Failed! usrv = 0x%08x", usrv);
        return usrv;
    }
    // Owns the engine from here, so it is released on every return below.
    const SoftAsymCryptPtr engine(created);
    usrv = engine->ImportKey(text, textLength);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "ImportKey Failed! usrv = 0x%08x", usrv);
        return usrv;
    }
    // Encrypts exactly one modulus-length block, so out must have room for modulusLength bytes.
    usrv = engine->PubKeyOperation(block.Data(), modulusLength, out);
    if (usrv != QXR_OK) SKF_LOG(LOG_ERR, "Encrypt Failed! usrv = 0x%08x", usrv);
    return usrv;
}
