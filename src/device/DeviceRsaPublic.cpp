// RSA public-key operations with a key the caller passes in (a StdKeyTLV 'n' 'e') or a
// key file, and the encryption with a key file, RSA or SM2.
#include <cstring>

#include "device/CardDevice.h"
#include "device/DeviceAsymmetric.h"

namespace {

constexpr CommandHead kSelectKeyFile{0x80, 0xC6, 0x00, 0x00};
constexpr ChainHeads kPublicData{0x80, 0xC6, 0x0000, 0x0001, 0x0002};
constexpr ChainHeads kSM2Message{0x80, 0xEA, std::nullopt, 0x0001, 0x0002};
constexpr CommandHead kSM2EncryptionStart{0x80, 0xEA, 0x00, 0x00};
// Data of up to this many bytes ride in the start command with the key file id; longer data go by
// SendChain.
constexpr std::uint32_t kSM2OneCommandLength = 2;
// Length of C3, the hash part of the ciphertext.
constexpr std::uint32_t kSM2HashLength = 32;

// SM2 encryption with a public key file: C1, C2 and C3 in one. Up to 2 bytes go with the
// key file id in one command; longer data start with the key file id alone and follow in
// 128-byte pieces.
QXR SM2EncryptWithKeyFile(IDevice* device, std::uint16_t keyFileId, const std::uint8_t* data,
                          std::uint32_t length, std::uint8_t* out, std::uint32_t* outLength) {
    if (length > kMaxSM2DataLength) return QXR_INVALID_PARAM;
    // The whole ciphertext is C1, then C2 as long as the data, then C3; 10 bytes of data give
    // kSM2PointLength + 42.
    const std::uint32_t total = kSM2PointLength + length + kSM2HashLength;
    std::uint8_t first[2 + kSM2OneCommandLength] = {static_cast<std::uint8_t>(keyFileId >> 8),
                                                    static_cast<std::uint8_t>(keyFileId)};
    const bool oneCommand = length <= kSM2OneCommandLength;
    if (oneCommand) std::memcpy(first + 2, data, length);
    CCardReply start;
    // In one command the body is the file id plus the data; otherwise it is the file id alone.
    QXR status =
        SendCommand(device, kSM2EncryptionStart, first, oneCommand ? 2 + length : 2, &start);
    // first may hold data bytes, so it is wiped before the status is examined.
    SecureZeroMemory(first, sizeof first);
    if (status == QXR_SW_CONDITIONS_NOT_SATISFIED) return QXR_INVALID_DATA;
    if (status != QXR_OK) return status;
    // For short data the start reply is already the whole ciphertext.
    if (oneCommand) return CopyReply(start, total, out, outLength);
    // For longer data the start reply must be exactly C1; the rest comes with the chain.
    if (start.Length() != kSM2PointLength) return QXR_INVALID_DATA;
    CCardReply rest;
    bool closingFailed = false;
    status = SendChain(device, kSM2Message, data, length, &rest, &closingFailed);
    // Conditions-not-satisfied becomes INVALID_DATA only when the closing piece failed; from an
    // earlier piece the card's status is returned as it is.
    if (status == QXR_SW_CONDITIONS_NOT_SATISFIED && closingFailed) return QXR_INVALID_DATA;
    if (status != QXR_OK) return status;
    // The chain's reply must be C2 and C3 together: the data length plus 32.
    if (rest.Length() != length + kSM2HashLength) return QXR_INVALID_DATA;
    // The capacity is checked only after the card has done the encryption; too small reports the
    // total needed.
    if (*outLength < total) {
        *outLength = total;
        return QXR_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, start.Data(), kSM2PointLength);
    std::memcpy(out + kSM2PointLength, rest.Data(), rest.Length());
    *outLength = total;
    return QXR_OK;
}

}  // namespace

QXR CDevice::RSAVerify(const std::uint8_t* publicKey, std::uint32_t keyLength,
                       const std::uint8_t* signature, std::uint32_t signatureLength,
                       std::uint8_t* out, std::uint32_t* outLength) {
    if (!outLength) return QXR_INVALID_PARAM;
    // Size query: the result of a raw public operation is as long as the signature, so nothing is
    // checked or sent.
    if (!out) {
        *outLength = signatureLength;
        return QXR_OK;
    }
    if (!signature || !IsRSABlockLength(signatureLength)) return QXR_INVALID_PARAM;
    // The key the caller passes in is loaded under INS C6. Then the signature goes as one raw
    // block with P1-P2 0100 and 0102.
    QXR status = LoadExternalKey(this, 0x80, 0xC6, publicKey, keyLength);
    if (status != QXR_OK) return status;
    CCardReply reply;
    status = SendRSABlock(this, 0x80, 0xC6, 0x0100, 0x0102, signature, signatureLength, &reply);
    if (status != QXR_OK) return status;
    return CopyReply(reply, signatureLength, out, outLength);
}

QXR CDevice::ExtRSAPubKeyOperation(const std::uint8_t* publicKey, std::uint32_t keyLength,
                                   const std::uint8_t* data, std::uint32_t dataLength,
                                   std::uint8_t* out, std::uint32_t capacity) {
    if (!publicKey || !data || !out || !IsRSABlockLength(dataLength)) return QXR_INVALID_PARAM;
    QXR status = LoadExternalKey(this, 0x80, 0xC6, publicKey, keyLength);
    if (status != QXR_OK) return status;
    CCardReply reply;
    bool closingFailed = false;
    status =
        SendRSABlock(this, 0x80, 0xC6, 0x0100, 0x0102, data, dataLength, &reply, &closingFailed);
    // Conditions-not-satisfied on the closing piece means bad data only for a 1024-bit block; for
    // other lengths the card's status is returned as it is.
    if (status == QXR_SW_CONDITIONS_NOT_SATISFIED && closingFailed && dataLength == kRSABlock1024)
        return QXR_INVALID_DATA;
    if (status != QXR_OK) return status;
    if (reply.Length() != dataLength) return QXR_INVALID_DATA;
    // capacity is taken by value and is checked only after the card answered; nothing reports the
    // needed size back.
    if (capacity < dataLength) return QXR_BUFFER_TOO_SMALL;
    std::memcpy(out, reply.Data(), dataLength);
    return QXR_OK;
}

QXR CDevice::PublicKeyEncrypt(std::uint16_t keyFileId, const std::uint8_t* data,
                              std::uint32_t length, std::uint8_t* out, std::uint32_t* outLength,
                              bool rsa) {
    // Null pointers or empty data give INVALID_HANDLE for both algorithms.
    if (!data || !out || !outLength || length == 0) return QXR_INVALID_HANDLE;
    // SM2 needs no separate select, since the key file id travels in the start command.
    if (!rsa) return SM2EncryptWithKeyFile(this, keyFileId, data, length, out, outLength);
    QXR status = SelectKeyFile(this, kSelectKeyFile, keyFileId);
    if (status != QXR_OK) return status;
    CCardReply reply;
    bool closingFailed = false;
    status = SendChain(this, kPublicData, data, length, &reply, &closingFailed);
    if (status == QXR_SW_CONDITIONS_NOT_SATISFIED && closingFailed) return QXR_INVALID_DATA;
    if (status != QXR_OK) return status;
    // The RSA result has the length of the data sent.
    return CopyReply(reply, length, out, outLength);
}
