// Reading the virtual key program's option values.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// The whole text as a number of the base; false for an empty text or any stray character.
template <typename Integer>
bool ParseNumber(const char* text, int base, Integer* value) {
    const char* end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, *value, base);
    return *text && error == std::errc() && stop == end;
}

// Exactly four hexadecimal digits.
inline bool ParseHex16(const char* text, std::uint16_t* value) {
    return std::strlen(text) == 4 && ParseNumber(text, 16, value);
}
