// Texts kept in fixed fields of shared tables: another process may have left a field
// without its terminator, so a text ends at its terminator or at the field's end.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

template <std::size_t N>
std::string_view BoundedText(const char (&field)[N]) {
    return std::string_view(field, ::strnlen(field, N));
}

// Stores text with its terminator when it fits the field; false, and the field left as
// it was, when it does not.
template <std::size_t N>
bool StoreText(std::string_view text, char (&field)[N]) {
    if (text.size() >= N) return false;
    std::memcpy(field, text.data(), text.size());
    std::memset(field + text.size(), 0, N - text.size());
    return true;
}
