/*
 * Holds a hive in memory as a map from case-folded key paths to keys; each key keeps the spelling
 * it was first created with and its named values. The map is turned to and from a line-based text
 * file. Serialise writes a header line, then for every key a bracketed path line followed by
 * name=value lines, escaping any byte that would break that layout. Parse reads the same form back
 * and rejects anything malformed. Because the map is ordered by folded path, a key's subkeys sit
 * together after it, which SubKeyNames relies on.
 */
#include "platform/RegistryHive.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

namespace {

constexpr std::string_view kHeader = "QXREG 1";

std::string Escape(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        // Control bytes, newline among them, and the format's delimiters are written as %XX. This
        // keeps each record on one line and keeps '=' and brackets out of names and paths: "a=b"
        // becomes "a%3Db".
        if (c < 0x20 || c == 0x7F || c == '%' || c == '=' || c == '[' || c == ']') {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::optional<std::string> Unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        unsigned value = 0;
        // Both hex digits must be present after '%', so a trailing "%4" fails.
        if (i + 2 >= text.size()) return std::nullopt;
        auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        // from_chars must consume exactly the two digits; "%4G" stops after one digit and fails.
        if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
        out += static_cast<char>(value);
        i += 2;
    }
    return out;
}

std::string HexOf(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char buf[3];
    for (auto b : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> BytesOfHex(std::string_view text) {
    // An odd number of digits cannot form whole bytes.
    if (text.size() % 2) return std::nullopt;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
        if (ec != std::errc() || end != text.data() + i + 2) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

bool IsTextType(RegType type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

std::string EncodeValue(const RegValue& value) {
    std::uint32_t number = 0;
    // Only a well-formed four-byte DWORD gets the dword: form. A DWORD of any other length falls
    // through to the hex form below, which keeps its bytes.
    if (value.type == REG_DWORD && value.AsDword(&number)) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%08x", number);
        return "dword:" + std::string(buf);
    }
    if (IsTextType(value.type)) {
        std::string_view bytes(reinterpret_cast<const char*>(value.data.data()), value.data.size());
        // Text keeps its terminating NULs, escaped as %00: REG_SZ "ab" becomes "1:ab%00".
        return std::to_string(value.type) + ":" + Escape(bytes);
    }
    // Any other type is tagged with its number and written as hex: REG_BINARY {1, 255} becomes
    // "3:hex:01ff".
    return std::to_string(value.type) + ":hex:" + HexOf(value.data);
}

std::optional<RegValue> DecodeValue(std::string_view text) {
    if (text.starts_with("dword:")) {
        std::uint32_t number = 0;
        auto digits = text.substr(6);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number, 16);
        // A number above 32 bits is out of range and fails, as does any trailing non-hex
        // character.
        if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        return RegValue::Dword(number);
    }
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::uint32_t type = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + colon, type);
    if (ec != std::errc() || end != text.data() + colon) return std::nullopt;
    RegValue value;
    value.type = static_cast<RegType>(type);
    auto body = text.substr(colon + 1);
    // Any numbered type may carry a hex body, but an escaped body is accepted only for the text
    // types.
    if (body.starts_with("hex:")) {
        auto bytes = BytesOfHex(body.substr(4));
        if (!bytes) return std::nullopt;
        value.data = std::move(*bytes);
    } else {
        auto bytes = Unescape(body);
        if (!bytes || !IsTextType(value.type)) return std::nullopt;
        value.data.assign(bytes->begin(), bytes->end());
    }
    return value;
}

}  // namespace

std::string RegFoldCase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string RegNormalisePath(std::string_view path) {
    std::string out;
    for (char c : path) {
        if (c == '/') c = '\\';
        // Separators at the start or right after another separator are dropped, and '/' counts as
        // a separator: "/A//B/" becomes "A\B" once the trailing one is removed below.
        if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
        out += c;
    }
    if (!out.empty() && out.back() == '\\') out.pop_back();
    return out;
}

RegNamedValue* RegHiveKey::Find(std::string_view name) {
    // A linear scan that folds each stored name on every call.
    const std::string folded = RegFoldCase(name);
    for (auto& value : values)
        if (RegFoldCase(value.name) == folded) return &value;
    return nullptr;
}

RegHiveKey* CRegHive::Find(std::string_view path) {
    // Lookups fold the normalised path, so "a/B" finds the key stored as "A\b".
    auto it = m_keys.find(RegFoldCase(RegNormalisePath(path)));
    return it == m_keys.end() ? nullptr : &it->second;
}

RegHiveKey& CRegHive::Create(std::string_view path) {
    const std::string normal = RegNormalisePath(path);
    RegHiveKey* key = nullptr;
    // Walks every prefix that ends before a separator and then the whole path, so parents exist
    // before the child: "A\B\C" adds "A", then "A\B", then "A\B\C".
    for (std::size_t end = 0; end != std::string::npos;) {
        end = normal.find('\\', end + 1);
        std::string prefix = normal.substr(0, end);
        auto [it, added] = m_keys.try_emplace(RegFoldCase(prefix));
        // Only a newly added key takes this spelling; an existing key keeps the spelling it was
        // first created with.
        if (added) it->second.path = prefix;
        key = &it->second;
    }
    // The loop runs at least once, so key is always set; for an empty path it is the root entry
    // under "".
    return *key;
}

std::vector<std::string> CRegHive::SubKeyNames(std::string_view path) const {
    const std::string parent = RegFoldCase(RegNormalisePath(path));
    const std::string prefix = parent.empty() ? "" : parent + "\\";
    std::vector<std::string> names;
    // Folded keys that share this prefix are contiguous in the ordered map, so the scan starts at
    // the prefix and stops at the first key outside it.
    for (auto it = m_keys.lower_bound(prefix); it != m_keys.end(); ++it) {
        if (!it->first.starts_with(prefix)) break;
        // Skips the entry equal to the prefix, which for the root is the "" key itself.
        if (it->first.size() == prefix.size()) continue;
        // Only keys with no further separator are direct children, and each name is cut from the
        // stored spelling. Under "a", the keys "a\b", "a\b\c" and "a\d" give "b" and "d".
        if (it->first.find('\\', prefix.size()) == std::string::npos)
            names.push_back(it->second.path.substr(prefix.size()));
    }
    return names;
}

bool CRegHive::DeleteTree(std::string_view path) {
    const std::string folded = RegFoldCase(RegNormalisePath(path));
    // The key itself must exist; descendants alone do not count.
    if (folded.empty() || !m_keys.erase(folded)) return false;
    // Matching on the path plus a separator keeps a sibling such as "ab" when "a" is deleted.
    std::erase_if(m_keys, [&](const auto& entry) { return entry.first.starts_with(folded + "\\"); });
    return true;
}

std::string CRegHive::Serialise() const {
    std::string out(kHeader);
    out += '\n';
    for (const auto& [folded, key] : m_keys) {
        // Every key gets its header line, even one without values, so empty keys are written out
        // too.
        out += "[" + Escape(key.path) + "]\n";
        for (const auto& value : key.values)
            out += Escape(value.name) + "=" + EncodeValue(value.value) + "\n";
    }
    return out;
}

std::optional<CRegHive> CRegHive::Parse(std::string_view text) {
    CRegHive hive;
    // An empty file is an empty hive, and so is a file holding only the header line.
    if (text.empty()) return hive;
    if (!text.starts_with(kHeader)) return std::nullopt;
    RegHiveKey* current = nullptr;
    std::size_t pos = text.find('\n');
    // pos sits on the newline that ends the previous line, so the first body line starts after the
    // header's newline.
    while (pos != std::string_view::npos && pos + 1 < text.size()) {
        std::size_t end = text.find('\n', pos + 1);
        std::string_view line = text.substr(pos + 1, end == std::string_view::npos
                                                         ? std::string_view::npos
                                                         : end - pos - 1);
        pos = end;
        if (line.empty()) continue;
        if (line.front() == '[') {
            // Escaping keeps brackets out of paths, so a section line must end with the closing
            // bracket.
            if (line.back() != ']') return std::nullopt;
            auto path = Unescape(line.substr(1, line.size() - 2));
            if (!path) return std::nullopt;
            // A repeated section reopens the same key through Create instead of failing.
            current = &hive.Create(*path);
            continue;
        }
        auto equals = line.find('=');
        // A value line before any section, or a line without '=', makes the whole file invalid.
        if (!current || equals == std::string_view::npos) return std::nullopt;
        auto name = Unescape(line.substr(0, equals));
        auto value = DecodeValue(line.substr(equals + 1));
        // A name repeated within a key, compared case-insensitively, is refused as well.
        if (!name || !value || current->Find(*name)) return std::nullopt;
        current->values.push_back({std::move(*name), std::move(*value)});
    }
    return hive;
}
