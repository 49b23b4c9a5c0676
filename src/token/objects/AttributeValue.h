// One attribute at a time: a stored value read back into a caller's record, and a value
// read from a caller's record without going through a null pointer or past its length.
#pragma once

#include <cstdint>

#include "token/objects/QXPkcs11Vendor.h"

// A null pValue asks for the length; a buffer shorter than the value gets the length
// CK_UNAVAILABLE_INFORMATION and CKR_BUFFER_TOO_SMALL; otherwise the value is copied.
CK_RV ReadBackAttribute(CK_ATTRIBUTE& attribute, const void* value, CK_ULONG length);
CK_RV ReadBackULong(CK_ATTRIBUTE& attribute, CK_ULONG value);
CK_RV ReadBackByte(CK_ATTRIBUTE& attribute, std::uint8_t value);

// An integer of 1 to sizeof(CK_ULONG) bytes, widened; false for anything else.
bool ReadTemplateULong(const CK_ATTRIBUTE& attribute, CK_ULONG* value);
// The first byte of a value of at least one byte; false for an empty value.
bool ReadTemplateByte(const CK_ATTRIBUTE& attribute, std::uint8_t* value);
// True when the template value has exactly the stored length and bytes.
bool TemplateEquals(const CK_ATTRIBUTE& attribute, const void* stored, CK_ULONG length);
