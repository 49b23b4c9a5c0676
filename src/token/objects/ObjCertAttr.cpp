/*
 * Keeps an attribute certificate's items in memory. SetAttrValue reads a template into copies of
 * the current fields and assigns them only after every read has passed, so a failing template
 * leaves the object unchanged. Owner and value are taken only at creation and only for a session
 * object; issuer, serial and attribute types may change on any allowed operation.
 */
#include "token/objects/ObjCertAttr.h"

#include <new>
#include <utility>

#include "platform/Log.h"
#include "token/objects/AttributeMap.h"
#include "token/objects/AttributeValue.h"
#include "token/objects/TemplateBytes.h"

namespace {

CK_RV ReadItem(const CK_ATTRIBUTE* attributes, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
               std::vector<std::uint8_t>* item) {
    // An attribute the template leaves out answers CKR_OK and leaves *item as it was, so the
    // copied current value stays.
    const CK_ATTRIBUTE* attribute = FindTemplateAttribute(attributes, count, type);
    return attribute ? ReadTemplateBytes(*attribute, kMaxAttrCertItemLength, item) : CKR_OK;
}

CK_RV ReadBackBytes(CK_ATTRIBUTE& attribute, const std::vector<std::uint8_t>& bytes) {
    return ReadBackAttribute(attribute, bytes.data(), bytes.size());
}

bool MatchBytes(const CK_ATTRIBUTE& attribute, const std::vector<std::uint8_t>& bytes) {
    return TemplateEquals(attribute, bytes.data(), bytes.size());
}

}  // namespace

CK_RV CObjCertAttr::GetObjectSize(CK_ULONG* size) const {
    if (!size) return CKR_ARGUMENTS_BAD;
    *size = m_value ? m_value->size() : 0;
    return CKR_OK;
}

CK_RV CObjCertAttr::Clone(QXK310::CObject** clone) const {
    if (!clone) return CKR_ARGUMENTS_BAD;
    try {
        *clone = new CObjCertAttr(*this);
    } catch (const std::bad_alloc&) {
        *clone = nullptr;
        return CKR_HOST_MEMORY;
    }
    return CKR_OK;
}

CK_RV CObjCertAttr::IsValidateAttribute(ObjectAttrOperation code, const CK_ATTRIBUTE* attributes,
                                        CK_ULONG count) const {
    // This is checked before any attribute, so a non-modifiable certificate refuses every set,
    // even one that would change nothing.
    if (code == SAFE_OBJ_ATTR_SET && !m_bModifiable) return CKR_ATTRIBUTE_READ_ONLY;
    return CObjCert::IsValidateAttribute(code, attributes, count);
}

CK_RV CObjCertAttr::SetAttrValue(ObjectAttrOperation code, const CK_ATTRIBUTE* attributes,
                                 CK_ULONG count, ContainerKeyBlock* /*keyBlock*/) {
    if (!attributes || !count) return CKR_ARGUMENTS_BAD;
    CAttributeMap map;
    // Its result is checked only after the copies below, so a bad_alloc there is returned ahead of
    // it.
    CK_RV rv = map.Insert(attributes, count);
    CertValues values = _CertValues();
    // These are working copies of the current items; ReadItem writes over them only for attributes
    // the template names.
    Bytes acIssuer, serial, attrTypes, owner;
    std::optional<Bytes> value;
    try {
        acIssuer = m_acIssuer;
        serial = m_serial;
        attrTypes = m_attrTypes;
        owner = m_owner;
        value = m_value;
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    if (rv == CKR_OK) rv = _ReadCertValues(map, &values);
    if (rv == CKR_OK) rv = ReadItem(attributes, count, CKA_AC_ISSUER, &acIssuer);
    if (rv == CKR_OK) rv = ReadItem(attributes, count, CKA_SERIAL_NUMBER, &serial);
    if (rv == CKR_OK) rv = ReadItem(attributes, count, CKA_ATTR_TYPES, &attrTypes);
    if (rv != CKR_OK) {
        QXLOG_ERR("CObjCertAttr::SetAttrValue-1 failed. rv = 0x%08lx", rv);
        return rv;
    }
    // CKA_OWNER and CKA_VALUE are read only here; on other operations this method ignores them and
    // _ValidateAttribute refuses them.
    if (code == SAFE_OBJ_ATTR_CREATE) {
        const CK_ATTRIBUTE* ownerAttribute = FindTemplateAttribute(attributes, count, CKA_OWNER);
        const CK_ATTRIBUTE* valueAttribute = FindTemplateAttribute(attributes, count, CKA_VALUE);
        // Example: a token object with only CKA_VALUE gets CKR_TEMPLATE_INCOMPLETE, and one with
        // both owner and value gets CKR_ATTRIBUTE_VALUE_INVALID; neither is ever stored.
        if (values.storage.bToken) {
            // No card file takes an attribute certificate.
            rv = ownerAttribute && valueAttribute ? CKR_ATTRIBUTE_VALUE_INVALID
                                                  : CKR_TEMPLATE_INCOMPLETE;
        } else {
            if (ownerAttribute)
                rv = ReadTemplateBytes(*ownerAttribute, kMaxAttrCertItemLength, &owner);
            Bytes certificate;
            // The value goes through a separate buffer, so it replaces the copy only after it has
            // passed _ReadCertificateValue's checks.
            if (rv == CKR_OK && valueAttribute) {
                rv = _ReadCertificateValue(*valueAttribute, &certificate);
                if (rv == CKR_OK) value = std::move(certificate);
            }
        }
        if (rv != CKR_OK) {
            QXLOG_ERR("CObjCertAttr::SetAttrValue-2 failed. rv = 0x%08lx", rv);
            return rv;
        }
    }
    // Reached only when every read has succeeded; all the fields are then replaced together.
    _ApplyCertValues(values);
    m_acIssuer = std::move(acIssuer);
    m_serial = std::move(serial);
    m_attrTypes = std::move(attrTypes);
    m_owner = std::move(owner);
    m_value = std::move(value);
    QXLOG_DBG("CObjCertAttr::SetAttrValue OK.");
    return CKR_OK;
}

CK_RV CObjCertAttr::_ValidateAttribute(ObjectAttrOperation code,
                                       const CK_ATTRIBUTE& attribute) const {
    switch (attribute.type) {
        case CKA_VALUE:
        case CKA_OWNER:
            // Owner and value are fixed after creation; the three items below may be named in any
            // operation that IsValidateAttribute lets through.
            return code == SAFE_OBJ_ATTR_CREATE ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
        case CKA_SERIAL_NUMBER:
        case CKA_AC_ISSUER:
        case CKA_ATTR_TYPES:
            return CKR_OK;
        default:
            return CObjCert::_ValidateAttribute(code, attribute);
    }
}

CK_RV CObjCertAttr::_GetAttribute(CK_ATTRIBUTE& attribute) const {
    switch (attribute.type) {
        case CKA_VALUE:
            // Without a value, CKA_VALUE reads back as empty.
            return m_value ? ReadBackBytes(attribute, *m_value)
                           : ReadBackAttribute(attribute, nullptr, 0);
        case CKA_SERIAL_NUMBER:
            return ReadBackBytes(attribute, m_serial);
        case CKA_AC_ISSUER:
            return ReadBackBytes(attribute, m_acIssuer);
        case CKA_OWNER:
            return ReadBackBytes(attribute, m_owner);
        case CKA_ATTR_TYPES:
            return ReadBackBytes(attribute, m_attrTypes);
        default:
            return CObjCert::_GetAttribute(attribute);
    }
}

bool CObjCertAttr::_MatchAttribute(const CK_ATTRIBUTE& attribute) const {
    switch (attribute.type) {
        case CKA_VALUE:
            // Without a value nothing matches CKA_VALUE, not even an empty template value.
            return m_value && MatchBytes(attribute, *m_value);
        case CKA_SERIAL_NUMBER:
            return MatchBytes(attribute, m_serial);
        case CKA_AC_ISSUER:
            return MatchBytes(attribute, m_acIssuer);
        case CKA_OWNER:
            return MatchBytes(attribute, m_owner);
        case CKA_ATTR_TYPES:
            return MatchBytes(attribute, m_attrTypes);
        default:
            return CObjCert::_MatchAttribute(attribute);
    }
}
