/*
 * Helpers for the card's fixed byte formats: little-endian fields of key blocks and configuration
 * entries, container names as terminated text, the tag-length-value items of card key files, free
 * configuration entries and the certificate files a record claims. Both key file item functions
 * check bounds before touching the buffer, so a failing call leaves *offset unchanged.
 */
#include "token/container/ContainerLayout.h"

#include <algorithm>
#include <cstring>

namespace {

std::uint32_t LittleEndian32(const std::uint8_t (&bytes)[4]) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

bool AllBytesAre(const ConfigFileEntry& entry, std::uint8_t value) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&entry);
    return std::all_of(bytes, bytes + sizeof(entry),
                       [value](std::uint8_t b) { return b == value; });
}

}  // namespace

std::uint32_t KeyBlockIdLength(const ContainerKeyBlock& block) {
    return LittleEndian32(block.idLength);
}

void SetKeyBlockIdLength(ContainerKeyBlock* block, std::uint32_t length) {
    // Writes the lowest byte first; e.g. 20 becomes 14 00 00 00.
    for (std::uint8_t& byte : block->idLength) {
        byte = static_cast<std::uint8_t>(length);
        length >>= 8;
    }
}

std::uint32_t ContainerNameToText(const char (&name)[kContainerNameSize],
                                  char (&text)[kContainerNameSize + 1]) {
    // strnlen stops at 64, so a name that fills its field without a terminator still yields
    // terminated text.
    const std::size_t length = ::strnlen(name, kContainerNameSize);
    std::memcpy(text, name, length);
    text[length] = '\0';
    return static_cast<std::uint32_t>(length);
}

QXR ReadKeyFileItem(const std::uint8_t* file, std::uint32_t size, std::uint32_t* offset,
                    KeyFileItem* item) {
    if ((!file && size) || !offset || !item) return QXR_INVALID_PARAM;
    const std::uint32_t at = *offset;
    // at > size is tested first, so size - at cannot wrap around in the unsigned subtraction.
    if (at > size || size - at < 2) return QXR_INVALID_DATA;
    // A length byte of 0 stands for 256; e.g. 'n' 00 followed by 256 modulus bytes is one item,
    // and the next item starts 258 bytes later.
    const std::uint32_t length = file[at + 1] == 0 ? kMaxKeyItemLength : file[at + 1];
    if (size - at - 2 < length) return QXR_INVALID_DATA;
    item->tag = file[at];
    item->value = file + at + 2;
    item->length = length;
    *offset = at + 2 + length;
    return QXR_OK;
}

QXR WriteKeyFileItem(std::uint8_t* file, std::uint32_t capacity, std::uint32_t* offset,
                     std::uint8_t tag, const std::uint8_t* number, std::uint32_t numberLength,
                     std::uint32_t fieldLength) {
    if (!file || !offset || (!number && numberLength) || fieldLength == 0 ||
        fieldLength > kMaxKeyItemLength)
        return QXR_INVALID_PARAM;
    // Leading zero bytes beyond the field are dropped; e.g. a 257-byte modulus starting with 00
    // fits a 256-byte field, while one starting with a nonzero byte is refused.
    while (numberLength > fieldLength && *number == 0) {
        ++number;
        --numberLength;
    }
    if (numberLength > fieldLength) return QXR_INVALID_PARAM;
    const std::uint32_t at = *offset;
    if (at > capacity || capacity - at < 2 + fieldLength) return QXR_BUFFER_TOO_SMALL;
    file[at] = tag;
    file[at + 1] = static_cast<std::uint8_t>(fieldLength);  // 256 wraps to 0
    std::uint8_t* value = file + at + 2;
    // Zeros fill the left of the field so the number ends right-aligned; e.g. 01 00 01 in a 4-byte
    // field is written 00 01 00 01.
    std::fill_n(value, fieldLength - numberLength, 0);
    if (numberLength) std::memcpy(value + fieldLength - numberLength, number, numberLength);
    *offset = at + 2 + fieldLength;
    return QXR_OK;
}

bool IsConfigEntryInUse(const ConfigFileEntry& entry) {
    return !AllBytesAre(entry, 0x00) && !AllBytesAre(entry, 0xFF);
}

std::uint32_t ConfigFileSize(const ConfigFileEntry& entry) { return LittleEndian32(entry.size); }

std::vector<std::uint16_t> ClaimedCertificateFiles(std::uint32_t index,
                                                   const ContainerInfoRecord& record) {
    std::vector<std::uint16_t> claimed;
    for (std::uint32_t pair : {KEY_PAIR_EXCHANGE, KEY_PAIR_SIGNATURE})
        if (record.certificate[pair] == 1) claimed.push_back(CertificateFileId(index, pair));
    if (record.rootCertificate == 1) claimed.push_back(RootCertificateFileId(index));
    return claimed;
}
