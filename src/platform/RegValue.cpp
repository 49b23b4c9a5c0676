/*
 * Builds registry values from typed input as raw bytes in RegValue::data and reads them back. Each
 * reader checks the type tag before it interprets the bytes.
 */
#include <cstring>

#include "platform/Registry.h"

RegValue RegValue::String(std::string_view text) {
    RegValue value{REG_SZ, {text.begin(), text.end()}};
    value.data.push_back(0);
    return value;
}

RegValue RegValue::Dword(std::uint32_t number) {
    // The bytes are little-endian: 0x12345678 becomes 78 56 34 12.
    return {REG_DWORD,
            {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
             static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)}};
}

RegValue RegValue::MultiString(const std::vector<std::string>& items) {
    RegValue value{REG_MULTI_SZ, {}};
    for (const auto& item : items) {
        value.data.insert(value.data.end(), item.begin(), item.end());
        value.data.push_back(0);
    }
    // The final extra NUL closes the list. An empty list yields the single byte 0, which
    // AsMultiString reads as no items.
    value.data.push_back(0);
    return value;
}

RegValue RegValue::Binary(std::vector<std::uint8_t> bytes) { return {REG_BINARY, std::move(bytes)}; }

bool RegValue::AsString(std::string* text) const {
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    const char* chars = reinterpret_cast<const char*>(data.data());
    // strnlen stops at the first NUL or at the end of the data, so a value without its terminator
    // still reads in full.
    text->assign(chars, strnlen(chars, data.size()));
    return true;
}

bool RegValue::AsDword(std::uint32_t* number) const {
    // A DWORD must be exactly four bytes. The top byte is widened to uint32 before the shift;
    // otherwise it would promote to int and overflow for bytes 0x80 and above.
    if (type != REG_DWORD || data.size() != 4) return false;
    *number = data[0] | data[1] << 8 | data[2] << 16 | static_cast<std::uint32_t>(data[3]) << 24;
    return true;
}

bool RegValue::AsMultiString(std::vector<std::string>* items) const {
    if (type != REG_MULTI_SZ) return false;
    items->clear();
    std::string current;
    for (auto byte : data) {
        if (byte != 0) {
            current += static_cast<char>(byte);
            continue;
        }
        // An empty item marks the end of the list, so a list stored with an empty string reads
        // back only up to that item.
        if (current.empty()) break;
        items->push_back(std::move(current));
        current.clear();
    }
    // Keeps a last item that lacks its terminating NUL.
    if (!current.empty()) items->push_back(std::move(current));
    return true;
}
