// What signing and verifying share: the modulus of the RSA key, the DigestInfo of the
// finished hash, and the MAC of a context.
#pragma once

#include <cstdint>

#include "platform/StatusCode.h"
#include "softcrypto/DigestInfo.h"
#include "token/session/Session.h"

// The modulus length of an RSA-1024 or RSA-2048 key; false for any other key.
bool RsaModulusLength(IKey* key, std::uint32_t* length);

// Finishes the context's hash and wraps the value in its DigestInfo; info holds
// kMaxDigestInfoLength bytes.
QXR FinishedDigestInfo(const SessionOperationContext& context, std::uint8_t* info,
                       std::uint32_t* length);

// The longest hash value, and so the longest MAC.
inline constexpr std::uint32_t kMaxMacLength = 64;

// The context's MAC length: the hash's, or the one its general-length parameter gives.
std::uint32_t ContextMacLength(const SessionOperationContext& context);
// The whole HMAC of data under the context's key into mac, which holds kMaxMacLength bytes;
// the MAC is its first ContextMacLength bytes.
QXR ComputeContextMac(const SessionOperationContext& context, const CK_BYTE* data, CK_ULONG length,
                      std::uint8_t* mac);
