/*
 * Copies a template record's value into a byte vector under a length cap, and finds the first
 * record of a given type.
 */
#include "token/objects/TemplateBytes.h"

#include <new>

CK_RV ReadTemplateBytes(const CK_ATTRIBUTE& attribute, std::size_t limit,
                        std::vector<std::uint8_t>* bytes) {
    // A null pValue counts as empty whatever ulValueLen says, so the copy never reads through
    // null.
    const CK_ULONG length = attribute.pValue ? attribute.ulValueLen : 0;
    if (length > limit) return CKR_ATTRIBUTE_VALUE_INVALID;
    const auto* value = static_cast<const std::uint8_t*>(attribute.pValue);
    try {
        bytes->assign(value, value + length);
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    return CKR_OK;
}

const CK_ATTRIBUTE* FindTemplateAttribute(const CK_ATTRIBUTE* attributes, CK_ULONG count,
                                          CK_ATTRIBUTE_TYPE type) {
    // The scan stops at the first match, so later records of the same type are never returned.
    for (CK_ULONG i = 0; i < count; ++i)
        if (attributes[i].type == type) return &attributes[i];
    return nullptr;
}
