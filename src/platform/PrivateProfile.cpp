/*
 * Looks up one value in an INI-style file by scanning the file line by line on every call, with no
 * cache, and hands the value back as text or as a number. Both public functions trim the section
 * and key names, delegate to FindValue, and fall back to the caller's default when it finds
 * nothing, including when the file cannot be opened.
 */
#include "platform/PrivateProfile.h"

#include <algorithm>
#include <climits>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view Trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Only ASCII letters fold, so names that differ in non-ASCII case never match.
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
               return lower(x) == lower(y);
           });
}

std::string_view Unquoted(std::string_view value) {
    // At least two characters are needed, so a lone quote is kept, and so are mismatched quotes
    // such as "a'.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

// The value of key in the first section named section; nullopt when there is none.
std::optional<std::string> FindValue(std::string_view section, std::string_view key,
                                     const char* fileName) {
    std::ifstream file(fileName, std::ios::binary);
    bool inSection = false;
    bool firstLine = true;
    // A file that cannot be opened makes the first getline fail, which gives nullopt just like a
    // missing key.
    for (std::string line; std::getline(file, line);) {
        std::string_view text = line;
        if (firstLine && text.starts_with(kByteOrderMark))
            text.remove_prefix(kByteOrderMark.size());
        firstLine = false;
        if (text.ends_with('\r')) text.remove_suffix(1);
        text = Trimmed(text);
        if (text.starts_with('[')) {
            // Only the first section of the given name is searched: the next header after it ends
            // the search, even when that header repeats the name.
            if (inSection) return std::nullopt;
            text.remove_prefix(1);
            // Without a closing bracket, the rest of the line is taken as the name.
            inSection = SameName(Trimmed(text.substr(0, text.find(']'))), section);
            continue;
        }
        if (!inSection || text.starts_with(';')) continue;
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos || !SameName(Trimmed(text.substr(0, equals)), key))
            continue;
        // The first matching key line wins, so later duplicates are never seen.
        return std::string(Unquoted(Trimmed(text.substr(equals + 1))));
    }
    return std::nullopt;
}

}  // namespace

std::uint32_t GetPrivateProfileString(const char* section, const char* key, const char* defaultText,
                                      char* buffer, std::uint32_t size, const char* fileName) {
    if (!buffer || size == 0) return 0;
    std::optional<std::string> value;
    if (section && key && fileName) value = FindValue(Trimmed(section), Trimmed(key), fileName);
    std::string_view text;
    if (value) {
        text = *value;
    } else if (defaultText) {
        text = defaultText;
        // Only spaces are dropped, not tabs. An all-space default gives npos + 1, which wraps to 0
        // and yields an empty text.
        text = text.substr(0, text.find_last_not_of(' ') + 1);
    }
    std::size_t length = std::min<std::size_t>(text.size(), size - 1);
    // Steps back while the first excluded byte is a UTF-8 continuation byte, so the cut lands on a
    // character start. For "a\xC3\xA9" and size 3, length 2 points at 0xA9, steps back to 1, and
    // only "a" is copied.
    if (length < text.size()) {
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    }
    std::copy_n(text.data(), length, buffer);
    buffer[length] = '\0';
    return static_cast<std::uint32_t>(length);
}

int GetPrivateProfileInt(const char* section, const char* key, int defaultValue,
                         const char* fileName) {
    std::optional<std::string> value;
    if (section && key && fileName) value = FindValue(Trimmed(section), Trimmed(key), fileName);
    if (!value) return defaultValue;
    std::string_view digits = *value;
    const bool negative = digits.starts_with('-');
    if (negative) digits.remove_prefix(1);
    long long number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') break;
        // Clamping at each step keeps the long long from overflowing on long digit runs:
        // "99999999999" gives INT_MAX, or -INT_MAX after '-'. "-12x" stops at x and gives -12; "-"
        // gives 0.
        number = std::min<long long>(number * 10 + (c - '0'), INT_MAX);
    }
    return static_cast<int>(negative ? -number : number);
}
