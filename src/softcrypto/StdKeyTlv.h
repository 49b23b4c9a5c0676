// The StdKeyTLV key form: items of a 1-byte tag, a 2-byte big-endian length and the value,
// one after the other and nothing after the last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct StdKeyTlvItem {
    std::uint8_t tag;
    std::uint16_t length;
    const std::uint8_t* value;  // points into the blob
};

// Splits the blob into its items; false when an item runs past the end.
bool ParseStdKeyTlv(const std::uint8_t* blob, std::size_t length,
                    std::vector<StdKeyTlvItem>& items);
