// The frames that carry an APDU to a key and its answer back over the HID and USB-disk
// transports:
//   command  'C' (0x43), APDU length n (2 bytes, big-endian), the APDU
//   response 'R' (0x52), L (2 bytes, big-endian), L - 2 data bytes, SW1, SW2
#pragma once

#include <cstdint>

#include "platform/StatusCode.h"

inline constexpr std::uint8_t kCommandFrameTag = 'C';
inline constexpr std::uint8_t kResponseFrameTag = 'R';
inline constexpr std::uint32_t kFrameHeaderLength = 3;
// The longest frame either transport carries.
inline constexpr std::uint32_t kMaxFrameLength = 2039;
inline constexpr std::uint32_t kMaxFrameApduLength = kMaxFrameLength - kFrameHeaderLength;

// Writes the command frame of apdu (at most kMaxFrameApduLength bytes) into frame, which
// holds length + kFrameHeaderLength bytes; answers the frame's length.
std::uint32_t BuildCommandFrame(const std::uint8_t* apdu, std::uint32_t length,
                                std::uint8_t* frame);

// The whole length of the response frame at frame (header and L), read from its header;
// the caller has checked the tag and that available holds the header. 0 when the frame
// does not fit in available bytes.
std::uint32_t ResponseFrameLength(const std::uint8_t* frame, std::uint32_t available);

// True when frame holds a whole response frame within available bytes.
bool HoldsResponseFrame(const std::uint8_t* frame, std::uint32_t available);

// Hands the answer of a whole response frame of frameLength bytes to the caller: reply
// gets the data (replyLength: capacity on entry, data length on success). Answers the
// status word as a status code; for the answer-to-reset request (an APDU whose first four
// bytes are zero) 0 whatever the status word. QXR_BUFFER_TOO_SMALL, replyLength unchanged,
// when the data do not fit or the frame is too short to hold a status word.
QXR DecodeResponseFrame(const std::uint8_t* frame, std::uint32_t frameLength, bool atrRequest,
                        std::uint8_t* reply, std::uint32_t* replyLength);
