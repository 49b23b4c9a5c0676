/*
 * Converts DataObjectContent to and from the byte layout of a data-object file.
 * BuildDataObjectFile checks the limits, then writes the header and six tag-length-value items.
 * Parsing first checks that the header's items length fits the bytes given, then walks the items
 * into a local copy, so the caller's content changes only on success.
 */
#include "token/objects/DataObjectFile.h"

#include <new>

namespace {

// The length goes in big-endian order; it fits in two bytes only because callers keep each value
// within 32767 bytes.
void AppendItem(std::vector<std::uint8_t>* file, std::uint8_t tag,
                const std::vector<std::uint8_t>& value) {
    file->push_back(tag);
    file->push_back(static_cast<std::uint8_t>(value.size() >> 8));
    file->push_back(static_cast<std::uint8_t>(value.size()));
    file->insert(file->end(), value.begin(), value.end());
}

bool IsOverLimit(const DataObjectContent& content) {
    return content.label.size() > kMaxDataObjectLabel ||
           content.application.size() > kMaxDataObjectBuffer ||
           content.objectId.size() > kMaxDataObjectBuffer ||
           content.value.size() > kMaxDataObjectBuffer;
}

}  // namespace

QXR BuildDataObjectFile(const DataObjectContent& content, std::vector<std::uint8_t>* file) {
    if (!file) return QXR_INVALID_PARAM;
    if (IsOverLimit(content)) return QXR_DATA_LEN_RANGE;
    // Three header bytes, six item headers of three bytes, and one value byte each for private and
    // modifiable; with all four byte strings empty that is 3 + 18 + 2 = 23.
    const std::size_t size = kDataObjectHeaderSize + 6 * kDataObjectItemHeaderSize + 2 +
                             content.label.size() + content.application.size() +
                             content.objectId.size() + content.value.size();
    if (size > kMaxDataObjectContent) return QXR_DATA_LEN_RANGE;
    // The header counts only what follows it: 20 in the empty example.
    const std::size_t items = size - kDataObjectHeaderSize;
    try {
        std::vector<std::uint8_t> built;
        built.reserve(size);
        built = {kDataObjectMarker, static_cast<std::uint8_t>(items >> 8),
                 static_cast<std::uint8_t>(items)};
        AppendItem(&built, DATA_ITEM_LABEL, content.label);
        AppendItem(&built, DATA_ITEM_APPLICATION, content.application);
        // The flag is stored as its own byte, so any value other than 0 or 1 is written as it
        // stands.
        AppendItem(&built, DATA_ITEM_PRIVATE, {content.bPrivate});
        AppendItem(&built, DATA_ITEM_MODIFIABLE, {content.bModifiable});
        AppendItem(&built, DATA_ITEM_OBJECT_ID, content.objectId);
        AppendItem(&built, DATA_ITEM_VALUE, content.value);
        *file = std::move(built);
    } catch (const std::bad_alloc&) {
        return QXR_NO_MEMORY;
    }
    return QXR_OK;
}

std::uint32_t DataObjectItemsLength(const std::uint8_t (&header)[kDataObjectHeaderSize]) {
    // For example, header bytes 0x01, 0x00, 0x14 give 20.
    return static_cast<std::uint32_t>(header[1] << 8 | header[2]);
}

QXR ParseDataObjectItems(const std::uint8_t* items, std::size_t length,
                         DataObjectContent* content) {
    if (!content || (!items && length)) return QXR_INVALID_PARAM;
    try {
        // Parsing goes into this local object, so a failure at any item leaves content unchanged.
        DataObjectContent parsed;
        std::size_t offset = 0;
        while (offset < length) {
            // A trailing fragment shorter than an item header is refused before its length bytes
            // are read.
            if (length - offset < kDataObjectItemHeaderSize) return QXR_INVALID_DATA;
            const std::uint8_t tag = items[offset];
            const std::size_t size =
                static_cast<std::size_t>(items[offset + 1] << 8 | items[offset + 2]);
            offset += kDataObjectItemHeaderSize;
            // Compared against the remaining length, so the check cannot overflow even for a
            // 65535-byte item.
            if (size > length - offset) return QXR_INVALID_DATA;
            const std::uint8_t* value = items + offset;
            offset += size;
            std::vector<std::uint8_t>* target = nullptr;
            std::size_t limit = kMaxDataObjectBuffer;
            switch (tag) {
                case DATA_ITEM_LABEL:
                    target = &parsed.label;
                    limit = kMaxDataObjectLabel;
                    break;
                case DATA_ITEM_APPLICATION:
                    target = &parsed.application;
                    break;
                case DATA_ITEM_OBJECT_ID:
                    target = &parsed.objectId;
                    break;
                case DATA_ITEM_VALUE:
                    target = &parsed.value;
                    break;
                case DATA_ITEM_PRIVATE:
                    // Any nonzero byte counts as set; the item skips the limit check below.
                    if (size) parsed.bPrivate = value[0] ? 1 : 0;
                    continue;
                case DATA_ITEM_MODIFIABLE:
                    if (size) parsed.bModifiable = value[0] ? 1 : 0;
                    continue;
                default:
                    // An unknown tag is skipped whole, since the offset has already moved past its
                    // value.
                    continue;
            }
            // The label may hold up to 260 bytes, every other byte string up to 32767.
            if (size > limit) return QXR_INVALID_DATA;
            target->assign(value, value + size);
        }
        *content = std::move(parsed);
    } catch (const std::bad_alloc&) {
        return QXR_NO_MEMORY;
    }
    return QXR_OK;
}

QXR ParseDataObjectFile(const std::uint8_t* file, std::size_t length, DataObjectContent* content) {
    if (!file && length) return QXR_INVALID_PARAM;
    if (length < kDataObjectHeaderSize) return QXR_INVALID_DATA;
    std::uint8_t header[kDataObjectHeaderSize] = {file[0], file[1], file[2]};
    const std::uint32_t items = DataObjectItemsLength(header);
    // Bytes after the items, such as a file's slack or the rest of a longer read, are ignored.
    if (items > length - kDataObjectHeaderSize) return QXR_INVALID_DATA;
    return ParseDataObjectItems(file + kDataObjectHeaderSize, items, content);
}
