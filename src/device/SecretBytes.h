// A fixed-size buffer for key material, PIN blocks and enciphered commands that carry
// them: zeroed at construction, wiped when it goes out of scope.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/SecureMemory.h"

template <std::size_t N>
class CSecretBytes {
public:
    CSecretBytes() = default;
    ~CSecretBytes() { SecureZeroMemory(m_bytes, N); }
    CSecretBytes(const CSecretBytes&) = delete;
    CSecretBytes& operator=(const CSecretBytes&) = delete;

    std::uint8_t* Data() { return m_bytes; }
    const std::uint8_t* Data() const { return m_bytes; }
    static constexpr std::uint32_t Size() { return static_cast<std::uint32_t>(N); }
    std::uint8_t& operator[](std::size_t index) { return m_bytes[index]; }
    std::uint8_t operator[](std::size_t index) const { return m_bytes[index]; }

private:
    std::uint8_t m_bytes[N] = {};
};
