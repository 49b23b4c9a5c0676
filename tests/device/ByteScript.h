// Arbitrary bytes read as a script of values, one after another: what a fake port answers
// in turn. Once the bytes are used up every value is zero.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

class CByteScript {
public:
    CByteScript(const std::uint8_t* data, std::size_t size) : m_pData(data), m_size(size) {}

    bool Done() const { return m_at >= m_size; }
    std::uint8_t Byte() { return m_at < m_size ? m_pData[m_at++] : 0; }
    // Big-endian, as the keys send their lengths.
    std::uint16_t Word() {
        const std::uint8_t high = Byte();
        return static_cast<std::uint16_t>(high << 8 | Byte());
    }
    // The next count bytes; fewer when the script ends first.
    std::vector<std::uint8_t> Bytes(std::size_t count) {
        const std::size_t taken = std::min(count, m_size - std::min(m_at, m_size));
        std::vector<std::uint8_t> bytes(m_pData + m_at, m_pData + m_at + taken);
        m_at += taken;
        return bytes;
    }

private:
    const std::uint8_t* m_pData;
    std::size_t m_size;
    std::size_t m_at = 0;
};
