// A fixed-size buffer for key material, PIN blocks and enciphered commands that carry
// them: zeroed at construction, kept in the secure pool (out of core dumps) and wiped when
// it goes out of scope. Should the pool have no room, the bytes live in the object itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/SecureMemory.h"
#include "platform/SecurePool.h"

template <std::size_t N>
class CSecretBytes {
public:
    CSecretBytes() {
        if (void* pooled = SecurePoolAllocate(N)) m_pBytes = static_cast<std::uint8_t*>(pooled);
    }
    ~CSecretBytes() {
        if (m_pBytes != m_inPlace)
            SecurePoolFree(m_pBytes, N);
        else
            SecureZeroMemory(m_inPlace, N);
    }
    CSecretBytes(const CSecretBytes&) = delete;
    CSecretBytes& operator=(const CSecretBytes&) = delete;

    std::uint8_t* Data() { return m_pBytes; }
    const std::uint8_t* Data() const { return m_pBytes; }
    static constexpr std::uint32_t Size() { return static_cast<std::uint32_t>(N); }
    std::uint8_t& operator[](std::size_t index) { return m_pBytes[index]; }
    std::uint8_t operator[](std::size_t index) const { return m_pBytes[index]; }

private:
    std::uint8_t m_inPlace[N] = {};
    std::uint8_t* m_pBytes = m_inPlace;
};
