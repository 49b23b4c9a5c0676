// PKCS#1 v1.5 block formatting: 00, block type, padding string, 00, data. Block type 1
// (signatures) pads with 0xFF, block type 2 (encryption) with random nonzero bytes.
#pragma once

#include <cstdint>

#include "platform/StatusCode.h"

inline constexpr std::uint32_t kPkcs1BlockTypeSignature = 1;
inline constexpr std::uint32_t kPkcs1BlockTypeEncryption = 2;
inline constexpr std::uint32_t kPkcs1MinPaddingLength = 8;
inline constexpr std::uint32_t kPkcs1Overhead = 3 + kPkcs1MinPaddingLength;

// Formats data into the first blockLength bytes of output. QXR_INVALID_PARAM for another block type
// or a null pointer, QXR_INVALID_DATA when the data need more than blockLength - 11 bytes,
// QXR_FAILED when the system's random generator fails.
QXR Pkcs1V15Encode(const std::uint8_t* data, std::uint32_t dataLength, std::uint32_t blockType,
                   std::uint32_t blockLength, std::uint8_t* output);

// Copies the data of a formatted block into output; *outputLength holds its room and gets
// the data length. QXR_INVALID_PARAM for another block type, a null pointer or a block
// length other than modulusLength; QXR_INVALID_DATA for a malformed block (type 2 blocks
// are checked whole, with no early exit, and need 8 bytes of padding);
// QXR_BUFFER_TOO_SMALL, with *outputLength unchanged, when the data do not fit.
QXR Pkcs1V15Decode(const std::uint8_t* block, std::uint32_t blockLength, std::uint32_t blockType,
                   std::uint32_t modulusLength, std::uint8_t* output, std::uint32_t* outputLength);
