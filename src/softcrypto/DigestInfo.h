// The DER DigestInfo that a hash is wrapped in before it is signed with PKCS#1 v1.5.
#pragma once

#include <cstdint>

#include "platform/StatusCode.h"
#include "softcrypto/AlgorithmId.h"

// The largest DigestInfo: SHA-512's 19-byte prefix and 64-byte digest.
inline constexpr std::uint32_t kMaxDigestInfoLength = 83;

// Writes the prefix of the hash algorithm followed by the hash; SM3 and the SSL3
// SHA-MD5 hash have no prefix and are copied unchanged. *outputLength holds the room of
// output and gets the length written (0 on failure). QXR_INVALID_PARAM for a null
// pointer, another algorithm or a hash of another length than the algorithm's digest;
// QXR_BUFFER_TOO_SMALL, with *outputLength set to the length needed, when output is short.
QXR BuildDigestInfo(STDALGID hashAlgId, const std::uint8_t* hash, std::uint32_t hashLength,
                    std::uint8_t* output, std::uint32_t* outputLength);
