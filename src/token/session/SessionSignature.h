// What signing and verifying share: the modulus of the RSA key, the DigestInfo of the
// finished hash, and the MAC of a context.
#pragma once

#include <cstdint>

#include "platform/StatusCode.h"
#include "softcrypto/DigestInfo.h"
#include "token/session/Session.h"

// The modulus length of an RSA-1024 or RSA-2048 key; false for any other key.
bool RsaModulusLength(IKey* key, std::uint32_t* length);

inline constexpr std::uint32_t kMaxRsaModulusLength = 256;

// The data of an unhashed RSA key operation as the key takes them: CKM_RSA_PKCS data leave
// room for the PKCS#1 padding; CKM_RSA_X_509 data are one modulus long, shorter data with
// zeros in front (the number the raw operation reads), copied into block, which holds
// kMaxRsaModulusLength bytes. Longer data answer CKR_DATA_LEN_RANGE. Other keys and
// mechanisms take the data as they are.
CK_RV RsaKeyInput(const SessionOperationContext& context, const CK_BYTE* data, CK_ULONG length,
                  std::uint8_t* block, const CK_BYTE** input, std::uint32_t* inputLength);

// Finishes the context's hash and wraps the value in its DigestInfo; info holds
// kMaxDigestInfoLength bytes.
QXR FinishedDigestInfo(const SessionOperationContext& context, std::uint8_t* info,
                       std::uint32_t* length);

// The data go through the context's hash: a hash-and-sign mechanism or a MAC.
bool IsHashed(const SessionOperationContext& context);
// The operation takes its data in parts: hashed ones, and raw RSA up to one modulus.
bool IsMultiPart(const SessionOperationContext& context);

// The longest hash value, and so the longest MAC.
inline constexpr std::uint32_t kMaxMacLength = 64;

// The context's MAC length: the hash's, or the one its general-length parameter gives.
std::uint32_t ContextMacLength(const SessionOperationContext& context);
// A MAC's hash starts with the inner pad of the context's key; the data follow as they come.
QXR StartContextMac(const SessionOperationContext& context);
// The HMAC of the data hashed so far into mac, which holds kMaxMacLength bytes; the MAC is
// its first ContextMacLength bytes.
QXR FinishContextMac(const SessionOperationContext& context, std::uint8_t* mac);
