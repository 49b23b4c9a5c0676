// The check of a caller's input template before anything of it is kept.
#pragma once

#include "pkcs11/Pkcs11Types.h"

// The longest attribute value a caller may hand in: far beyond any card file.
inline constexpr CK_ULONG kMaxInputValueLength = CK_ULONG{1} << 20;

// CKR_ARGUMENTS_BAD for a null template with a count; CKR_ATTRIBUTE_VALUE_INVALID for a
// value that is not there for its length, longer than kMaxInputValueLength, or not the size
// of its type (CK_ULONG or CK_BBOOL); else CKR_OK. An empty value (no pointer, no length)
// is left to the callee, as is an empty template.
CK_RV CheckInputTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count);
