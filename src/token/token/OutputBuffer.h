// How the token model hands a value to a caller's buffer.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/StatusCode.h"

// A null out answers the size in *length; a shorter buffer answers QXR_BUFFER_TOO_SMALL
// with the size; otherwise the value is copied and *length set to its size. A null length
// is QXR_INVALID_PARAM.
inline QXR PutOutput(const void* value, std::uint32_t size, std::uint8_t* out,
                     std::uint32_t* length) {
    if (!length) return QXR_INVALID_PARAM;
    if (out && *length < size) {
        *length = size;
        return QXR_BUFFER_TOO_SMALL;
    }
    if (out) std::memcpy(out, value, size);
    *length = size;
    return QXR_OK;
}
