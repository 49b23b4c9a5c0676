// Appends the bytes of one command APDU to a caller's buffer without ever passing its
// end; an overflow is remembered and reported once the command is finished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/StatusCode.h"

class CApduWriter {
public:
    CApduWriter(std::uint8_t* buffer, std::uint32_t capacity)
        : m_pBuffer(buffer), m_dwCapacity(buffer ? capacity : 0) {}

    CApduWriter& Byte(std::uint8_t value) { return Bytes(&value, 1); }

    // Big-endian, as file ids, sizes and key ids travel.
    CApduWriter& Word(std::uint16_t value) {
        const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value >> 8),
                                       static_cast<std::uint8_t>(value)};
        return Bytes(bytes, sizeof(bytes));
    }

    CApduWriter& Bytes(const void* data, std::size_t length) {
        if (m_bOverflow || length > m_dwCapacity - m_dwLength) {
            m_bOverflow = true;
        } else if (length) {
            std::memcpy(m_pBuffer + m_dwLength, data, length);
            m_dwLength += static_cast<std::uint32_t>(length);
        }
        return *this;
    }

    // Writes the command length; QXR_INVALID_PARAM when the buffer was too small.
    QXR Finish(std::uint32_t* length) const {
        if (m_bOverflow) return QXR_INVALID_PARAM;
        *length = m_dwLength;
        return QXR_OK;
    }

private:
    std::uint8_t* m_pBuffer;
    std::uint32_t m_dwCapacity;
    std::uint32_t m_dwLength = 0;
    bool m_bOverflow = false;
};
