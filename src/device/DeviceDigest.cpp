// Hashing on the card: SM3, SHA-1 and SHA-256 in steps (start, 128-byte updates, the last
// data with the digest) or in one call.
#include <cstring>

#include "device/CardDevice.h"
#include "device/DeviceCommand.h"

namespace {

// The P2 values of the three steps of the 80 C0 digest command.
constexpr std::uint8_t kStart = 0x00;
constexpr std::uint8_t kUpdate = 0x01;
constexpr std::uint8_t kFinal = 0x02;
// Updates go in pieces of this size, and the data given to DigestFinal must be shorter than one
// piece.
constexpr std::uint32_t kDigestPiece = 128;

// p1 selects the hash on the card; length is the size the final reply must have.
struct CardDigest {
    std::uint8_t p1;
    std::uint32_t length;
};

// P1 and digest length of a hash the card runs; nullptr for another identifier.
const CardDigest* CardDigestOf(STDALGID algId) {
    // These are static, so the pointers returned stay valid after the call.
    static constexpr CardDigest kSM3{0x40, 32};
    static constexpr CardDigest kSHA1{0x00, 20};
    static constexpr CardDigest kSHA256{0x10, 32};
    switch (algId) {
        case STD_ALG_SM3:
            return &kSM3;
        case STD_ALG_SHA1:
            return &kSHA1;
        case STD_ALG_SHA256:
            return &kSHA256;
        default:
            return nullptr;
    }
}

}  // namespace

// The algorithm stays stored even when the card cannot run it; the later steps then refuse.
QXR CDevice::DigestInit(STDALGID algId) {
    m_dwDigestAlgId = algId;
    const CardDigest* digest = CardDigestOf(algId);
    // An unknown identifier sends no command at all.
    if (!digest) return QXR_INVALID_PARAM;
    return SendCommand(this, {0x80, 0xC0, digest->p1, kStart}, nullptr, 0, nullptr);
}

QXR CDevice::DigestUpdate(const std::uint8_t* data, std::uint32_t length) {
    const CardDigest* digest = CardDigestOf(m_dwDigestAlgId);
    if (!data || length == 0 || !digest) return QXR_INVALID_PARAM;
    // A 300-byte update goes as 128, 128 and 44 bytes, stopping at the first failed piece.
    for (std::uint32_t done = 0; done < length;) {
        const std::uint32_t piece = length - done < kDigestPiece ? length - done : kDigestPiece;
        const QXR status =
            SendCommand(this, {0x80, 0xC0, digest->p1, kUpdate}, data + done, piece, nullptr);
        if (status != QXR_OK) return status;
        done += piece;
    }
    return QXR_OK;
}

QXR CDevice::DigestFinal(const std::uint8_t* data, std::uint32_t length, std::uint8_t* out,
                         std::uint32_t* outLength) {
    const CardDigest* digest = CardDigestOf(m_dwDigestAlgId);
    // Final data of 128 bytes or more must go through DigestUpdate first, as Digest does.
    if (!outLength || !digest || length >= kDigestPiece || (length && !data))
        return QXR_INVALID_PARAM;
    *outLength = digest->length;
    // With out null only the size is reported and no command is sent, so the hash on the card
    // stays open for a later call with a buffer.
    if (!out) return QXR_OK;
    CCardReply reply;
    const QXR status = SendCommand(this, {0x80, 0xC0, digest->p1, kFinal}, data, length, &reply);
    if (status != QXR_OK) return status;
    // A reply of any other length leaves out unwritten.
    if (reply.Length() != digest->length) return QXR_INVALID_DATA;
    std::memcpy(out, reply.Data(), digest->length);
    return QXR_OK;
}

QXR CDevice::Digest(STDALGID algId, const std::uint8_t* data, std::uint32_t length,
                    std::uint8_t* out, std::uint32_t* outLength) {
    if (length && !data) return QXR_INVALID_PARAM;
    QXR status = DigestInit(algId);
    // whole is the largest multiple of 128 not above length: for 300 it is 256, giving two updates
    // and a final with 44 bytes; for 256 the final carries nothing.
    const std::uint32_t whole = length / kDigestPiece * kDigestPiece;
    for (std::uint32_t done = 0; status == QXR_OK && done < whole; done += kDigestPiece)
        status = DigestUpdate(data + done, kDigestPiece);
    if (status != QXR_OK) return status;
    // With out null the start and the updates have already been sent; only the final step is held
    // back.
    return DigestFinal(length > whole ? data + whole : nullptr, length - whole, out, outLength);
}
