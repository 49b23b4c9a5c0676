// SM2 public keys of the SKF interface in the form the key takes them.
#pragma once

#include <cstdint>

#include "device/EccBlob.h"
#include "platform/StatusCode.h"

// 'x' 0x20 X 'y' 0x20 Y with the two 32-byte coordinates of a 256-bit key.
inline constexpr std::uint32_t kSM2PublicKeyTLVSize = 2 * (2 + kSM2CoordinateSize);

// Writes the 68-byte TLV of a 256-bit key; QXR_INVALID_PARAM for another bit length, a
// null argument or an out length other than 68, and out is left alone.
QXR ConvertSKFPubKeyToTLVPubKey(const ECCPUBLICKEYBLOB* publicKey, std::uint8_t* out,
                                std::uint32_t outLength);
