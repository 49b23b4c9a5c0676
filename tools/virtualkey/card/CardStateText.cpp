// The state file's text: writing and reading.
#include <charconv>
#include <cstdio>
#include <functional>
#include <map>

#include "platform/ByteHelpers.h"
#include "virtualkey/card/CardStateFile.h"

namespace {

// Must match the first line exactly; the trailing 1 is the only format version ParseCardState
// accepts.
constexpr std::string_view kHeader = "QXK-VIRTUAL-KEY 1";
constexpr std::size_t kMaxFileSize = 0xFFFF;

std::string Hex(const std::uint8_t* data, std::size_t length) {
    // Two digits per byte plus one byte for the terminator, which pop_back drops so exactly
    // 2*length digits remain.
    std::string text(2 * length + 1, '\0');
    BytesToHexString(data, length, text.data());
    text.pop_back();
    return text;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) { return Hex(bytes.data(), bytes.size()); }

// Writes the first length bytes as hex, or "-" when length is zero, so an empty field still fills
// its space-separated slot.
std::string HexOrDash(const std::vector<std::uint8_t>& bytes, std::size_t length) {
    return length ? Hex(bytes.data(), length) : "-";
}

// Keeps printable ASCII except '%', which escapes itself: "50%" becomes "50%25" and a newline
// becomes "%0A", so a value never holds the line separator.
std::string Escape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7E || c == '%') {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string Number(unsigned value, const char* format) {
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

void SerialiseFile(const CCardFile& file, const std::string& parentPath, std::string& out) {
    // The MF's id stands alone and each descendant appends /XXXX, giving paths such as
    // 3F00/1001/000A.
    const std::string path = parentPath + Number(file.Id(), parentPath.empty() ? "%04X" : "/%04X");
    const char* kind = file.Kind() == CardFileKind::MF   ? "mf"
                       : file.Kind() == CardFileKind::DF ? "df"
                                                         : "ef";
    std::size_t used = file.Content().size();
    while (used && file.Content()[used - 1] == 0) --used;
    out += "file " + path + " " + kind + " " + Number(file.Type(), "%02X") + " " +
           std::to_string(file.Size()) + " " + Hex(file.Creation().data(), file.Creation().size()) +
           " " + HexOrDash(file.Name(), file.Name().size()) + " " +
           HexOrDash(file.Content(), used) + "\n";
    // Children follow their parent depth first, which ParseFileLine needs because it refuses a
    // file whose parent is not built yet.
    for (const auto& child : file.Children()) SerialiseFile(*child, path, out);
}

std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text) {
    const std::string copy(text);
    // Sized to half the text length; HexStringToBytes's status alone decides whether the text is
    // accepted.
    std::vector<std::uint8_t> bytes(text.size() / 2);
    std::size_t written = 0;
    if (HexStringToBytes(copy.c_str(), bytes.data(), bytes.size(), &written) != QXR_OK)
        return std::nullopt;
    return bytes;
}

std::optional<std::vector<std::uint8_t>> ParseHexOrDash(std::string_view text) {
    // "-" is the only way to write empty; hex that decodes to no bytes is refused, so each value
    // has one written form.
    if (text == "-") return std::vector<std::uint8_t>{};
    auto bytes = ParseHex(text);
    if (bytes && bytes->empty()) return std::nullopt;
    return bytes;
}

std::optional<std::string> Unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A '%' needs two more characters: "%4" at the end fails, while "%41" gives 'A' and the
        // loop then skips the two digits.
        if (text.size() - i < 3) return std::nullopt;
        auto byte = ParseHex(text.substr(i + 1, 2));
        if (!byte) return std::nullopt;
        out += static_cast<char>((*byte)[0]);
        i += 2;
    }
    return out;
}

template <typename Integer>
std::optional<Integer> ParseNumber(std::string_view text, int base) {
    Integer value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text must be consumed and must fit the type: "12x", an empty text and an
    // overflowing value all give nullopt.
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// Exactly `digits` hexadecimal digits.
template <typename Integer>
std::optional<Integer> ParseHexNumber(std::string_view text, std::size_t digits) {
    // The width is fixed, so versions keep their leading zeros: "0301" parses for 4 digits, "301"
    // does not.
    if (text.size() != digits) return std::nullopt;
    return ParseNumber<Integer>(text, 16);
}

// "YYYY-MM-DD"
std::optional<CompileDate> ParseDate(std::string_view text) {
    // The layout is fixed and zero-padded: "2023-08-15" parses, "2023-8-15" fails the length
    // check, and the date must then also pass IsValidCompileDate.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    const auto year = ParseNumber<std::uint16_t>(text.substr(0, 4), 10);
    const auto month = ParseNumber<std::uint8_t>(text.substr(5, 2), 10);
    const auto day = ParseNumber<std::uint8_t>(text.substr(8, 2), 10);
    if (!year || !month || !day) return std::nullopt;
    CompileDate date{*year, *month, *day};
    if (!IsValidCompileDate(date)) return std::nullopt;
    return date;
}

// Empty parts are kept: "a  b" splits into a, empty, b, and an empty text gives one empty part, so
// doubled separators change field counts.
std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// These are the EF types a state file may hold: any type up to the private-key type, plus key
// files.
bool IsStoredEfType(std::uint8_t type) {
    return type <= kEfTypePrivateKey || type == kEfTypeKeyFile;
}

// "file <path> <kind> <type> <size> <creation> <name> <content>"; the parent must be there.
const char* ParseFileLine(std::string_view value, CardState& state) {
    // Exactly seven space-separated fields are required, so a doubled space or a missing field
    // fails here.
    const auto fields = Split(value, ' ');
    if (fields.size() != 7) return "file line without its 7 fields";
    std::vector<std::uint16_t> ids;
    for (std::string_view part : Split(fields[0], '/')) {
        const auto id = ParseHexNumber<std::uint16_t>(part, 4);
        if (!id) return "bad file path";
        ids.push_back(*id);
    }
    const auto type = ParseHexNumber<std::uint8_t>(fields[2], 2);
    const auto size = ParseNumber<std::uint32_t>(fields[3], 10);
    const auto creation = ParseHex(fields[4]);
    const auto name = ParseHexOrDash(fields[5]);
    const auto content = ParseHexOrDash(fields[6]);
    // The declared size must be at most 0xFFFF, and the creation field exactly seven bytes, which
    // are copied into CreationBytes.
    if (!type || !size || *size > kMaxFileSize || !creation || creation->size() != 7 || !name ||
        !content)
        return "bad file field";
    CreationBytes bytes;
    std::copy(creation->begin(), creation->end(), bytes.begin());
    const std::string_view kind = fields[1];
    // Paths are one to three ids deep (MF, DF, then EF) and must start at the MF.
    if (ids.front() != kMfId || ids.size() > 3) return "file path not below the MF";
    if (ids.size() == 1) {
        // A second MF line fails because state.mf is already set. Any other file line before the
        // MF fails below, because it finds no parent.
        if (kind != "mf" || state.mf || *type || *size || !content->empty())
            return "bad or second MF";
        state.mf = CCardFile::MakeMf(bytes, *name);
        return nullptr;
    }
    CCardFile* parent = state.mf.get();
    // Walks the middle ids from the MF. For 3F00/1001/000A it looks up 1001; for 3F00/000A the MF
    // itself is the parent.
    for (std::size_t i = 1; parent && i + 1 < ids.size(); ++i) parent = parent->Child(ids[i]);
    if (!parent || !parent->IsDirectory()) return "file before its DF";
    // A file id already present under the parent, or one equal to the MF's id, is refused.
    if (parent->Child(ids.back()) || ids.back() == kMfId) return "file listed twice";
    // DFs sit only directly below the MF and carry no type and no content; their declared size is
    // kept.
    if (kind == "df" && ids.size() == 2 && !*type && content->empty()) {
        parent->Add(CCardFile::MakeDf(ids.back(), *size, bytes, *name));
    } else if (kind == "ef" && IsStoredEfType(*type) && name->empty() && content->size() <= *size) {
        auto ef = CCardFile::MakeEf(ids.back(), *type, *size, bytes);
        // Only the stored prefix is copied over the start of the content; bytes past it stay as
        // MakeEf made them.
        std::copy(content->begin(), content->end(), ef->Content().begin());
        parent->Add(std::move(ef));
    } else {
        return "bad DF or EF";
    }
    return nullptr;
}

using ItemParser = std::function<bool(std::string_view, CardState&)>;

// Writes the identity field through the member pointer only when the value has exactly the given
// number of hex digits. The bool tells ParseCardState whether to fail.
template <typename Integer>
ItemParser HexNumberItem(Integer CardIdentity::*field, std::size_t digits) {
    return [field, digits](std::string_view value, CardState& state) {
        const auto number = ParseHexNumber<Integer>(value, digits);
        if (number) state.identity.*field = *number;
        return number.has_value();
    };
}

ItemParser BytesItem(std::vector<std::uint8_t> CardIdentity::*field) {
    return [field](std::string_view value, CardState& state) {
        auto bytes = ParseHex(value);
        if (bytes) state.identity.*field = std::move(*bytes);
        return bytes.has_value();
    };
}

ItemParser TextItem(std::string CardIdentity::*field) {
    return [field](std::string_view value, CardState& state) {
        auto text = Unescape(value);
        if (text) state.identity.*field = std::move(*text);
        return text.has_value();
    };
}

// Every item but "file" appears exactly once.
const std::map<std::string_view, ItemParser>& ItemParsers() {
    // Built once on first use; ParseCardState compares its key count with the items it has seen to
    // detect a missing one.
    static const std::map<std::string_view, ItemParser> parsers{
        {"protocol",
         [](std::string_view value, CardState& state) {
             const auto protocol = ProtocolFromName(value);
             if (protocol) state.protocol = *protocol;
             return protocol.has_value();
         }},
        {"cos-version", HexNumberItem(&CardIdentity::cosVersion, 4)},
        {"hardware-version", HexNumberItem(&CardIdentity::hardwareVersion, 4)},
        {"compile-date",
         [](std::string_view value, CardState& state) {
             const auto date = ParseDate(value);
             if (date) state.identity.compileDate = *date;
             return date.has_value();
         }},
        {"legacy",
         [](std::string_view value, CardState& state) {
             // The field is written before the value is checked, but any value other than 0 or 1
             // returns false and fails the whole parse.
             state.identity.legacy = value == "1";
             return value == "0" || value == "1";
         }},
        {"serial", BytesItem(&CardIdentity::serial)},
        {"identity-text", TextItem(&CardIdentity::identityText)},
        {"label", TextItem(&CardIdentity::label)},
        {"config-byte", HexNumberItem(&CardIdentity::configByte, 2)},
        {"capability",
         [](std::string_view value, CardState& state) {
             const auto bytes = ParseHex(value);
             // Capability must have exactly as many bytes as the identity's fixed array.
             const bool ok = bytes && bytes->size() == state.identity.capability.size();
             if (ok) std::copy(bytes->begin(), bytes->end(), state.identity.capability.begin());
             return ok;
         }},
        {"atr", BytesItem(&CardIdentity::atr)},
        {"total-room",
         [](std::string_view value, CardState& state) {
             const auto room = ParseNumber<std::uint32_t>(value, 10);
             if (room) state.identity.totalRoom = *room;
             return room.has_value();
         }},
    };
    return parsers;
}

}  // namespace

std::string SerialiseCardState(const CardState& state) {
    const CardIdentity& identity = state.identity;
    const auto& date = identity.compileDate;
    char dateText[16];
    // Zero-padded so the text has the YYYY-MM-DD layout that ParseDate insists on.
    std::snprintf(dateText, sizeof dateText, "%04u-%02u-%02u", unsigned{date.year},
                  unsigned{date.month}, unsigned{date.day});
    // Identity items come in a fixed order after the header, then the file lines. The parser
    // ignores item order but needs parents before their files.
    std::string out(kHeader);
    out += "\nprotocol " + std::string(ProtocolName(state.protocol));
    out += "\ncos-version " + Number(identity.cosVersion, "%04X");
    out += "\nhardware-version " + Number(identity.hardwareVersion, "%04X");
    out += "\ncompile-date " + std::string(dateText);
    out += "\nlegacy " + std::string(identity.legacy ? "1" : "0");
    out += "\nserial " + Hex(identity.serial);
    out += "\nidentity-text " + Escape(identity.identityText);
    out += "\nlabel " + Escape(identity.label);
    out += "\nconfig-byte " + Number(identity.configByte, "%02X");
    out += "\ncapability " + Hex(identity.capability.data(), identity.capability.size());
    out += "\natr " + Hex(identity.atr);
    out += "\ntotal-room " + std::to_string(identity.totalRoom) + "\n";
    if (state.mf) SerialiseFile(*state.mf, "", out);
    return out;
}

std::optional<CardState> ParseCardState(std::string_view text, std::string* fault) {
    auto fail = [fault](std::string message) -> std::optional<CardState> {
        *fault = std::move(message);
        return std::nullopt;
    };
    const auto lines = Split(text, '\n');
    // Split always yields at least one part, so front() is the first line even for empty text; a
    // trailing carriage return fails the match.
    if (lines.front() != kHeader) return fail("not a virtual key state file of version 1");
    CardState state;
    std::map<std::string_view, bool> seen;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        // Empty lines are skipped, including the one after the final newline.
        if (line.empty()) continue;
        const std::size_t space = line.find(' ');
        const std::string_view key = line.substr(0, space);
        const std::string_view value =
            space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        const std::string where = "line " + std::to_string(i + 1) + ": ";
        if (key == "file") {
            if (const char* problem = ParseFileLine(value, state)) return fail(where + problem);
            continue;
        }
        const auto parser = ItemParsers().find(key);
        if (parser == ItemParsers().end()) return fail(where + "unknown item");
        // seen holds views into text, valid for this call; a second occurrence of any item other
        // than file fails.
        if (seen[key]) return fail(where + "item given twice");
        seen[key] = true;
        if (!parser->second(value, state)) return fail(where + "bad value");
    }
    // seen only gains known keys, so equal sizes mean every item appeared.
    if (seen.size() != ItemParsers().size()) return fail("an item is missing");
    if (const char* problem = IdentityFault(state.identity)) return fail(problem);
    // Checked after all files are built, since the tree's used room is only known once the tree is
    // complete.
    if (state.mf && state.mf->UsedRoom() > state.identity.totalRoom)
        return fail("files larger than the room");
    return state;
}
