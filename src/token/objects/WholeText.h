// Texts callers pass in fixed fields (labels): zero bytes may end the text (callers pass C
// strings with their terminator), but a zero byte followed by more text would cut it short.
#pragma once

#include <algorithm>
#include <cstddef>

inline bool IsWholeText(const char* field, std::size_t size) {
    const char* end = std::find(field, field + size, '\0');
    return std::all_of(end, field + size, [](char c) { return c == '\0'; });
}
