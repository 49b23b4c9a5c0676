// What the session's cryptographic operations share: the caller's CK_ULONG lengths as the
// 32-bit lengths of keys and hashes, and the attributes read from a key object.
#pragma once

#include <cstdint>
#include <limits>

#include "platform/StatusCode.h"
#include "token/objects/QXPkcs11Vendor.h"

class IHash;
class IObject;

// A caller's room: more than a 32-bit length can say is capped, which loses nothing.
inline std::uint32_t RoomOf(CK_ULONG length) {
    constexpr CK_ULONG kMax = std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(length > kMax ? kMax : length);
}

// Input the keys take in one call: at most a 32-bit length.
inline bool IsKeyInputLength(CK_ULONG length) {
    return length <= std::numeric_limits<std::uint32_t>::max();
}

// Hashes input of any length, in pieces a 32-bit length holds; no input adds nothing.
QXR HashInput(IHash* hash, const CK_BYTE* data, CK_ULONG length);

// One attribute of a key object, read in the caller's layout (CK_BBOOL, CK_ULONG).
CK_RV ReadBoolAttribute(IObject* object, CK_ATTRIBUTE_TYPE type, CK_BBOOL* value);
CK_RV ReadUlongAttribute(IObject* object, CK_ATTRIBUTE_TYPE type, CK_ULONG* value);

// CKR_OK for a key object (public, private, secret or of a vendor class); a data object or
// a certificate is not a key: CKR_KEY_HANDLE_INVALID.
CK_RV CheckIsKeyObject(IObject* object);
