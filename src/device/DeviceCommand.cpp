/*
 * Builds short APDUs and sends them through IDevice::SendAPDU, keeping each reply in a CCardReply
 * whose bytes are wiped when it is destroyed. SendCommand and SendRequest lay out the five-byte
 * header and any data. SendChain splits longer data into successive SendCommand calls under one
 * CLA and INS. CopyReply hands a stored reply to the caller's buffer. When the caller passes no
 * reply, Transmit lends a local one, so every answer is received and then wiped.
 */
#include "device/DeviceCommand.h"

#include <cstring>

#include "platform/SecureMemory.h"

namespace {

constexpr std::uint32_t kHeaderLength = 5;

}  // namespace

// The whole buffer is wiped, not just the first Length bytes, since an earlier longer reply may
// still sit behind a shorter one.
CCardReply::~CCardReply() { SecureZeroMemory(m_bytes, sizeof m_bytes); }

QXR CCardReply::Receive(IDevice* device, const std::uint8_t* command, std::uint32_t length,
                        std::uint32_t timeMode) {
    // This starts at the full capacity, telling SendAPDU how much room it may fill.
    std::uint32_t replyLength = sizeof m_bytes;
    const QXR status = device->SendAPDU(command, length, m_bytes, &replyLength, timeMode);
    m_dwLength = status == QXR_OK ? replyLength : 0;
    return status;
}

namespace {

QXR Transmit(IDevice* device, const std::uint8_t* command, std::uint32_t length, CCardReply* reply,
             std::uint32_t timeMode) {
    // scratch is destroyed on return, which wipes a reply that no one asked for.
    CCardReply scratch;
    return (reply ? reply : &scratch)->Receive(device, command, length, timeMode);
}

}  // namespace

QXR SendCommand(IDevice* device, CommandHead head, const std::uint8_t* data, std::uint32_t length,
                CCardReply* reply, std::uint32_t timeMode) {
    if (!device || length > kMaxShortDataLength || (length && !data)) return QXR_INVALID_PARAM;
    // The fifth byte is Lc; the check above keeps length at most 255, so the cast does not
    // truncate.
    std::uint8_t command[kHeaderLength + kMaxShortDataLength] = {
        head.cla, head.ins, head.p1, head.p2, static_cast<std::uint8_t>(length)};
    if (length) std::memcpy(command + kHeaderLength, data, length);
    const QXR status = Transmit(device, command, kHeaderLength + length, reply, timeMode);
    // The command is wiped whatever the status, since its data may be key material.
    SecureZeroMemory(command, sizeof command);
    return status;
}

QXR SendRequest(IDevice* device, CommandHead head, std::uint8_t le, CCardReply* reply) {
    if (!device) return QXR_INVALID_PARAM;
    const std::uint8_t command[kHeaderLength] = {head.cla, head.ins, head.p1, head.p2, le};
    // SendRequest always uses the ordinary command time mode.
    return Transmit(device, command, kHeaderLength, reply, kTimeModeCommand);
}

QXR SendChain(IDevice* device, const ChainHeads& heads, const std::uint8_t* data,
              std::uint32_t length, CCardReply* reply, bool* closingFailed) {
    if (closingFailed) *closingFailed = false;
    if (length && !data) return QXR_INVALID_PARAM;
    auto head = [&](std::uint16_t p1p2) {
        return CommandHead{heads.cla, heads.ins, static_cast<std::uint8_t>(p1p2 >> 8),
                           static_cast<std::uint8_t>(p1p2)};
    };
    std::uint32_t offset = 0;
    // Without a first head, the first piece goes under next or, when shorter than 128 bytes, under
    // last.
    if (heads.first) {
        const std::uint32_t piece = length < kChainPieceLength ? length : kChainPieceLength;
        const QXR status = SendCommand(device, head(*heads.first), data, piece, nullptr);
        if (status != QXR_OK) return status;
        offset = piece;
    }
    // Only full pieces go here. With a first head, 256 bytes go as 128 under first, 128 under
    // next, then an empty closing command.
    for (; length - offset >= kChainPieceLength; offset += kChainPieceLength) {
        const QXR status =
            SendCommand(device, head(heads.next), data + offset, kChainPieceLength, nullptr);
        if (status != QXR_OK) return status;
    }
    const QXR status =
        SendCommand(device, head(heads.last), length > offset ? data + offset : nullptr,
                    length - offset, reply);
    if (closingFailed) *closingFailed = status != QXR_OK;
    return status;
}

QXR CopyReply(const CCardReply& reply, std::uint32_t expectedLength, std::uint8_t* out,
              std::uint32_t* outLength) {
    if (reply.Length() != expectedLength) return QXR_INVALID_DATA;
    // *outLength is read only when out is given, but it is always written, so outLength itself
    // must not be null.
    if (out && *outLength < expectedLength) {
        *outLength = expectedLength;
        return QXR_BUFFER_TOO_SMALL;
    }
    if (out) std::memcpy(out, reply.Data(), expectedLength);
    *outLength = expectedLength;
    return QXR_OK;
}
