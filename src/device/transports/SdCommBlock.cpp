/*
 * Lays out and reads the blocks of the SD key's file exchange. A header block holds a signature
 * and the little-endian offset of the exchange area. A request holds its signature, a command tag
 * and the APDU. An answer holds its signature, a state byte, a big-endian data length, the data
 * and the card's status word.
 */
#include "device/transports/SdCommBlock.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kSignatureLength = 16;
constexpr std::uint64_t kHeaderSignature[2] = {0x817606DA3EEBD77C, 0x17039C037818E0FD};
constexpr std::uint64_t kRequestSignature[2] = {0x2B16BB188D778045, 0x575528B0D5D80DC7};
constexpr std::uint64_t kAnswerSignature[2] = {0x2B16BB18FDC980E6, 0x525528B0D5D80DC7};
constexpr std::uint8_t kCommandTag[4] = {0x01, 0x80, 0x00, 0x00};
constexpr std::size_t kTagOffset = 16;
constexpr std::size_t kApduOffset = 20;
constexpr std::uint8_t kReloadCode = 0xE1;
constexpr std::size_t kStateOffset = 16;
constexpr std::uint8_t kStateBusy = 0xEE;
constexpr std::size_t kLengthOffset = 20;

void PutSignature(const std::uint64_t (&signature)[2], std::uint8_t* out) {
    // Each 64-bit word is laid out least significant byte first: byte i takes bits 8*(i%8) of word
    // i/8.
    for (std::size_t i = 0; i < kSignatureLength; ++i)
        out[i] = static_cast<std::uint8_t>(signature[i / 8] >> (8 * (i % 8)));
}

bool HoldsSignature(const std::uint64_t (&signature)[2], const std::uint8_t* block) {
    std::uint8_t expected[kSignatureLength];
    PutSignature(signature, expected);
    return std::equal(expected, expected + kSignatureLength, block);
}

}  // namespace

std::optional<std::uint32_t> ReadSdCommOffset(const std::uint8_t* header) {
    if (!HoldsSignature(kHeaderSignature, header)) return std::nullopt;
    const std::uint8_t* offset = header + kSignatureLength;
    // The four bytes after the signature form the offset least significant first, so 01 02 00 00
    // gives 0x201, 513.
    return std::uint32_t{offset[0]} | std::uint32_t{offset[1]} << 8 |
           std::uint32_t{offset[2]} << 16 | std::uint32_t{offset[3]} << 24;
}

void BuildSdRequest(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* block) {
    std::memset(block, 0, kSdBlockSize);
    PutSignature(kRequestSignature, block);
    std::memcpy(block + kTagOffset, kCommandTag, sizeof kCommandTag);
    // The block was zeroed first, so bytes past the APDU are 0; an APDU longer than
    // kSdMaxApduLength is cut without error.
    std::memcpy(block + kApduOffset, apdu, std::min(length, kSdMaxApduLength));
}

void BuildSdReloadRequest(std::uint8_t* block) {
    std::memset(block, 0, kSdBlockSize);
    PutSignature(kRequestSignature, block);
    // A reload request carries the reload code where the APDU would go, and no command tag.
    block[kApduOffset] = kReloadCode;
}

bool HoldsSdAnswerSignature(const std::uint8_t* block) {
    return HoldsSignature(kAnswerSignature, block);
}

bool IsSdKeyBusy(const std::uint8_t* answer) { return answer[kStateOffset] == kStateBusy; }

std::uint32_t SdAnswerDataLength(const std::uint8_t* answer) {
    // This is read most significant byte first, unlike the header's offset, so 01 02 gives 258.
    return std::uint32_t{answer[kLengthOffset]} << 8 | answer[kLengthOffset + 1];
}

QXR DecodeSdAnswer(const std::uint8_t* answer, std::uint8_t* reply, std::uint32_t* replyLength) {
    const std::uint32_t dataLength = SdAnswerDataLength(answer);
    // The length is checked against the maximum before the caller's room, so a length past it is a
    // receive failure; on either error *replyLength is left as it was.
    if (dataLength > kSdMaxAnswerDataLength) return QXR_RECV_FAILED;
    if (*replyLength < dataLength) return QXR_BUFFER_TOO_SMALL;
    const std::uint8_t* data = answer + kSdAnswerHeaderLength;
    if (dataLength) std::memcpy(reply, data, dataLength);
    *replyLength = dataLength;
    // The two bytes right after the data form the status word: with 2 data bytes they sit at
    // offsets 2 and 3 past the answer header.
    return CardStatusToQXR(data[dataLength], data[dataLength + 1]);
}

std::string SdBlockLogText(const char* prefix, const std::uint8_t* block, std::size_t count) {
    std::string text = prefix;
    char digits[4];
    for (std::size_t i = 0; i < count; ++i) {
        // Each byte becomes two uppercase hex digits and a space, so 0x0A adds "0A "; digits holds
        // those three characters and the terminator.
        std::snprintf(digits, sizeof digits, "%02X ", block[i]);
        text += digits;
    }
    return text;
}
