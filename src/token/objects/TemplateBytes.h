// Byte strings taken from a caller's template record without trusting more than its length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "token/objects/QXPkcs11Vendor.h"

// The value of the record (empty for a null pValue); CKR_ATTRIBUTE_VALUE_INVALID when it is
// longer than limit, CKR_HOST_MEMORY when it cannot be copied. bytes is left alone then.
CK_RV ReadTemplateBytes(const CK_ATTRIBUTE& attribute, std::size_t limit,
                        std::vector<std::uint8_t>* bytes);

// The first record of that type, or null.
const CK_ATTRIBUTE* FindTemplateAttribute(const CK_ATTRIBUTE* attributes, CK_ULONG count,
                                          CK_ATTRIBUTE_TYPE type);
