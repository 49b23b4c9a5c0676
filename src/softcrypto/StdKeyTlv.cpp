/*
 * Walks the blob item by item and records each item's tag, length and a pointer to its value
 * inside the blob.
 */
#include "softcrypto/StdKeyTlv.h"

bool ParseStdKeyTlv(const std::uint8_t* blob, std::size_t length,
                    std::vector<StdKeyTlvItem>& items) {
    items.clear();
    std::size_t offset = 0;
    while (offset < length) {
        if (length - offset < 3) return false;
        const std::uint8_t* head = blob + offset;
        const auto valueLength = static_cast<std::uint16_t>(head[1] << 8 | head[2]);
        // Written as a subtraction so it cannot overflow: with 10 bytes left and a length of 8,
        // only 7 value bytes remain, so parsing fails. On false, items keeps the items read before
        // the bad one.
        if (length - offset - 3 < valueLength) return false;
        items.push_back({head[0], valueLength, head + 3});
        offset += 3 + std::size_t{valueLength};
    }
    return true;
}
