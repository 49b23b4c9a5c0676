// A heap buffer for data that may be secret (plaintext, keys): taken from the secure pool
// (out of core dumps) without throwing and wiped when freed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/SecurePool.h"

class CWipedBuffer {
public:
    CWipedBuffer() = default;
    ~CWipedBuffer() { Free(); }
    CWipedBuffer(const CWipedBuffer&) = delete;
    CWipedBuffer& operator=(const CWipedBuffer&) = delete;

    // A buffer of size bytes in place of the present one; false when none could be had.
    bool Allocate(std::size_t size) {
        Free();
        m_pBytes = static_cast<std::uint8_t*>(SecurePoolAllocate(size));
        m_nSize = m_pBytes ? size : 0;
        return m_pBytes != nullptr;
    }
    void Free() {
        SecurePoolFree(m_pBytes, m_nSize);
        m_pBytes = nullptr;
        m_nSize = 0;
    }

    std::uint8_t* Data() { return m_pBytes; }
    const std::uint8_t* Data() const { return m_pBytes; }
    std::size_t Size() const { return m_nSize; }
    bool Empty() const { return !m_pBytes; }

private:
    std::uint8_t* m_pBytes = nullptr;
    std::size_t m_nSize = 0;
};
