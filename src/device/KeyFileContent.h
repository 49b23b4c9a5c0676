// The card's public key files: two items ('n' 'e' or 'x' 'y') of a 1-byte length (0 meaning
// 256), their content's length told by the second byte; callers get the items with a
// 2-byte length (StdKeyTLV).
#pragma once

#include <cstdint>

#include "platform/StatusCode.h"

// The length an item's length byte gives.
inline std::uint32_t ItemLength(std::uint8_t lengthByte) { return lengthByte ? lengthByte : 256; }

// The length of a public key file's content, from its second byte; 0 for another byte.
std::uint32_t KeyFileContentLength(std::uint8_t sizeByte);

// Rewrites the two items of a public key file with 2-byte lengths into out, whose room is
// *outLength: content length + 2 bytes. QXR_KEY_INVALID when the items do not fill the
// content as its size byte says; QXR_BUFFER_TOO_SMALL, with the length needed, when they do
// not fit the room.
QXR ConvertKeyFile(const std::uint8_t* file, std::uint32_t fileLength, std::uint8_t* out,
                   std::uint32_t* outLength);
