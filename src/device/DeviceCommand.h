// The commands of the cryptographic operations: one command with a short Lc, a chain of
// 128-byte pieces, and the reply room they are answered into. Commands and replies may
// carry keys and plaintext, so both are wiped once used.
#pragma once

#include <cstdint>
#include <optional>

#include "device/CardDevice.h"

// Time modes of the cryptographic commands: key generation and symmetric blocks take longer.
inline constexpr std::uint32_t kTimeModeCommand = 1;
inline constexpr std::uint32_t kTimeModeSM2Generation = 2;
inline constexpr std::uint32_t kTimeModeRSA1024Generation = 0x2000002;
inline constexpr std::uint32_t kTimeModeRSA2048Generation = 0x2000003;
inline constexpr std::uint32_t kTimeModeSymmetricBlock = 0x1000001;

inline constexpr std::uint32_t kChainPieceLength = 128;
inline constexpr std::uint32_t kMaxShortDataLength = 255;

class CCardReply {
public:
    CCardReply() = default;
    ~CCardReply();
    CCardReply(const CCardReply&) = delete;
    CCardReply& operator=(const CCardReply&) = delete;

    const std::uint8_t* Data() const { return m_bytes; }
    std::uint32_t Length() const { return m_dwLength; }

    // Sends command and keeps its reply; a failure keeps none.
    QXR Receive(IDevice* device, const std::uint8_t* command, std::uint32_t length,
                std::uint32_t timeMode);

private:
    std::uint8_t m_bytes[kDefaultReplyCapacity] = {};
    std::uint32_t m_dwLength = 0;
};

struct CommandHead {
    std::uint8_t cla;
    std::uint8_t ins;
    std::uint8_t p1;
    std::uint8_t p2;
};

// CLA INS P1 P2 Lc data, or CLA INS P1 P2 00 without data. Data above 255 bytes are
// refused with QXR_INVALID_PARAM before anything is sent. The reply may be null.
QXR SendCommand(IDevice* device, CommandHead head, const std::uint8_t* data, std::uint32_t length,
                CCardReply* reply, std::uint32_t timeMode = kTimeModeCommand);

// CLA INS P1 P2 Le: a command that only asks for an answer.
QXR SendRequest(IDevice* device, CommandHead head, std::uint8_t le, CCardReply* reply);

// Data in 128-byte pieces under one CLA and INS: the first piece with the first P1 P2
// (when there is one), every further full piece with the next, and a closing command
// with the last P1 P2 carrying the rest, possibly nothing. The chain stops at its first
// failure (*closingFailed tells whether it was the closing command's); the reply is the
// closing command's.
struct ChainHeads {
    std::uint8_t cla;
    std::uint8_t ins;
    std::optional<std::uint16_t> first;
    std::uint16_t next;
    std::uint16_t last;
};
QXR SendChain(IDevice* device, const ChainHeads& heads, const std::uint8_t* data,
              std::uint32_t length, CCardReply* reply, bool* closingFailed = nullptr);

// Hands a reply of the expected length to a caller: the length must match (else
// QXR_INVALID_DATA); without an out buffer only the length is reported; a capacity below
// it is QXR_BUFFER_TOO_SMALL with *outLength set to the length needed.
QXR CopyReply(const CCardReply& reply, std::uint32_t expectedLength, std::uint8_t* out,
              std::uint32_t* outLength);
