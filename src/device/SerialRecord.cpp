/*
 * Walks a record of tag-length-value entries, each a tag byte, a length byte and then that many
 * value bytes, and takes the serial number and the customer identifier from them. A null output
 * pointer counts as already found, so the walk stops at the first entry after which every value
 * asked for is in hand. Only the first entry of each wanted tag is used, and entries with other
 * tags are stepped over. A truncated entry, or reaching the end with a value still missing, gives
 * QXR_INVALID_DATA.
 */
#include "device/SerialRecord.h"

#include <algorithm>

#include "platform/ByteHelpers.h"

namespace {

constexpr std::uint8_t kSerialTag = 0x03;
constexpr std::uint8_t kIdentityTextTag = 0x05;
constexpr std::uint32_t kMaxIdentityText = 20;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The hexadecimal number after the first '#' of the text, low 16 bits; 0 without a '#'.
std::uint16_t CustomerIdOf(const std::uint8_t* text, std::uint32_t length) {
    const auto* begin = reinterpret_cast<const char*>(text);
    // The text may end before length at a NUL byte, and nothing after that NUL is looked at.
    const char* end = std::find(begin, begin + length, '\0');
    const char* mark = std::find(begin, end, '#');
    std::uint16_t value = 0;
    // Starts just past the '#', or at end when there is none, and stops at the first character
    // that is not a hex digit. For example, "AB#1f2z" gives 0x1F2; "#12345" builds 0x12345, which
    // keeps only its low 16 bits, 0x2345.
    for (const char* c = mark == end ? end : mark + 1; c != end && HexDigit(*c) >= 0; ++c)
        value = static_cast<std::uint16_t>(value << 4 | HexDigit(*c));
    return value;
}

}  // namespace

QXR ParseSerialRecord(const std::vector<std::uint8_t>& record, char* serial,
                      std::uint16_t* customerId) {
    const auto recordLength = static_cast<std::uint32_t>(record.size());
    // When both pointers are null, the first well-formed entry gives QXR_OK, while an empty record
    // skips the loop and gives QXR_INVALID_DATA.
    bool serialFound = !serial;
    bool customerIdFound = !customerId;
    for (std::uint32_t at = 0; at < recordLength;) {
        // Fewer than two bytes left cannot hold a tag and a length.
        if (recordLength - at < 2) return QXR_INVALID_DATA;
        const std::uint8_t tag = record[at];
        const std::uint32_t length = record[at + 1];
        const std::uint8_t* value = record.data() + at + 2;
        // The value must fit inside what is left of the record; this is checked before any use of
        // value.
        if (length > recordLength - at - 2) return QXR_INVALID_DATA;
        if (tag == kSerialTag && !serialFound) {
            // The serial number may only be 8 or 16 bytes, which is 16 or 32 hex characters and
            // fits the caller's 33-character room.
            if (length != 8 && length != 16) return QXR_INVALID_DATA;
            BytesToHexString(value, length, serial);
            serialFound = true;
        } else if (tag == kIdentityTextTag && !customerIdFound) {
            *customerId = CustomerIdOf(value, std::min(length, kMaxIdentityText));
            customerIdFound = true;
        }
        if (serialFound && customerIdFound) return QXR_OK;
        // Steps over the tag, the length and the value; an entry at 0 with length 8 moves at to
        // 10.
        at += 2 + length;
    }
    return QXR_INVALID_DATA;
}
