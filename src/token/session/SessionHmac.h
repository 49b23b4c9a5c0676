// The MACs of a session's sign and verify operations: HMAC as RFC 2104 defines it, computed
// in software from the value of the secret key.
#pragma once

#include <cstdint>

#include "platform/StatusCode.h"
#include "softcrypto/AlgorithmId.h"

class IKey;

// The block length of every hash the HMAC mechanisms use.
inline constexpr std::uint32_t kHmacBlockLength = 64;
// The longest key value a session reads for a MAC or a key digest.
inline constexpr std::uint32_t kSessionKeyValueSize = 512;

// The HMAC of data under key with hashAlgId: mac receives the hash's digest length. The key's
// value is exported (kind 0) into a buffer that wipes itself; a key longer than the block is
// first replaced by its hash.
QXR ComputeKeyHmac(IKey* key, STDALGID hashAlgId, const std::uint8_t* data, std::uint32_t length,
                   std::uint8_t* mac);
