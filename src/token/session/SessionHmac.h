// The MACs of a session's sign and verify operations: HMAC as RFC 2104 defines it, the
// message hashed as it comes between the two pads of the secret key's value.
#pragma once

#include <cstdint>

#include "device/SecretBytes.h"
#include "platform/StatusCode.h"
#include "softcrypto/AlgorithmId.h"

class IKey;

// The block length of every hash the HMAC mechanisms use.
inline constexpr std::uint32_t kHmacBlockLength = 64;
// The longest key value a session reads for a MAC or a key digest.
inline constexpr std::uint32_t kSessionKeyValueSize = 512;

// The pads HMAC puts over the key's block: the inner one before the message, the outer one
// before the inner digest.
inline constexpr std::uint8_t kHmacInnerPad = 0x36;
inline constexpr std::uint8_t kHmacOuterPad = 0x5C;

// The key's block for an HMAC with hashAlgId, XORed with pad. The key's value is exported
// (kind 0) into a buffer that wipes itself; a key longer than the block is first replaced by
// its hash.
QXR HmacPaddedKey(IKey* key, STDALGID hashAlgId, std::uint8_t pad,
                  CSecretBytes<kHmacBlockLength>* padded);
// The HMAC from the digest of the inner pad and the message: mac receives the hash's digest
// length.
QXR FinishKeyHmac(IKey* key, STDALGID hashAlgId, const std::uint8_t* inner, std::uint8_t* mac);
