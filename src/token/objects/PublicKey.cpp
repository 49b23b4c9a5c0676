/*
 * Carries the attributes every public key shares, its subject and its encrypt, verify,
 * verify-recover and wrap uses, on top of CObjKey's key attributes. A snapshot of them can be
 * taken, overlaid with a template and applied back. The attribute check, read and search match
 * each handle these types here and pass the rest to CObjKey. CKA_TRUSTED is read and matched here
 * but is refused in any template.
 */
#include "token/objects/PublicKey.h"

#include "token/objects/AttributeMap.h"
#include "token/objects/AttributeValue.h"

CPublicKey::PublicValues CPublicKey::_PublicValues() const {
    // The order follows the fields of PublicValues, which this list initialises in aggregate.
    return {_KeyValues(), m_subject, m_bEncrypt, m_bVerify, m_bVerifyRecover, m_bWrap};
}

CK_RV CPublicKey::_ReadPublicValues(const CAttributeMap& map, PublicValues* values) const {
    // Each read runs only if the previous one succeeded, so the first failing code is returned and
    // later fields are left untouched.
    CK_RV rv = _ReadKeyValues(map, &values->key);
    if (rv == CKR_OK) rv = ReadKeySubject(map, &values->subject);
    if (rv == CKR_OK) rv = ReadBoolValue(map, CKA_ENCRYPT, &values->bEncrypt);
    if (rv == CKR_OK) rv = ReadBoolValue(map, CKA_VERIFY, &values->bVerify);
    if (rv == CKR_OK) rv = ReadBoolValue(map, CKA_VERIFY_RECOVER, &values->bVerifyRecover);
    if (rv == CKR_OK) rv = ReadBoolValue(map, CKA_WRAP, &values->bWrap);
    return rv;
}

void CPublicKey::_ApplyPublicValues(const PublicValues& values) {
    _ApplyKeyValues(values.key);
    m_subject = values.subject;
    m_bEncrypt = values.bEncrypt;
    m_bVerify = values.bVerify;
    m_bVerifyRecover = values.bVerifyRecover;
    m_bWrap = values.bWrap;
}

CK_RV CPublicKey::_ValidateAttribute(ObjectAttrOperation code,
                                     const CK_ATTRIBUTE& attribute) const {
    switch (attribute.type) {
        case CKA_TRUSTED:
            // CKA_TRUSTED can never come in a template: modify gives CKR_ARGUMENTS_BAD, set and
            // copy read-only, and any other operation, creation included, an inconsistent
            // template.
            if (code == SAFE_OBJ_ATTR_MODIFY) return CKR_ARGUMENTS_BAD;
            return code == SAFE_OBJ_ATTR_SET || code == SAFE_OBJ_ATTR_COPY
                       ? CKR_ATTRIBUTE_READ_ONLY
                       : CKR_TEMPLATE_INCONSISTENT;
        case CKA_SUBJECT:
        case CKA_ENCRYPT:
        case CKA_WRAP:
        case CKA_VERIFY:
        case CKA_VERIFY_RECOVER:
            // The subject and the uses are accepted for every operation except modify.
            return code == SAFE_OBJ_ATTR_MODIFY ? CKR_ARGUMENTS_BAD : CKR_OK;
        default:
            return CObjKey::_ValidateAttribute(code, attribute);
    }
}

CK_RV CPublicKey::_GetAttribute(CK_ATTRIBUTE& attribute) const {
    switch (attribute.type) {
        case CKA_SUBJECT:
            // The subject goes back at its stored length, not at the capacity of its buffer.
            return ReadBackAttribute(attribute, m_subject.bytes.data(), m_subject.length);
        case CKA_ENCRYPT:
            return ReadBackByte(attribute, m_bEncrypt);
        case CKA_VERIFY:
            return ReadBackByte(attribute, m_bVerify);
        case CKA_VERIFY_RECOVER:
            return ReadBackByte(attribute, m_bVerifyRecover);
        case CKA_WRAP:
            return ReadBackByte(attribute, m_bWrap);
        case CKA_TRUSTED:
            return ReadBackByte(attribute, m_bTrusted);
        default:
            return CObjKey::_GetAttribute(attribute);
    }
}

bool CPublicKey::_MatchAttribute(const CK_ATTRIBUTE& attribute) const {
    switch (attribute.type) {
        case CKA_SUBJECT:
            // The subject matches only on equal bytes over its stored length.
            return TemplateEquals(attribute, m_subject.bytes.data(), m_subject.length);
        case CKA_ENCRYPT:
            return MatchBoolValue(attribute, m_bEncrypt);
        case CKA_VERIFY:
            return MatchBoolValue(attribute, m_bVerify);
        case CKA_VERIFY_RECOVER:
            return MatchBoolValue(attribute, m_bVerifyRecover);
        case CKA_WRAP:
            return MatchBoolValue(attribute, m_bWrap);
        case CKA_TRUSTED:
            return MatchBoolValue(attribute, m_bTrusted);
        default:
            return CObjKey::_MatchAttribute(attribute);
    }
}
