// The blocks through which the host talks to a key on an SD card, all 512 bytes, numbers
// little-endian unless said otherwise.
//   placeholder header (file offset 512): signature (16), communication offset (4), two
//     64-bit values the host does not use
//   request: signature (16), 01 80 00 00, the command APDU (5 to 492 bytes)
//   reload request (asks the key to present its answer again): signature (16),
//     00 00 00 00, E1
//   answer: signature (16), state (1: EE while the key is busy), 3 bytes, L (2,
//     big-endian), L data bytes, SW1 SW2
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/StatusCode.h"

inline constexpr std::size_t kSdBlockSize = 512;
inline constexpr std::uint32_t kSdHeaderOffset = 512;
inline constexpr std::uint32_t kSdMaxApduLength = 492;
inline constexpr std::uint32_t kSdMaxAnswerDataLength = 488;
// The answer's bytes before its data.
inline constexpr std::size_t kSdAnswerHeaderLength = 22;

// The communication offset a placeholder header names; nullopt when the block does not
// carry the header's signature.
std::optional<std::uint32_t> ReadSdCommOffset(const std::uint8_t* header);

// Writes a request for apdu (at most kSdMaxApduLength bytes) into block; the rest of the
// block is zero, so nothing of an earlier answer goes back to the medium.
void BuildSdRequest(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* block);
void BuildSdReloadRequest(std::uint8_t* block);

bool HoldsSdAnswerSignature(const std::uint8_t* block);
bool IsSdKeyBusy(const std::uint8_t* answer);
// L of an answer block: the number of its data bytes.
std::uint32_t SdAnswerDataLength(const std::uint8_t* answer);
// Hands the data of an answer block to the caller: reply gets its L bytes (replyLength:
// capacity on entry, data length on success), and the status word after them is answered
// as a status code. QXR_RECV_FAILED when L is more than a block holds, QXR_BUFFER_TOO_SMALL
// when the data do not fit; replyLength is unchanged on both.
QXR DecodeSdAnswer(const std::uint8_t* answer, std::uint8_t* reply, std::uint32_t* replyLength);

// A log line: prefix followed by count bytes of a block, each as "%02X ".
std::string SdBlockLogText(const char* prefix, const std::uint8_t* block, std::size_t count);
