// A session key wrapped in software under a caller's RSA public key: PKCS#1 v1.5 encryption
// padding, then the public-key operation.
#pragma once

#include <cstdint>

#include "platform/StatusCode.h"
#include "skf/SKF.h"

// The modulus length of a 1024- or 2048-bit blob, 0 for any other.
std::uint32_t RSAWrapLength(const RSAPUBLICKEYBLOB& publicKey);

// Writes RSAWrapLength(*publicKey) bytes to out. QXR_INVALID_PARAM for a blob of another
// length.
QXR RSAWrapKey(const RSAPUBLICKEYBLOB* publicKey, const std::uint8_t* key, std::uint32_t keyLength,
               std::uint8_t* out);
