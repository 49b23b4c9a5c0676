/*
 * Turns the mount table's text into source and mount-point pairs. ParseMountTable cuts the text
 * into lines, ParseMountLine takes each line's first two whitespace-separated fields through
 * NextField, and DecodeMountField undoes their octal escapes.
 */
#include "device/transports/MountTable.h"

#include <cctype>

namespace {

bool IsOctalDigit(char c) { return c >= '0' && c <= '7'; }

bool IsFieldSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The escaped byte of the three digits at text, or 0 when they write none.
unsigned EscapedByte(std::string_view text) {
    if (text.size() < 3 || !IsOctalDigit(text[0]) || !IsOctalDigit(text[1]) ||
        !IsOctalDigit(text[2]))
        return 0;
    const unsigned value = (text[0] - '0') << 6 | (text[1] - '0') << 3 | (text[2] - '0');
    // Three octal digits reach 0777. Values above 0377 are no byte, and \000 yields 0 as well, so
    // both stay as plain text; \040 gives 4<<3 = 32, a space.
    return value <= 0377 ? value : 0;
}

// The next field of the line from *at on; empty at the line's end.
std::string_view NextField(std::string_view line, std::size_t* at) {
    while (*at < line.size() && IsFieldSpace(line[*at])) ++*at;
    const std::size_t start = *at;
    while (*at < line.size() && !IsFieldSpace(line[*at])) ++*at;
    return line.substr(start, *at - start);
}

}  // namespace

std::string DecodeMountField(std::string_view field) {
    std::string text;
    text.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        const unsigned escaped = field[i] == '\\' ? EscapedByte(field.substr(i + 1)) : 0;
        if (escaped) {
            text += static_cast<char>(escaped);
            // Together with the loop's step this moves past the backslash and its three digits, so
            // a\040b decodes to a b.
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

bool ParseMountLine(std::string_view line, MountEntry* mount) {
    std::size_t at = 0;
    const std::string_view source = NextField(line, &at);
    const std::string_view point = NextField(line, &at);
    if (point.empty() || source.find('\0') != std::string_view::npos ||
        point.find('\0') != std::string_view::npos)
        return false;
    mount->source = DecodeMountField(source);
    mount->point = DecodeMountField(point);
    return true;
}

std::vector<MountEntry> ParseMountTable(std::string_view table) {
    std::vector<MountEntry> mounts;
    MountEntry mount;
    while (!table.empty()) {
        // A last line without a newline gives npos, so substr takes the rest and remove_prefix
        // empties the table; blank lines fail to parse and are skipped.
        const std::size_t end = table.find('\n');
        if (ParseMountLine(table.substr(0, end), &mount)) mounts.push_back(std::move(mount));
        table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    }
    return mounts;
}
