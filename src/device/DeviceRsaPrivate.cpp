// RSA private-key operations: with a key file (signature, decryption, the raw operation)
// and with a key the caller passes in. The card answers the raw result, a block of the
// modulus length; padding is the caller's.
#include <cstring>

#include "device/CardDevice.h"
#include "device/DeviceAsymmetric.h"

namespace {

// Head given to SelectKeyFile with the file id before RSASignData and AsymDecrypt.
constexpr CommandHead kSelectPrivateKey{0x80, 0xCA, 0x02, 0x00};
// PrivateKeyOperation selects its key file with this head instead.
constexpr CommandHead kSelectKeyFile{0x80, 0xC6, 0x00, 0x00};
// CLA 80, INS CA and the P1-P2 values SendChain uses for data sent in pieces.
constexpr ChainHeads kPrivateData{0x80, 0xCA, 0x0000, 0x0001, 0x0002};

// A raw result whose length is that of the block sent: copied unless the capacity is
// below it (then the length is left as it was).
QXR CopyBlock(const CCardReply& reply, std::uint32_t blockLength, std::uint8_t* out,
              std::uint32_t capacity) {
    // The length is checked before the capacity, so a reply of the wrong length is INVALID_DATA
    // whatever the capacity; nothing reports the needed size back.
    if (reply.Length() != blockLength) return QXR_INVALID_DATA;
    if (capacity < blockLength) return QXR_BUFFER_TOO_SMALL;
    std::memcpy(out, reply.Data(), blockLength);
    return QXR_OK;
}

}  // namespace

// The head comes from the algorithm and isPublic; any algorithm but RSA 1024, RSA 2048 or SM2 is
// INVALID_PARAM. Only the card's status is returned, since no reply is collected.
QXR CDevice::AsymKeyOperation(bool isPublic, STDALGID algId, std::uint16_t keyFileId,
                              const std::uint8_t* data, std::uint32_t length) {
    if (!data || length == 0) return QXR_INVALID_PARAM;
    CommandHead head;
    if (algId == STD_ALG_RSA_1024 || algId == STD_ALG_RSA_2048)
        head = isPublic ? CommandHead{0x80, 0xC6, 0x80, 0x00} : CommandHead{0x80, 0xCA, 0x81, 0x00};
    else if (algId == STD_ALG_SM2)
        head = isPublic ? CommandHead{0x80, 0xEA, 0x00, 0x00} : CommandHead{0x80, 0xE8, 0x81, 0x00};
    else
        return QXR_INVALID_PARAM;
    // The first two body bytes hold the key file id, big-endian, so at most kMaxShortDataLength -
    // 2 data bytes fit; file id 0x3F01 makes the body start 3F 01.
    if (length > kMaxShortDataLength - 2) return QXR_INVALID_PARAM;
    std::uint8_t body[kMaxShortDataLength] = {static_cast<std::uint8_t>(keyFileId >> 8),
                                              static_cast<std::uint8_t>(keyFileId)};
    std::memcpy(body + 2, data, length);
    const QXR status = SendCommand(this, head, body, length + 2, nullptr);
    // The body holds a copy of the data, so it is wiped whatever the status.
    SecureZeroMemory(body, sizeof body);
    return status;
}

QXR CDevice::RSASignData(std::uint16_t priFileId, const std::uint8_t* data, std::uint32_t length,
                         std::uint8_t* out, std::uint32_t* outLength) {
    return _AsTheKeyHasIt(
        [&]() -> QXR {
            const CScopedLock<IDevice> held = _HoldExchanges();
            // data may be null, and then the result of 80 CA 03 00 is returned; with data, its
            // length must be an RSA block length.
            if (!outLength || (data && !IsRSABlockLength(length))) return QXR_INVALID_PARAM;
            QXR status = SelectKeyFile(this, kSelectPrivateKey, priFileId);
            if (status != QXR_OK) return status;
            CCardReply reply;
            // The raw private result has the length of the block sent, which is the length
            // CopyReply is given.
            status = data ? SendChain(this, kPrivateData, data, length, &reply)
                          : SendCommand(this, {0x80, 0xCA, 0x03, 0x00}, nullptr, 0, &reply);
            if (status != QXR_OK) return status;
            // Without data there is no length to expect, so the reply itself must have an RSA
            // block length.
            if (!data && !IsRSABlockLength(reply.Length())) return QXR_INVALID_DATA;
            return CopyReply(reply, data ? length : reply.Length(), out, outLength);
        },
        outLength);
}

QXR CDevice::AsymDecrypt(std::uint16_t priFileId, const std::uint8_t* data, std::uint32_t length,
                         std::uint8_t* out, std::uint32_t* outLength, std::uint32_t mode) {
    return _AsTheKeyHasIt(
        [&]() -> QXR {
            const CScopedLock<IDevice> held = _HoldExchanges();
            // Only mode 1 is accepted; null pointers or empty data give INVALID_HANDLE, not
            // INVALID_PARAM.
            if (mode != 1) return QXR_INVALID_PARAM;
            if (!data || !out || !outLength || length == 0) return QXR_INVALID_HANDLE;
            QXR status = SelectKeyFile(this, kSelectPrivateKey, priFileId);
            CCardReply reply;
            // A failed select skips the chain but still reaches the mapping below, so
            // conditions-not-satisfied from the select or from the decryption both become
            // KEY_NOT_FOUND.
            if (status == QXR_OK) status = SendChain(this, kPrivateData, data, length, &reply);
            if (status == QXR_SW_CONDITIONS_NOT_SATISFIED) return QXR_KEY_NOT_FOUND;
            if (status != QXR_OK) return status;
            return CopyReply(reply, length, out, outLength);
        },
        outLength);
}

QXR CDevice::PrivateKeyOperation(std::uint16_t priFileId, const std::uint8_t* data,
                                 std::uint32_t length, std::uint8_t* out,
                                 std::uint32_t* outLength) {
    return _AsTheKeyHasIt(
        [&]() -> QXR {
            const CScopedLock<IDevice> held = _HoldExchanges();
            // out may be null to ask the size, yet the operation still runs on the card first.
            if (!data || !outLength || !IsRSABlockLength(length)) return QXR_INVALID_PARAM;
            QXR status = SelectKeyFile(this, kSelectKeyFile, priFileId);
            if (status != QXR_OK) return status;
            CCardReply reply;
            status = SendRSABlock(this, 0x80, 0xC6, 0x0100, 0x0102, data, length, &reply);
            if (status != QXR_OK) return status;
            // Size query: *outLength becomes the block length, and the reply must have that
            // length.
            if (!out) {
                *outLength = length;
                return reply.Length() == length ? QXR_OK : QXR_INVALID_DATA;
            }
            // *outLength is the capacity here; it changes only on success and is left as it was
            // when too small.
            status = CopyBlock(reply, length, out, *outLength);
            if (status == QXR_OK) *outLength = length;
            return status;
        },
        outLength);
}

// The key comes from the caller, loaded under INS CA, instead of from a key file. The result goes
// to out only, and its length is dataLength.
QXR CDevice::ExtRSAPriKeyOperation(const std::uint8_t* privateKey, std::uint32_t keyLength,
                                   const std::uint8_t* data, std::uint32_t dataLength,
                                   std::uint8_t* out, std::uint32_t capacity) {
    const CScopedLock<IDevice> held = _HoldExchanges();
    if (!privateKey || !data || !out || !IsRSABlockLength(dataLength)) return QXR_INVALID_PARAM;
    QXR status = LoadExternalKey(this, 0x80, 0xCA, privateKey, keyLength);
    if (status != QXR_OK) return status;
    CCardReply reply;
    status = SendRSABlock(this, 0x80, 0xCA, 0x0000, 0x0002, data, dataLength, &reply);
    if (status != QXR_OK) return status;
    return CopyBlock(reply, dataLength, out, capacity);
}
