/*
 * Small byte-array utilities with no shared state: reversal in place and by copy, hexadecimal text
 * to bytes and back, and per-word byte swapping built on ReverseBytes.
 */
#include "platform/ByteHelpers.h"

#include <cstring>
#include <utility>

std::uint8_t* ReverseBytes(std::uint8_t* buffer, std::size_t length) {
    // Swaps pairs from both ends inward. With an odd length the middle byte stays, and a length of
    // 0 or 1 changes nothing.
    for (std::size_t i = 0; i < length / 2; ++i) std::swap(buffer[i], buffer[length - 1 - i]);
    return buffer;
}

std::uint8_t* ReverseCopyBytes(const std::uint8_t* source, std::size_t length,
                               std::uint8_t* destination) {
    for (std::size_t i = 0; i < length; ++i) destination[i] = source[length - 1 - i];
    return destination;
}

namespace {

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

QXR HexStringToBytes(const char* text, std::uint8_t* out, std::size_t capacity,
                     std::size_t* written) {
    if (written) *written = 0;
    // out may be null only with capacity 0, which is still enough for empty text.
    if (!text || (!out && capacity)) return QXR_INVALID_PARAM;
    const std::size_t length = std::strlen(text);
    if (length % 2) return QXR_INVALID_PARAM;
    // Every character is checked before the capacity, so bad text answers QXR_INVALID_PARAM even
    // when out is too small.
    for (std::size_t i = 0; i < length; ++i)
        if (HexDigitValue(text[i]) < 0) return QXR_INVALID_PARAM;
    if (capacity < length / 2) return QXR_BUFFER_TOO_SMALL;
    // For example, "0aF3" gives 0x0A then 0xF3; the high nibble comes from the first character of
    // each pair.
    for (std::size_t i = 0; i < length / 2; ++i)
        out[i] = static_cast<std::uint8_t>(HexDigitValue(text[2 * i]) << 4 |
                                           HexDigitValue(text[2 * i + 1]));
    if (written) *written = length / 2;
    return QXR_OK;
}

char* BytesToHexString(const std::uint8_t* data, std::size_t length, char* out) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < length; ++i) {
        // For example, 0xA5 gives 'A' then '5'.
        out[2 * i] = kDigits[data[i] >> 4];
        out[2 * i + 1] = kDigits[data[i] & 0x0F];
    }
    out[2 * length] = '\0';
    return out;
}

void SwapDwordBytes(void* data, std::size_t count) {
    auto* bytes = static_cast<std::uint8_t*>(data);
    // count words cover 4 * count bytes, which data must hold.
    for (std::size_t i = 0; i < count; ++i) ReverseBytes(bytes + 4 * i, 4);
}
