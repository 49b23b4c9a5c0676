// The DER subject name a key object keeps of its certificate.
#pragma once

#include <array>
#include <cstdint>

#include "token/objects/QXPkcs11Vendor.h"

class CAttributeMap;

inline constexpr CK_ULONG kKeySubjectSize = 128;

struct KeySubject {
    std::array<std::uint8_t, kKeySubjectSize> bytes{};
    CK_ULONG length = 0;
};

// CKA_SUBJECT of a template, when it names one; a subject over kKeySubjectSize bytes is
// CKR_ATTRIBUTE_VALUE_INVALID.
CK_RV ReadKeySubject(const CAttributeMap& map, KeySubject* subject);
