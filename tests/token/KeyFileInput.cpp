/*
 * Runs the key-file item walker, the container-record readers and the configuration-entry readers
 * over the same leading input bytes, and fails only on answers that break their bounds.
 */
#include "token/KeyFileInput.h"

#include <algorithm>
#include <cstring>

#include "token/container/ContainerLayout.h"

namespace {

// Each item must be 1 to kMaxKeyItemLength bytes long, start at least two bytes in, stay inside
// the buffer and end exactly at the offset the reader advanced to. The walk stops at the first
// read that is not QXR_OK.
bool WalkItems(const std::uint8_t* data, std::uint32_t size) {
    std::uint32_t offset = 0;
    KeyFileItem item;
    while (ReadKeyFileItem(data, size, &offset, &item) == QXR_OK) {
        const std::uint8_t* end = data + size;
        if (item.length == 0 || item.length > kMaxKeyItemLength) return false;
        if (item.value < data + 2 || item.value + item.length > end) return false;
        if (item.value + item.length != data + offset) return false;
    }
    return offset <= size;
}

}  // namespace

bool ReadKeyFileInput(const std::uint8_t* data, std::size_t size) {
    const auto bounded = static_cast<std::uint32_t>(std::min<std::size_t>(size, 0xFFFF));
    if (!WalkItems(data, bounded)) return false;

    ContainerInfoRecord record{};
    if (size) std::memcpy(&record, data, std::min(size, sizeof record));
    char name[kContainerNameSize + 1];
    const std::uint32_t length = ContainerNameToText(record.name, name);
    if (length > kContainerNameSize || std::strlen(name) != length) return false;
    KeyBlockIdLength(record.keyBlocks[KEY_PAIR_SIGNATURE]);

    ConfigFileEntry entry{};
    if (size) std::memcpy(&entry, data, std::min(size, sizeof entry));
    IsConfigEntryInUse(entry);
    ConfigFileSize(entry);
    return true;
}
