// Byte-array helpers: reversal, hexadecimal text in both directions, 32-bit word swap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/StatusCode.h"

// Reverses the first length bytes of buffer in place; returns buffer.
std::uint8_t* ReverseBytes(std::uint8_t* buffer, std::size_t length);

// destination[i] = source[length - 1 - i]; the buffers must not overlap. Returns destination.
std::uint8_t* ReverseCopyBytes(const std::uint8_t* source, std::size_t length,
                               std::uint8_t* destination);

// Converts NUL-terminated hexadecimal text of even length into bytes, high nibble first.
// Refuses (QXR_INVALID_PARAM) odd-length text and non-hex characters, and answers
// QXR_BUFFER_TOO_SMALL when out cannot hold the result; *written gets the byte count.
QXR HexStringToBytes(const char* text, std::uint8_t* out, std::size_t capacity,
                     std::size_t* written);

// Writes 2 * length upper-case hex characters and a NUL; out holds 2 * length + 1 bytes.
char* BytesToHexString(const std::uint8_t* data, std::size_t length, char* out);

// Reverses the byte order of each of count consecutive 32-bit words in place.
void SwapDwordBytes(void* data, std::size_t count);
