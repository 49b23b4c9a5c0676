// SM2 on the card: signatures (r || s of a 32-byte hash) with a key file or a key the
// caller passes in, decryption likewise, and encryption with a key passed in. The card's
// ciphertext is C1 (X || Y), C2, C3; coordinates travel as their 32 low bytes.
#include <cstring>

#include "device/CardDevice.h"
#include "device/DeviceAsymmetric.h"
#include "platform/Log.h"

namespace {

constexpr std::uint32_t kSM2KeyLength = 32;
constexpr std::uint32_t kSM2HashLength = 32;
// The blobs hold wider coordinates; the card's 32 are their last bytes, so this skips the leading
// ones.
constexpr std::uint32_t kCoordinateOffset = kEccCoordinateSize - kSM2CoordinateSize;
// SM2 decryption pieces have no first-piece P1-P2; the start goes as a separate command.
constexpr ChainHeads kCipherPieces{0x80, 0xE8, std::nullopt, 0x0001, 0x0002};
constexpr ChainHeads kMessagePieces{0x80, 0xEA, std::nullopt, 0x0001, 0x0002};

QXR CopySignature(const CCardReply& reply, std::uint8_t* signature) {
    // The card must answer r and s exactly; any other length is INVALID_DATA.
    if (reply.Length() != kSM2SignatureLength) return QXR_INVALID_DATA;
    std::memcpy(signature, reply.Data(), kSM2SignatureLength);
    return QXR_OK;
}

// The three-step signature of a COS without the one-shot command.
QXR SignInSteps(IDevice* device, std::uint16_t priFileId, const std::uint8_t* hash,
                std::uint8_t* signature) {
    // Select the key file, send 80 CA 00 00 with no data, then the hash with 80 CA 00 02, whose
    // reply is the signature.
    QXR status = SelectKeyFile(device, {0x80, 0xCA, 0x02, 0x00}, priFileId);
    if (status != QXR_OK) return status;
    status = SendCommand(device, {0x80, 0xCA, 0x00, 0x00}, nullptr, 0, nullptr);
    if (status != QXR_OK) return status;
    CCardReply reply;
    status = SendCommand(device, {0x80, 0xCA, 0x00, 0x02}, hash, kSM2HashLength, &reply);
    return status == QXR_OK ? CopySignature(reply, signature) : status;
}

// 'd' 20 d, the form of an SM2 private key on the card.
void PrivateKeyForm(const std::uint8_t* key, std::uint8_t* form) {
    // form needs 2 + 32 bytes.
    form[0] = 'd';
    form[1] = static_cast<std::uint8_t>(kSM2KeyLength);
    std::memcpy(form + 2, key, kSM2KeyLength);
}

}  // namespace

QXR CDevice::EccSignData(std::uint16_t priFileId, const std::uint8_t* hash,
                         std::uint32_t hashLength, std::uint8_t* signature) {
    return _AsTheKeyHasIt([&]() -> QXR {
        const CScopedLock<IDevice> held = _HoldExchanges();
        if (!hash || !signature || hashLength != kSM2HashLength) return QXR_INVALID_PARAM;
        // m_dwSM2SignMode remembers which way the card signs. Until it is three steps, the
        // one-shot 00 CB 01 00 is tried with the file id and the hash.
        if (m_dwSM2SignMode != SM2_SIGN_THREE_STEPS) {
            std::uint8_t data[2 + kSM2HashLength] = {static_cast<std::uint8_t>(priFileId >> 8),
                                                     static_cast<std::uint8_t>(priFileId)};
            std::memcpy(data + 2, hash, kSM2HashLength);
            CCardReply reply;
            const QXR status =
                SendCommand(this, {0x00, 0xCB, 0x01, 0x00}, data, sizeof data, &reply);
            // Any answer but INS-not-supported, even an error, fixes the mode as one-shot and is
            // returned.
            if (status != QXR_SW_INS_NOT_SUPPORTED) {
                m_dwSM2SignMode = SM2_SIGN_ONE_SHOT;
                return status == QXR_OK ? CopySignature(reply, signature) : status;
            }
            // INS-not-supported switches to three steps for this call and every later one.
            m_dwSM2SignMode = SM2_SIGN_THREE_STEPS;
        }
        return SignInSteps(this, priFileId, hash, signature);
    });
}

QXR CDevice::ExtEccSign(const std::uint8_t* privateKey, std::uint32_t keyLength,
                        const std::uint8_t* hash, std::uint32_t hashLength,
                        std::uint8_t* signature) {
    const CScopedLock<IDevice> held = _HoldExchanges();
    if (!privateKey || !hash || !signature || keyLength != kSM2KeyLength ||
        hashLength != kSM2HashLength)
        return QXR_INVALID_PARAM;
    // Four steps, each sent only if the one before succeeded: 80 CA 82 00, the key form with 80 CA
    // 82 02, the hash with 80 CA 00 00, then 80 CA 00 02, whose reply is the signature.
    QXR status = SendCommand(this, {0x80, 0xCA, 0x82, 0x00}, nullptr, 0, nullptr);
    std::uint8_t form[2 + kSM2KeyLength];
    PrivateKeyForm(privateKey, form);
    if (status == QXR_OK)
        status = SendCommand(this, {0x80, 0xCA, 0x82, 0x02}, form, sizeof form, nullptr);
    // The key form is wiped whether or not it was sent.
    SecureZeroMemory(form, sizeof form);
    if (status == QXR_OK)
        status = SendCommand(this, {0x80, 0xCA, 0x00, 0x00}, hash, kSM2HashLength, nullptr);
    CCardReply reply;
    if (status == QXR_OK) status = SendCommand(this, {0x80, 0xCA, 0x00, 0x02}, nullptr, 0, &reply);
    return status == QXR_OK ? CopySignature(reply, signature) : status;
}

QXR CDevice::EccDecrypt(std::uint16_t priFileId, const ECCCIPHERBLOB* cipher, std::uint8_t* out,
                        std::uint32_t* outLength) {
    return _AsTheKeyHasIt(
        [&]() -> QXR {
            const CScopedLock<IDevice> held = _HoldExchanges();
            if (!cipher || !out || !outLength || cipher->CipherLen > kMaxSM2DataLength)
                return QXR_INVALID_PARAM;
            // Start data: file id, X and Y of C1, then the hash C3; C2 follows in pieces.
            std::uint8_t start[2 + kSM2PointLength + kSM2HashLength] = {
                static_cast<std::uint8_t>(priFileId >> 8), static_cast<std::uint8_t>(priFileId)};
            std::memcpy(start + 2, cipher->XCoordinate + kCoordinateOffset, kSM2CoordinateSize);
            std::memcpy(start + 2 + kSM2CoordinateSize, cipher->YCoordinate + kCoordinateOffset,
                        kSM2CoordinateSize);
            std::memcpy(start + 2 + kSM2PointLength, cipher->HASH, kSM2HashLength);
            QXR status = SendCommand(this, {0x80, 0xE8, 0x00, 0x00}, start, sizeof start, nullptr);
            // Conditions-not-satisfied on the start means the key file cannot decrypt, so
            // KEY_NOT_FOUND.
            if (status == QXR_SW_CONDITIONS_NOT_SATISFIED) return QXR_KEY_NOT_FOUND;
            if (status != QXR_OK) return status;
            CCardReply reply;
            bool closingFailed = false;
            status = SendChain(this, kCipherPieces, cipher->Cipher, cipher->CipherLen, &reply,
                               &closingFailed);
            // A failure of the closing piece with either status means the ciphertext did not check
            // out, so INVALID_DATA.
            if (closingFailed &&
                (status == QXR_SW_CONDITIONS_NOT_SATISFIED || status == QXR_SW_INCORRECT_DATA))
                return QXR_INVALID_DATA;
            if (status != QXR_OK) return status;
            // The plaintext is as long as C2.
            return CopyReply(reply, cipher->CipherLen, out, outLength);
        },
        outLength);
}

QXR CDevice::ExtECCDecrypt(const std::uint8_t* privateKey, std::uint32_t keyLength,
                           const std::uint8_t* point, std::uint32_t pointLength,
                           const std::uint8_t* cipher, std::uint32_t cipherLength,
                           const std::uint8_t* hash, std::uint32_t hashLength, std::uint8_t* out,
                           std::uint32_t* outLength) {
    const CScopedLock<IDevice> held = _HoldExchanges();
    if (!privateKey || !point || !cipher || !hash || !out || !outLength ||
        keyLength != kSM2KeyLength || pointLength != kSM2PointLength ||
        hashLength != kSM2HashLength || cipherLength > kMaxSM2DataLength)
        return QXR_INVALID_PARAM;
    // The capacity is checked before anything is sent, and the needed length is reported when it
    // is too small.
    if (*outLength < cipherLength) {
        *outLength = cipherLength;
        return QXR_BUFFER_TOO_SMALL;
    }
    // Start data: 'd' 20 and the key, then the 64-byte point, then the hash.
    std::uint8_t start[2 + kSM2KeyLength + kSM2PointLength + kSM2HashLength];
    PrivateKeyForm(privateKey, start);
    std::memcpy(start + 2 + kSM2KeyLength, point, kSM2PointLength);
    std::memcpy(start + 2 + kSM2KeyLength + kSM2PointLength, hash, kSM2HashLength);
    QXR status = SendCommand(this, {0x80, 0xE8, 0x81, 0x00}, start, sizeof start, nullptr);
    // The start holds the private key, so it is wiped before the status is examined.
    SecureZeroMemory(start, sizeof start);
    if (status != QXR_OK) return status;
    CCardReply reply;
    status = SendChain(this, kCipherPieces, cipher, cipherLength, &reply);
    if (status != QXR_OK) return status;
    return CopyReply(reply, cipherLength, out, outLength);
}

QXR CDevice::_ExtECCEncryptOnce(const ECCPUBLICKEYBLOB* publicKey, const std::uint8_t* data,
                                std::uint32_t length, std::uint8_t* out, std::uint32_t* outLength,
                                bool* closingFailed) {
    // Key form 'x' 20 X 'y' 20 Y, built from the low 32 bytes of each coordinate.
    std::uint8_t key[kSM2KeyFormLength] = {'x', static_cast<std::uint8_t>(kSM2CoordinateSize)};
    std::memcpy(key + 2, publicKey->XCoordinate + kCoordinateOffset, kSM2CoordinateSize);
    key[2 + kSM2CoordinateSize] = 'y';
    key[3 + kSM2CoordinateSize] = static_cast<std::uint8_t>(kSM2CoordinateSize);
    std::memcpy(key + 4 + kSM2CoordinateSize, publicKey->YCoordinate + kCoordinateOffset,
                kSM2CoordinateSize);
    CCardReply c1;
    // The start reply is C1; the chain then sends the message and answers C2 and C3.
    QXR status = SendCommand(this, {0x80, 0xEA, 0x00, 0x00}, key, sizeof key, &c1);
    if (status != QXR_OK) return status;
    CCardReply rest;
    status = SendChain(this, kMessagePieces, data, length, &rest, closingFailed);
    if (status != QXR_OK) return status;
    const std::uint32_t total = kSM2PointLength + length + kSM2HashLength;
    // The reply lengths are checked only after both exchanges; C1 must be a whole point and the
    // rest the data length plus 32.
    if (c1.Length() != kSM2PointLength || rest.Length() != length + kSM2HashLength)
        return QXR_INVALID_DATA;
    // out may be null to ask the size, but the card has already encrypted by then.
    if (out && *outLength < total) {
        *outLength = total;
        return QXR_BUFFER_TOO_SMALL;
    }
    if (out) {
        std::memcpy(out, c1.Data(), kSM2PointLength);
        std::memcpy(out + kSM2PointLength, rest.Data(), rest.Length());
    }
    *outLength = total;
    return QXR_OK;
}

QXR CDevice::ExtECCEncrypt(const ECCPUBLICKEYBLOB* publicKey, const std::uint8_t* data,
                           std::uint32_t length, std::uint8_t* out, std::uint32_t* outLength) {
    const CScopedLock<IDevice> held = _HoldExchanges();
    if (!publicKey || !data || !outLength || publicKey->BitLen != 256 || length > kMaxSM2DataLength)
        return QXR_INVALID_PARAM;
    bool closingFailed = false;
    QXR status = _ExtECCEncryptOnce(publicKey, data, length, out, outLength, &closingFailed);
    // A failure of the closing piece with incorrect-data is retried once with the same input; a
    // second failure is returned as it is.
    if (status == QXR_SW_INCORRECT_DATA && closingFailed) {
        QXLOG_WRN("CDevice::ExtECCEncrypt[Len:%d] failed. Retry.", static_cast<int>(length));
        status = _ExtECCEncryptOnce(publicKey, data, length, out, outLength, &closingFailed);
    }
    return status;
}
