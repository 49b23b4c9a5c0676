// The data objects of an application on the card: a directory file with one byte per
// object file, and object files that hold a header and six items. Every deliverable that
// shares a key reads and writes these bytes, so they are a fixed format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/StatusCode.h"

inline constexpr std::uint16_t FID_DATA_DIRECTORY = 0xEF60;
inline constexpr std::uint32_t kDataObjectCount = 20;
inline constexpr std::uint16_t FID_FIRST_DATA_OBJECT = 0xEF61;

constexpr std::uint16_t DataObjectFileId(std::uint32_t index) {
    return static_cast<std::uint16_t>(FID_FIRST_DATA_OBJECT + index);
}
constexpr bool IsDataObjectFileId(std::uint32_t fileId) {
    return fileId >= FID_FIRST_DATA_OBJECT && fileId < FID_FIRST_DATA_OBJECT + kDataObjectCount;
}
constexpr std::uint32_t DataObjectIndex(std::uint16_t fileId) {
    return static_cast<std::uint32_t>(fileId - FID_FIRST_DATA_OBJECT);
}

// An object file: the marker byte, the big-endian length of the items, then the items, each
// a tag byte, a big-endian 2-byte length and the value. The file is made larger than its
// content by kDataObjectFileSlack bytes.
inline constexpr std::uint8_t kDataObjectMarker = 0x01;
inline constexpr std::size_t kDataObjectHeaderSize = 3;
inline constexpr std::size_t kDataObjectItemHeaderSize = 3;
inline constexpr std::uint32_t kDataObjectFileSlack = 16;

enum DataObjectTag : std::uint8_t {
    DATA_ITEM_LABEL = 1,
    DATA_ITEM_APPLICATION = 2,
    DATA_ITEM_OBJECT_ID = 3,
    DATA_ITEM_VALUE = 4,
    DATA_ITEM_PRIVATE = 5,
    DATA_ITEM_MODIFIABLE = 6,
};

// Limits of what one object may hold: the label field, each byte string, and the whole
// content with its header (so that the file stays within the card's 16-bit offsets).
inline constexpr std::size_t kMaxDataObjectLabel = 260;
inline constexpr std::size_t kMaxDataObjectBuffer = 32767;
inline constexpr std::size_t kMaxDataObjectContent = 65512;

struct DataObjectContent {
    std::vector<std::uint8_t> label;  // without terminator
    std::vector<std::uint8_t> application;
    std::vector<std::uint8_t> objectId;
    std::vector<std::uint8_t> value;
    std::uint8_t bPrivate = 0;
    std::uint8_t bModifiable = 1;
};

// The content of an object file: header and all six items, in the order the card keeps
// them. QXR_DATA_LEN_RANGE when a part or the whole is over its limit.
QXR BuildDataObjectFile(const DataObjectContent& content, std::vector<std::uint8_t>* file);

// The big-endian item length of the header at the start of an object file.
std::uint32_t DataObjectItemsLength(const std::uint8_t (&header)[kDataObjectHeaderSize]);

// Walks the items in any order; an unknown tag is skipped, a later item replaces an earlier
// one of its tag, an empty private or modifiable item leaves the default. QXR_INVALID_DATA
// for an item that reaches past the end or a value over its limit; content is then left
// as it was.
QXR ParseDataObjectItems(const std::uint8_t* items, std::size_t length, DataObjectContent* content);
// A whole object file: the header's length must lie within the bytes given.
QXR ParseDataObjectFile(const std::uint8_t* file, std::size_t length, DataObjectContent* content);
