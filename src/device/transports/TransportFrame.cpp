/*
 * Builds command frames and reads response frames. Both frame kinds are a tag byte, a two-byte
 * big-endian length and a payload. HoldsResponseFrame checks the tag and the length against the
 * bytes received, and then DecodeResponseFrame splits a whole frame into its data and status word.
 */
#include "device/transports/TransportFrame.h"

#include <cstring>

namespace {

constexpr std::uint32_t kStatusWordLength = 2;

}  // namespace

std::uint32_t BuildCommandFrame(const std::uint8_t* apdu, std::uint32_t length,
                                std::uint8_t* frame) {
    frame[0] = kCommandFrameTag;
    // The length goes high byte first: a 300-byte APDU (0x012C) gives 01 2C.
    frame[1] = static_cast<std::uint8_t>(length >> 8);
    frame[2] = static_cast<std::uint8_t>(length);
    std::memcpy(frame + kFrameHeaderLength, apdu, length);
    return length + kFrameHeaderLength;
}

std::uint32_t ResponseFrameLength(const std::uint8_t* frame, std::uint32_t available) {
    // L counts data and status word, so header 52 00 05 means 8 bytes in all; 0 when fewer are
    // available.
    const std::uint32_t length = kFrameHeaderLength + (std::uint32_t{frame[1]} << 8 | frame[2]);
    return length <= available ? length : 0;
}

bool HoldsResponseFrame(const std::uint8_t* frame, std::uint32_t available) {
    // available is checked first, so the length bytes are read only when they are there.
    return available >= kFrameHeaderLength && frame[0] == kResponseFrameTag &&
           ResponseFrameLength(frame, available) != 0;
}

QXR DecodeResponseFrame(const std::uint8_t* frame, std::uint32_t frameLength, bool atrRequest,
                        std::uint8_t* reply, std::uint32_t* replyLength) {
    if (frameLength < kFrameHeaderLength + kStatusWordLength) return QXR_BUFFER_TOO_SMALL;
    // E.g. a 7-byte frame carries 2 data bytes before its status word.
    const std::uint32_t dataLength = frameLength - kFrameHeaderLength - kStatusWordLength;
    if (*replyLength < dataLength) return QXR_BUFFER_TOO_SMALL;
    if (dataLength) std::memcpy(reply, frame + kFrameHeaderLength, dataLength);
    *replyLength = dataLength;
    // The answer-to-reset's status word is not turned into a status code.
    if (atrRequest) return QXR_OK;
    return CardStatusToQXR(frame[frameLength - 2], frame[frameLength - 1]);
}
