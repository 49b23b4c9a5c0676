// Signature checks on the card, with a public key the caller passes in or a key file. An
// SM2 signature (below 128 bytes) is checked by the card; an RSA one is opened with the
// public key and must hold the expected data behind the least PKCS#1 padding.
#include <cstring>

#include "device/CardDevice.h"
#include "device/DeviceAsymmetric.h"
#include "platform/ScopedLock.h"

namespace {

constexpr std::uint32_t kSM2HashLength = 32;

// The signature's length alone picks the algorithm: anything shorter than kRSABlock1024 counts as
// SM2.
bool IsSM2Signature(std::uint32_t signatureLength) { return signatureLength < kRSABlock1024; }

bool IsSM2KeyForm(const std::uint8_t* key) {
    // This reads bytes 0 to 35, so callers check the length first. Tag 'x' and length 20 sit at 0
    // and 1, X at 2 to 33, then 'y' and 20 at 34 and 35.
    return key[0] == 'x' && key[1] == 0x20 && key[34] == 'y' && key[35] == 0x20;
}

}  // namespace

QXR CDevice::VerifySign(const std::uint8_t* publicKey, std::uint32_t keyLength,
                        const std::uint8_t* expected, std::uint32_t expectedLength,
                        const std::uint8_t* signature, std::uint32_t signatureLength) {
    // The lock is taken before the argument checks and held to the end, so it spans the key load
    // and the block that uses the key.
    const CScopedLock<IDevice> held = _HoldExchanges();
    if (!publicKey || !expected || !signature) return QXR_INVALID_PARAM;
    if (IsSM2Signature(signatureLength)) {
        // With a key passed in, SM2 wants exact lengths: the key in its fixed form, a 32-byte hash
        // and a signature of exactly kSM2SignatureLength.
        if (keyLength != kSM2KeyFormLength || expectedLength != kSM2HashLength ||
            signatureLength != kSM2SignatureLength)
            return QXR_INVALID_PARAM;
        return VerifySM2(this, publicKey, expected, expectedLength, signature, signatureLength);
    }
    if (!IsRSABlockLength(signatureLength)) return QXR_INVALID_PARAM;
    QXR status = LoadExternalKey(this, 0x80, 0xC6, publicKey, keyLength);
    if (status != QXR_OK) return status;
    CCardReply reply;
    status = SendRSABlock(this, 0x80, 0xC6, 0x0100, 0x0102, signature, signatureLength, &reply);
    if (status != QXR_OK) return status;
    // The recovered block must be as long as the signature before its content is compared.
    if (reply.Length() != signatureLength) return QXR_INVALID_DATA;
    return CheckRecoveredData(reply, expected, expectedLength);
}

QXR CDevice::VerifyByKeyFile(std::uint16_t pubFileId, const std::uint8_t* expected,
                             std::uint32_t expectedLength, const std::uint8_t* signature,
                             std::uint32_t signatureLength) {
    const CScopedLock<IDevice> held = _HoldExchanges();
    if (!expected || !signature) return QXR_INVALID_PARAM;
    if (IsSM2Signature(signatureLength)) {
        std::uint8_t* content = nullptr;
        std::uint32_t contentLength = 0;
        QXR status = _ReadPublicKeyFile(pubFileId, &content, &contentLength);
        if (status != QXR_OK) return status;
        status =
            contentLength >= kSM2KeyFormLength && IsSM2KeyForm(content)
                ? VerifySM2(this, content, expected, expectedLength, signature, signatureLength)
                : QXR_KEY_INVALID;
        FreeBuffer(&content);
        return status;
    }
    // Here an unusable length gives QXR_NOT_SUPPORTED rather than QXR_INVALID_PARAM.
    if (!IsRSABlockLength(signatureLength)) return QXR_NOT_SUPPORTED;
    QXR status = SelectKeyFile(this, {0x80, 0xC6, 0x00, 0x00}, pubFileId);
    if (status != QXR_OK) return status;
    CCardReply reply;
    // The block goes with class 8C rather than 80, after the key file has been selected under 80
    // C6.
    status = SendRSABlock(this, 0x8C, 0xC6, 0x0100, 0x0102, signature, signatureLength, &reply);
    if (status != QXR_OK) return status;
    if (reply.Length() != signatureLength) return QXR_INVALID_DATA;
    return CheckRecoveredData(reply, expected, expectedLength);
}
