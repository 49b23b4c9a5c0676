// SM2 key agreement carried by the card (GM/T 0016). Identifier A (the initiator's) is
// sent before identifier B (the responder's). The key the card derives is handed out only
// whole: a caller's room below its length is QXR_BUFFER_TOO_SMALL with the length needed,
// never success with no key.
#include <cstring>

#include "device/CardDevice.h"
#include "device/DeviceAsymmetric.h"
#include "platform/Log.h"

namespace {

// The agreement value's fixed size: the C7 reply must be one point plus exactly this, and
// GenerateKeyWithECC refuses any other valueLength.
constexpr std::uint32_t kAgreementValueLength = 32;
// Each of these lengths travels in a single body byte, so anything above 255 cannot be encoded.
constexpr std::uint32_t kMaxFieldLength = 0xFF;

// The body after the points: key file ids, wanted length, the two identifiers.
struct AgreementTail {
    std::uint16_t pubFileId;
    std::uint16_t priFileId;
    std::uint32_t wantedKeyLength;
    const std::uint8_t* idA;
    std::uint32_t idALength;
    const std::uint8_t* idB;
    std::uint32_t idBLength;
};

// A zero *keyLength is refused, so a caller cannot query the size with empty room. Callers test
// keyLength for null earlier in the same || chain, which keeps that check ahead of this
// dereference.
bool ValidArguments(std::uint32_t wantedKeyLength, const std::uint32_t* keyLength,
                    std::uint32_t idALength, std::uint32_t idBLength) {
    return wantedKeyLength && wantedKeyLength <= kMaxFieldLength && *keyLength && idALength &&
           idALength <= kMaxFieldLength && idBLength && idBLength <= kMaxFieldLength;
}

// Appends the tail to a body of `used` bytes; false when the body would pass 255 bytes.
bool AppendTail(std::uint8_t* body, std::uint32_t* used, const AgreementTail& tail) {
    // The 7 fixed bytes are two 2-byte file ids plus three 1-byte lengths (wanted key, idA, idB).
    // For example, 16-byte identifiers add 7 + 16 + 16 = 39 bytes to the used count.
    if (*used + 7 + tail.idALength + tail.idBLength > kMaxShortDataLength) return false;
    std::uint8_t* at = body + *used;
    *at++ = static_cast<std::uint8_t>(tail.pubFileId >> 8);
    *at++ = static_cast<std::uint8_t>(tail.pubFileId);
    *at++ = static_cast<std::uint8_t>(tail.priFileId >> 8);
    *at++ = static_cast<std::uint8_t>(tail.priFileId);
    *at++ = static_cast<std::uint8_t>(tail.wantedKeyLength);
    *at++ = static_cast<std::uint8_t>(tail.idALength);
    // Each identifier sits right after its own length byte: A's length, A, B's length, B.
    std::memcpy(at, tail.idA, tail.idALength);
    at += tail.idALength;
    *at++ = static_cast<std::uint8_t>(tail.idBLength);
    std::memcpy(at, tail.idB, tail.idBLength);
    at += tail.idBLength;
    *used = static_cast<std::uint32_t>(at - body);
    return true;
}

// The key at offset of the reply: a length byte L, the wanted length, and L bytes.
QXR CopyAgreedKey(const CCardReply& reply, std::uint32_t offset, std::uint32_t wantedKeyLength,
                  std::uint8_t* key, std::uint32_t* keyLength) {
    // The length byte itself must be present before it is read.
    if (reply.Length() <= offset) return QXR_INVALID_DATA;
    const std::uint32_t length = reply.Data()[offset];
    // The reply must end exactly at the key's last byte, and its length must equal the one asked
    // for. For example, offset 0 with wantedKeyLength 16 needs a 17-byte reply whose first byte is
    // 16.
    if (length != wantedKeyLength || reply.Length() != offset + 1 + length) return QXR_INVALID_DATA;
    // When the room is too small, the needed length is reported and nothing is copied.
    if (*keyLength < length) {
        *keyLength = length;
        return QXR_BUFFER_TOO_SMALL;
    }
    std::memcpy(key, reply.Data() + offset + 1, length);
    *keyLength = length;
    return QXR_OK;
}

}  // namespace

// Command 00 C7 carries no data. Its reply is split into the temporary public point followed by
// the 32-byte agreement value, and both outputs are written only when the reply has exactly that
// length.
QXR CDevice::GenerateAgreementDataWithECC(std::uint8_t* value, std::uint32_t valueSize,
                                          std::uint8_t* tempPublicKey) {
    if (!value || !tempPublicKey || valueSize < kAgreementValueLength) {
        QXLOG_ERR("CDevice::GenerateAgreementDataWithECC QXR_INVALID_PARAM. rv = 0x%08x",
                  QXR_INVALID_PARAM);
        return QXR_INVALID_PARAM;
    }
    CCardReply reply;
    const QXR status = SendRequest(this, {0x00, 0xC7, 0x00, 0x00}, 0x00, &reply);
    if (status != QXR_OK) return status;
    if (reply.Length() != kSM2PointLength + kAgreementValueLength) return QXR_INVALID_DATA;
    std::memcpy(tempPublicKey, reply.Data(), kSM2PointLength);
    std::memcpy(value, reply.Data() + kSM2PointLength, kAgreementValueLength);
    return QXR_OK;
}

// The card acts as responder. The body is the sponsor's public point, the sponsor's temporary
// point, then the tail. The reply is this side's temporary point followed by the key field.
// tempPublicKey is written only when the key was copied, so it stays untouched on every failure,
// QXR_BUFFER_TOO_SMALL included.
QXR CDevice::GenerateAgreementDataAndKeyWithECC(
    std::uint8_t* key, std::uint32_t* keyLength, std::uint32_t wantedKeyLength,
    std::uint16_t pubFileId, std::uint16_t priFileId, const std::uint8_t* sponsorPublicKey,
    const std::uint8_t* sponsorTempPublicKey, std::uint8_t* tempPublicKey, const std::uint8_t* idB,
    std::uint32_t idBLength, const std::uint8_t* idA, std::uint32_t idALength) {
    std::uint8_t body[kMaxShortDataLength];
    // The tail is appended after room for the two points, which are copied in only once every
    // check has passed.
    std::uint32_t used = 2 * kSM2PointLength;
    // Identifier A goes into the body before B, even though the parameters list B first.
    const AgreementTail tail{pubFileId, priFileId, wantedKeyLength, idA, idALength, idB, idBLength};
    if (!key || !keyLength || !sponsorPublicKey || !sponsorTempPublicKey || !tempPublicKey ||
        !idA || !idB || !ValidArguments(wantedKeyLength, keyLength, idALength, idBLength) ||
        !AppendTail(body, &used, tail)) {
        QXLOG_ERR("CDevice::GenerateAgreementDataAndKeyWithECC QXR_INVALID_PARAM. rv = 0x%08x",
                  QXR_INVALID_PARAM);
        return QXR_INVALID_PARAM;
    }
    std::memcpy(body, sponsorPublicKey, kSM2PointLength);
    std::memcpy(body + kSM2PointLength, sponsorTempPublicKey, kSM2PointLength);
    CCardReply reply;
    const QXR status = SendCommand(this, {0x00, 0xC8, 0x00, 0x00}, body, used, &reply);
    if (status != QXR_OK) return status;
    // The key field starts right after the returned temporary point.
    const QXR copied = CopyAgreedKey(reply, kSM2PointLength, wantedKeyLength, key, keyLength);
    if (copied == QXR_OK) std::memcpy(tempPublicKey, reply.Data(), kSM2PointLength);
    return copied;
}

// The body is the public point, the temporary point, the 32-byte agreement value and the tail. The
// reply holds only the key field, so it is read from offset 0.
QXR CDevice::GenerateKeyWithECC(std::uint8_t* key, std::uint32_t* keyLength,
                                std::uint32_t wantedKeyLength, std::uint16_t pubFileId,
                                std::uint16_t priFileId, const std::uint8_t* agreementValue,
                                std::uint32_t valueLength, const std::uint8_t* publicKey,
                                const std::uint8_t* tempPublicKey, const std::uint8_t* idB,
                                std::uint32_t idBLength, const std::uint8_t* idA,
                                std::uint32_t idALength) {
    std::uint8_t body[kMaxShortDataLength];
    // Room is left for both points and the agreement value, which are filled in once validation
    // has passed.
    std::uint32_t used = 2 * kSM2PointLength + kAgreementValueLength;
    const AgreementTail tail{pubFileId, priFileId, wantedKeyLength, idA, idALength, idB, idBLength};
    if (!key || !keyLength || !agreementValue || valueLength != kAgreementValueLength ||
        !publicKey || !tempPublicKey || !idA || !idB ||
        !ValidArguments(wantedKeyLength, keyLength, idALength, idBLength) ||
        !AppendTail(body, &used, tail)) {
        QXLOG_ERR("CDevice::GenerateKeyWithECC QXR_INVALID_PARAM. rv = 0x%08x", QXR_INVALID_PARAM);
        return QXR_INVALID_PARAM;
    }
    std::memcpy(body, publicKey, kSM2PointLength);
    std::memcpy(body + kSM2PointLength, tempPublicKey, kSM2PointLength);
    std::memcpy(body + 2 * kSM2PointLength, agreementValue, kAgreementValueLength);
    CCardReply reply;
    const QXR status = SendCommand(this, {0x00, 0xC9, 0x00, 0x00}, body, used, &reply);
    if (status != QXR_OK) return status;
    return CopyAgreedKey(reply, 0, wantedKeyLength, key, keyLength);
}
