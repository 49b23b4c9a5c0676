// What the session's key operations do with templates: the caller's template read into an
// attribute map, and the map handed to the objects as a template of its own.
#pragma once

#include <cstdint>

#include "token/objects/AttributeMap.h"
#include "token/objects/TemplateBytes.h"

// The map's records as a template: heap copies, wiped and freed with this object.
class CExportedTemplate {
public:
    CExportedTemplate() = default;
    ~CExportedTemplate();
    CExportedTemplate(const CExportedTemplate&) = delete;
    CExportedTemplate& operator=(const CExportedTemplate&) = delete;

    // An empty map gives CKR_TEMPLATE_INCOMPLETE.
    CK_RV Export(const CAttributeMap& map);
    const CK_ATTRIBUTE* Data() const { return m_pAttributes; }
    CK_ULONG Count() const { return m_ulCount; }

private:
    CK_ATTRIBUTE* m_pAttributes = nullptr;
    CK_ULONG m_ulCount = 0;
};

inline bool HasAttribute(const CAttributeMap& map, CK_ATTRIBUTE_TYPE type) {
    return map.Get(type, nullptr) == CKR_OK;
}

// The caller's template into the map, all but the records of the skipped type, under the
// map's Insert rules.
CK_RV InsertTemplateWithout(CAttributeMap* map, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                            CK_ATTRIBUTE_TYPE skipped);
