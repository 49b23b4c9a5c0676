// Text in a blank-padded PKCS#11 field, cut to the field; no terminator.
#pragma once

#include <cstddef>
#include <cstring>

template <std::size_t N>
void PutBlankPadded(unsigned char (&field)[N], const char* text) {
    const std::size_t length = ::strnlen(text, N);
    std::memcpy(field, text, length);
    std::memset(field + length, ' ', N - length);
}
