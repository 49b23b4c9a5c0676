/*
 * Holds a heap attribute array exported from an attribute map and frees it on re-export or
 * destruction. Also copies a caller's template into a map while skipping one attribute type.
 */
#include "token/session/SessionKeyTemplate.h"

CExportedTemplate::~CExportedTemplate() {
    if (m_pAttributes) FreeAttributeArray(m_pAttributes, m_ulCount);
}

CK_RV CExportedTemplate::Export(const CAttributeMap& map) {
    // Re-exporting into the same object frees the previous array first.
    if (m_pAttributes) FreeAttributeArray(m_pAttributes, m_ulCount);
    m_pAttributes = nullptr;
    m_ulCount = 0;
    const CK_ULONG count = map.GetCount();
    if (count == 0) return CKR_TEMPLATE_INCOMPLETE;
    CK_RV rv = AllocAttributeArray(&m_pAttributes, count);
    if (rv != CKR_OK) return rv;
    m_ulCount = count;
    CK_ULONG exported = count;
    // GetAll receives exported as an in/out count, while m_ulCount keeps the allocated count used
    // for freeing.
    return map.GetAll(m_pAttributes, &exported);
}

CK_RV InsertTemplateWithout(CAttributeMap* map, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                            CK_ATTRIBUTE_TYPE skipped) {
    // A null template is allowed only with a zero count, which inserts nothing.
    if (count && !attributes) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (attributes[i].type == skipped) continue;
        const CK_RV rv = map->Insert(&attributes[i], 1);
        if (rv != CKR_OK) return rv;
    }
    return CKR_OK;
}
