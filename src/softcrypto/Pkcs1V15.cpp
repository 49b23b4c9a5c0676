/*
 * Builds and checks PKCS#1 v1.5 blocks using branch-free 32-bit masks (all ones or zero). The
 * encoder places the data at the end of the block, then the padding, then the two header bytes and
 * the zero separator. The decoder scans every byte, folding each check into one mask. It branches
 * on that mask only once, after the loop.
 */
#include "softcrypto/Pkcs1V15.h"

#include <cstring>

#include "softcrypto/SystemRandom.h"

namespace {

// All ones when the condition holds, else zero, without a branch.
std::uint32_t MaskIfZero(std::uint32_t value) { return ((value | (0u - value)) >> 31) - 1u; }

// a ^ b is zero only when the two are equal, so the mask is all ones exactly for equal values.
std::uint32_t MaskIfEqual(std::uint32_t a, std::uint32_t b) { return MaskIfZero(a ^ b); }

// value >= limit for values below 2^31.
std::uint32_t MaskIfAtLeast(std::uint32_t value, std::uint32_t limit) {
    // When value < limit the difference wraps and sets bit 31, giving 1 - 1 = 0. Example:
    // separator 5, limit 10 gives 0xFFFFFFFB, whose bit 31 is 1, so the mask is 0.
    return ((value - limit) >> 31) - 1u;
}

}  // namespace

QXR Pkcs1V15Encode(const std::uint8_t* data, std::uint32_t dataLength, std::uint32_t blockType,
                   std::uint32_t blockLength, std::uint8_t* output) {
    if ((blockType != kPkcs1BlockTypeSignature && blockType != kPkcs1BlockTypeEncryption) ||
        !output || (!data && dataLength))
        return QXR_INVALID_PARAM;
    // The first test comes first so that blockLength - kPkcs1Overhead cannot wrap.
    if (blockLength < kPkcs1Overhead || blockLength - kPkcs1Overhead < dataLength)
        return QXR_INVALID_DATA;

    // The check above makes this at least 8. Example: a 128-byte block with 20 data bytes has 105
    // padding bytes at 2..106, the separator at 107 and the data at 108..127.
    const std::uint32_t paddingLength = blockLength - dataLength - 3;
    std::uint8_t* padding = output + 2;
    // The data is moved first, and with memmove, so data that shares output's storage is copied
    // before the padding and header overwrite it.
    if (dataLength) std::memmove(output + blockLength - dataLength, data, dataLength);
    if (blockType == kPkcs1BlockTypeSignature) {
        std::memset(padding, 0xFF, paddingLength);
    } else {
        if (FillSystemRandom(padding, paddingLength) != QXR_OK) {
            // This clears the data already moved in, so a failure leaves no partly built block.
            std::memset(output, 0, blockLength);
            return QXR_FAILED;
        }
        for (std::uint32_t i = 0; i < paddingLength; ++i) padding[i] |= 1;  // odd, never zero
    }
    output[0] = 0x00;
    output[1] = static_cast<std::uint8_t>(blockType);
    output[2 + paddingLength] = 0x00;
    return QXR_OK;
}

QXR Pkcs1V15Decode(const std::uint8_t* block, std::uint32_t blockLength, std::uint32_t blockType,
                   std::uint32_t modulusLength, std::uint8_t* output, std::uint32_t* outputLength) {
    if ((blockType != kPkcs1BlockTypeSignature && blockType != kPkcs1BlockTypeEncryption) ||
        !block || !output || !outputLength || blockLength != modulusLength)
        return QXR_INVALID_PARAM;
    // A block shorter than 3 bytes cannot hold the two header bytes and a separator.
    if (blockLength < 3) return QXR_INVALID_DATA;

    // One pass over the whole block whatever it holds: a decryption must not tell by its
    // timing where a bad block went wrong.
    std::uint32_t good = MaskIfZero(block[0]) & MaskIfEqual(block[1], blockType);
    const std::uint32_t typeOne = MaskIfEqual(blockType, kPkcs1BlockTypeSignature);
    std::uint32_t found = 0;
    std::uint32_t separator = 0;
    for (std::uint32_t i = 2; i < blockLength; ++i) {
        const std::uint32_t isZero = MaskIfZero(block[i]);
        // Only the first zero at index 2 or beyond is recorded, because found masks later ones.
        // Example: 00 02 x x 00 y 00 gives separator 4.
        separator |= i & isZero & ~found;
        // Type 1 pads with 0xFF only.
        good &= ~(typeOne & ~found & ~isZero & ~MaskIfEqual(block[i], 0xFF));
        found |= isZero;
    }
    // A block with no zero after the header is malformed; separator then stays 0.
    good &= found;
    // Type 2 needs the padding that its encoder always writes.
    good &= typeOne | MaskIfAtLeast(separator, 2 + kPkcs1MinPaddingLength);
    if (!good) return QXR_INVALID_DATA;

    // Example: a 128-byte block with its separator at 107 gives 128 - 107 - 1 = 20 data bytes.
    const std::uint32_t dataLength = blockLength - separator - 1;
    // This returns before anything is written, so *outputLength still holds the caller's room.
    if (*outputLength < dataLength) return QXR_BUFFER_TOO_SMALL;
    if (dataLength) std::memcpy(output, block + separator + 1, dataLength);
    *outputLength = dataLength;
    return QXR_OK;
}
