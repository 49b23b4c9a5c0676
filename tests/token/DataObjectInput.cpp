/*
 * Checks the data-object readers against arbitrary bytes, first as bare items and then as a whole
 * file.
 */
#include "token/DataObjectInput.h"

#include "token/objects/DataObjectFile.h"

namespace {

bool WithinLimits(const DataObjectContent& content, std::size_t input) {
    const std::size_t total = content.label.size() + content.application.size() +
                              content.objectId.size() + content.value.size();
    // Each decoded field must fit its own limit, all of them together must fit in the input, and
    // both flags must be 0 or 1.
    return content.label.size() <= kMaxDataObjectLabel &&
           content.application.size() <= kMaxDataObjectBuffer &&
           content.objectId.size() <= kMaxDataObjectBuffer &&
           content.value.size() <= kMaxDataObjectBuffer && total <= input &&
           content.bPrivate <= 1 && content.bModifiable <= 1;
}

}  // namespace

bool ReadDataObjectInput(const std::uint8_t* data, std::size_t size) {
    DataObjectContent content;
    // A failure of the bare-item reader is acceptable; only a success with impossible content
    // fails the check.
    if (ParseDataObjectItems(data, size, &content) == QXR_OK && !WithinLimits(content, size))
        return false;
    content = DataObjectContent{};
    if (ParseDataObjectFile(data, size, &content) != QXR_OK) return true;
    // A file accepted on input shorter than its header is impossible, and so is one whose header
    // claims more item bytes than follow it.
    if (size < kDataObjectHeaderSize) return false;
    const std::uint8_t header[kDataObjectHeaderSize] = {data[0], data[1], data[2]};
    return DataObjectItemsLength(header) <= size - kDataObjectHeaderSize &&
           WithinLimits(content, size);
}
