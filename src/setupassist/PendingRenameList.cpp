/*
 * Filters the raw multi-string of pending renames. SplitEntries cuts the bytes into views of its
 * entries without copying them. RemoveMatchingPairs then walks those entries two at a time, a last
 * odd entry on its own, and copies each pair with its NULs unless an entry of it contains a
 * pattern. It ends the copy with the list's closing NUL.
 */
#include "setupassist/PendingRenameList.h"

#include <algorithm>
#include <string_view>

#include "setupassist/NameList.h"

namespace {

// The entries of a multi-string. A NUL right after an entry's own NUL at the end of the data
// ends the list; empty entries before it are entries (a deletion's destination).
std::vector<std::string_view> SplitEntries(const std::vector<std::uint8_t>& data) {
    std::string_view rest(reinterpret_cast<const char*>(data.data()), data.size());
    // Drops one NUL of a closing double NUL, or a lone NUL, so the loop makes no empty entry of
    // the terminator: "a\0\0" gives the single entry "a", while "a\0\0\0" gives "a" and "".
    if (rest.ends_with(std::string_view("\0\0", 2)) || rest == std::string_view("\0", 1))
        rest.remove_suffix(1);
    std::vector<std::string_view> entries;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\0'), rest.size());
        entries.push_back(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return entries;
}

bool ContainsAnyOf(std::string_view entry, const std::vector<std::string>& patterns) {
    return std::ranges::any_of(
        patterns, [&](const std::string& pattern) { return ContainsIgnoringCase(entry, pattern); });
}

}  // namespace

std::vector<std::uint8_t> RemoveMatchingPairs(const std::vector<std::uint8_t>& data,
                                              const std::vector<std::string>& patterns) {
    const std::vector<std::string_view> entries = SplitEntries(data);
    std::vector<std::uint8_t> kept;
    kept.reserve(data.size() + 1);
    for (std::size_t first = 0; first < entries.size(); first += 2) {
        const std::size_t end = std::min(first + 2, entries.size());
        const bool matches =
            std::any_of(entries.begin() + first, entries.begin() + end,
                        [&](auto entry) { return ContainsAnyOf(entry, patterns); });
        if (matches) continue;
        for (std::size_t i = first; i < end; ++i) {
            kept.insert(kept.end(), entries[i].begin(), entries[i].end());
            kept.push_back(0);
        }
    }
    // The list's closing NUL; with every pair removed the result is this single NUL.
    kept.push_back(0);
    return kept;
}
