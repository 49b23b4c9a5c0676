// A heap buffer for data that may be secret (plaintext, keys): allocated without throwing
// and wiped when freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "platform/SecureMemory.h"

class CWipedBuffer {
public:
    CWipedBuffer() = default;
    ~CWipedBuffer() { Free(); }
    CWipedBuffer(const CWipedBuffer&) = delete;
    CWipedBuffer& operator=(const CWipedBuffer&) = delete;

    // A buffer of size bytes in place of the present one; false when none could be had.
    bool Allocate(std::size_t size) {
        Free();
        m_pBytes.reset(new (std::nothrow) std::uint8_t[size]());
        m_nSize = m_pBytes ? size : 0;
        return m_pBytes != nullptr;
    }
    void Free() {
        if (m_pBytes) SecureZeroMemory(m_pBytes.get(), m_nSize);
        m_pBytes.reset();
        m_nSize = 0;
    }

    std::uint8_t* Data() { return m_pBytes.get(); }
    const std::uint8_t* Data() const { return m_pBytes.get(); }
    std::size_t Size() const { return m_nSize; }
    bool Empty() const { return !m_pBytes; }

private:
    std::unique_ptr<std::uint8_t[]> m_pBytes;
    std::size_t m_nSize = 0;
};
