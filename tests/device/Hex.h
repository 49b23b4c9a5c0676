// Bytes from hexadecimal text with optional spaces: Hex("80 32 00 04 00").
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

// Reads each pair of hex digits as one byte, high digit first. Spaces are skipped anywhere, even
// between the two digits of one byte. Any other character throws, and so does a last digit with no
// partner, so Hex("ABC") throws while Hex("") gives no bytes.
inline std::vector<std::uint8_t> Hex(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    int high = -1;
    for (char c : text) {
        if (c == ' ') continue;
        int nibble = (c >= '0' && c <= '9')   ? c - '0'
                     : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                     : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                              : -1;
        if (nibble < 0) throw std::invalid_argument("not hexadecimal");
        if (high < 0) {
            high = nibble;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | nibble));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd digit count");
    return bytes;
}
