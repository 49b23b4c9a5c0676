// Big-endian numbers in command data and answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Appends the low `bytes` bytes of value, most significant first.
inline void AppendBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The 2-byte big-endian number at offset; the caller has checked the length.
inline std::uint16_t ReadBigEndian16(std::span<const std::uint8_t> data, std::size_t offset) {
    return static_cast<std::uint16_t>(data[offset] << 8 | data[offset + 1]);
}
