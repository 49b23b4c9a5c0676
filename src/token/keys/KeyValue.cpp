/*
 * Holds a plain byte value of 1 to kMaxKeyValueLength bytes: Import copies it in, Export hands it
 * out through PutOutput, and Duplicate copies it into a new key.
 */
#include "token/keys/KeyValue.h"

#include <cstring>
#include <new>

#include "token/token/OutputBuffer.h"

QXR CKeyValue::Duplicate(IKey** key) {
    if (!key) return QXR_INVALID_PARAM;
    *key = nullptr;
    auto* copy = new (std::nothrow) CKeyValue();
    if (!copy) return QXR_NO_MEMORY;
    // Only the m_dwLength bytes in use are copied, so a key with no value duplicates as empty.
    std::memcpy(copy->m_value.Data(), m_value.Data(), m_dwLength);
    copy->m_dwLength = m_dwLength;
    *key = copy;
    return QXR_OK;
}

QXR CKeyValue::Import(std::uint32_t, const std::uint8_t* blob, std::uint32_t length,
                      std::uint32_t) {
    if (!blob) return QXR_INVALID_PARAM;
    if (length == 0 || length > kMaxKeyValueLength) return QXR_KEY_SIZE_RANGE;
    std::memcpy(m_value.Data(), blob, length);
    m_dwLength = length;
    return QXR_OK;
}

QXR CKeyValue::Export(std::uint32_t, std::uint8_t* out, std::uint32_t* length) {
    // A key with no value refuses to export.
    if (m_dwLength == 0) return QXR_KEY_OPERATION_NOT_INITIALIZED;
    return PutOutput(m_value.Data(), m_dwLength, out, length);
}
