/*
 * Reads one DER tag-length-value header in short or long form, checks that the item fits the given
 * bytes, and applies this twice to reach an RSAPublicKey's first INTEGER.
 */
#include "token/objects/DerItem.h"

namespace {

constexpr std::uint8_t kTagSequence = 0x30;
constexpr std::uint8_t kTagInteger = 0x02;
constexpr std::size_t kMaxLengthBytes = 4;

}  // namespace

bool ReadDerItem(const std::uint8_t* bytes, std::size_t length, DerItem* item) {
    if (!bytes || !item || length < 2) return false;
    std::size_t header = 2;
    std::size_t content = bytes[1];
    if (content & 0x80) {
        const std::size_t count = content & 0x7F;
        // Count 0 is the indefinite form; length - 2 cannot wrap because length is at least 2.
        if (count == 0 || count > kMaxLengthBytes || length - 2 < count) return false;
        content = 0;
        // Example: 30 82 01 0A gives count 2, content 266 and header 4.
        for (std::size_t i = 0; i < count; ++i) content = content << 8 | bytes[2 + i];
        header += count;
    }
    // The length is compared with the bytes that remain, so the sum header + content cannot
    // overflow.
    if (content > length - header) return false;
    *item = {bytes[0], bytes + header, content, header + content};
    return true;
}

bool ReadRsaModulus(const std::uint8_t* key, std::size_t length, const std::uint8_t** modulus,
                    std::size_t* modulusLength) {
    DerItem sequence, integer;
    if (!ReadDerItem(key, length, &sequence) || sequence.tag != kTagSequence) return false;
    if (!ReadDerItem(sequence.content, sequence.contentLength, &integer) ||
        integer.tag != kTagInteger || integer.contentLength == 0)
        return false;
    const std::uint8_t* bytes = integer.content;
    std::size_t count = integer.contentLength;
    // At least one byte is kept: 00 C1 … becomes C1 …, and a lone 00 stays.
    while (count > 1 && bytes[0] == 0) {
        ++bytes;
        --count;
    }
    *modulus = bytes;
    *modulusLength = count;
    return true;
}
