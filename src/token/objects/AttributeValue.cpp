/*
 * Moves single attribute values between stored bytes and callers' records, checking for null
 * pointers and lengths before every copy or read.
 */
#include "token/objects/AttributeValue.h"

#include <cstring>

CK_RV ReadBackAttribute(CK_ATTRIBUTE& attribute, const void* value, CK_ULONG length) {
    if (!attribute.pValue) {
        attribute.ulValueLen = length;
        return CKR_OK;
    }
    if (attribute.ulValueLen < length) {
        attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_BUFFER_TOO_SMALL;
    }
    // A zero-length value skips the copy, so value may then be null.
    if (length) std::memcpy(attribute.pValue, value, length);
    attribute.ulValueLen = length;
    return CKR_OK;
}

CK_RV ReadBackULong(CK_ATTRIBUTE& attribute, CK_ULONG value) {
    return ReadBackAttribute(attribute, &value, sizeof(value));
}

CK_RV ReadBackByte(CK_ATTRIBUTE& attribute, std::uint8_t value) {
    return ReadBackAttribute(attribute, &value, sizeof(value));
}

bool ReadTemplateULong(const CK_ATTRIBUTE& attribute, CK_ULONG* value) {
    if (!attribute.pValue || attribute.ulValueLen == 0 || attribute.ulValueLen > sizeof(CK_ULONG))
        return false;
    // The bytes past ulValueLen stay zero in the widened result.
    CK_ULONG widened = 0;
    std::memcpy(&widened, attribute.pValue, attribute.ulValueLen);
    *value = widened;
    return true;
}

bool ReadTemplateByte(const CK_ATTRIBUTE& attribute, std::uint8_t* value) {
    if (!attribute.pValue || attribute.ulValueLen == 0) return false;
    *value = *static_cast<const std::uint8_t*>(attribute.pValue);
    return true;
}

bool TemplateEquals(const CK_ATTRIBUTE& attribute, const void* stored, CK_ULONG length) {
    if (attribute.ulValueLen != length) return false;
    // Two empty values are equal even when the record's pValue is null. Otherwise a null pValue
    // never matches.
    if (length == 0) return true;
    return attribute.pValue && std::memcmp(attribute.pValue, stored, length) == 0;
}
