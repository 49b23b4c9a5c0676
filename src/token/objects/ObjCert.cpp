/*
 * Holds what all certificate objects share: which operations may touch them, reading the class and
 * certificate type from a template, checking a certificate value, reading back the type, trusted
 * flag and category, and matching the first two.
 */
#include "token/objects/ObjCert.h"

#include "device/DerItem.h"
#include "token/objects/AttributeMap.h"
#include "token/objects/AttributeValue.h"
#include "token/objects/TemplateBytes.h"

CK_RV CObjCert::IsValidateAttribute(ObjectAttrOperation code, const CK_ATTRIBUTE* attributes,
                                    CK_ULONG count) const {
    // Only set, create and copy pass; generate and modify answer CKR_ARGUMENTS_BAD before any
    // attribute is looked at.
    if (code != SAFE_OBJ_ATTR_SET && code != SAFE_OBJ_ATTR_CREATE && code != SAFE_OBJ_ATTR_COPY)
        return CKR_ARGUMENTS_BAD;
    return CStorage::IsValidateAttribute(code, attributes, count);
}

// A snapshot of the current values that _ReadCertValues reads over; the object changes only when
// _ApplyCertValues is called.
CObjCert::CertValues CObjCert::_CertValues() const { return {_StorageValues(), m_ulCertType}; }

CK_RV CObjCert::_ReadCertValues(const CAttributeMap& map, CertValues* values) const {
    CK_RV rv = _ReadStorageValues(map, &values->storage);
    if (rv == CKR_OK)
        rv = map.GetValue(CKA_CERTIFICATE_TYPE, &values->ulCertType, sizeof(values->ulCertType));
    // A value of the wrong size, reported as CKR_BUFFER_TOO_SMALL by the map, is treated as an
    // invalid value.
    if (rv == CKR_BUFFER_TOO_SMALL) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (rv != CKR_OK) return rv;
    if (values->storage.ulClass == QXK310::kNoObjectClass ||
        values->ulCertType == CK_UNAVAILABLE_INFORMATION)
        return CKR_TEMPLATE_INCOMPLETE;
    return CKR_OK;
}

void CObjCert::_ApplyCertValues(const CertValues& values) {
    _ApplyStorageValues(values.storage);
    m_ulCertType = values.ulCertType;
}

CK_RV CObjCert::_ReadCertificateValue(const CK_ATTRIBUTE& attribute,
                                      std::vector<std::uint8_t>* value) {
    std::vector<std::uint8_t> bytes;
    const CK_RV rv = ReadTemplateBytes(attribute, kMaxCertificateLength, &bytes);
    if (rv != CKR_OK) return rv;
    DerItem item;
    // Only the first item's header is checked against the bytes: any bytes after that item are
    // kept, and its content is not parsed.
    if (!ReadDerItem(bytes.data(), bytes.size(), &item)) return CKR_ATTRIBUTE_VALUE_INVALID;
    *value = std::move(bytes);
    return CKR_OK;
}

CK_RV CObjCert::_ValidateAttribute(ObjectAttrOperation code, const CK_ATTRIBUTE& attribute) const {
    const bool creating = code == SAFE_OBJ_ATTR_CREATE;
    // CKA_CERTIFICATE_TYPE and CKA_TRUSTED are fixed once the object is created; the other
    // certificate attributes below are free at creation and follow CStorage's rules otherwise.
    switch (attribute.type) {
        case CKA_CERTIFICATE_TYPE:
        case CKA_TRUSTED:
            return creating ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
        case CKA_CERTIFICATE_CATEGORY:
        case CKA_JAVA_MIDP_SECURITY_DOMAIN:
        case CKA_URL:
        case CKA_HASH_OF_SUBJECT_PUBLIC_KEY:
        case CKA_HASH_OF_ISSUER_PUBLIC_KEY:
        case CKA_CHECK_VALUE:
        case CKA_START_DATE:
        case CKA_END_DATE:
            if (creating) return CKR_OK;
            return CStorage::_ValidateAttribute(code, attribute);
        default:
            return CStorage::_ValidateAttribute(code, attribute);
    }
}

CK_RV CObjCert::_GetAttribute(CK_ATTRIBUTE& attribute) const {
    switch (attribute.type) {
        case CKA_CERTIFICATE_TYPE:
            return ReadBackULong(attribute, m_ulCertType);
        case CKA_TRUSTED:
            return ReadBackByte(attribute, m_bTrusted);
        case CKA_CERTIFICATE_CATEGORY:
            return ReadBackULong(attribute, m_ulCategory);
        case CKA_CHECK_VALUE:
        case CKA_START_DATE:
        case CKA_END_DATE:
            // Kept by no certificate: read back empty, whatever buffer the caller gave.
            attribute.pValue = nullptr;
            attribute.ulValueLen = 0;
            return CKR_OK;
        default:
            return CStorage::_GetAttribute(attribute);
    }
}

bool CObjCert::_MatchAttribute(const CK_ATTRIBUTE& attribute) const {
    CK_ULONG certType = 0;
    std::uint8_t trusted = 0;
    switch (attribute.type) {
        case CKA_CERTIFICATE_TYPE:
            // A template value that is not a readable CK_ULONG matches nothing.
            return ReadTemplateULong(attribute, &certType) && certType == m_ulCertType;
        case CKA_TRUSTED:
            // The two are compared as flags, so a template byte 0x01 matches a stored 0xFF because
            // both are true.
            return ReadTemplateByte(attribute, &trusted) && (trusted != 0) == (m_bTrusted != 0);
        // CKA_CERTIFICATE_CATEGORY is not matched here and falls through to
        // CStorage::_MatchAttribute.
        default:
            return CStorage::_MatchAttribute(attribute);
    }
}
