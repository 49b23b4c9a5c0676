/*
 * Splits ";"-separated lists into their non-empty pieces and compares pieces with the letters a to
 * z folded to upper case; every other byte, UTF-8 included, compares as it is.
 */
#include "setupassist/NameList.h"

#include <algorithm>

namespace {

char FoldAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameIgnoringCase(char a, char b) { return FoldAscii(a) == FoldAscii(b); }

}  // namespace

std::vector<std::string> SplitNameList(std::string_view list) {
    std::vector<std::string> pieces;
    while (!list.empty()) {
        // With no ";" left, find gives npos and min makes the rest one piece, so "a;;b;" yields
        // "a" and "b".
        const std::size_t end = std::min(list.find(';'), list.size());
        if (end != 0) pieces.emplace_back(list.substr(0, end));
        list.remove_prefix(std::min(end + 1, list.size()));
    }
    return pieces;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, SameIgnoringCase);
}

bool ContainsIgnoringCase(std::string_view text, std::string_view part) {
    return !part.empty() && !std::ranges::search(text, part, SameIgnoringCase).empty();
}
