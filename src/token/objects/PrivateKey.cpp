/*
 * Implements the private-key layer above CObjKey: the subject, the usage and protection flags, and
 * the derived history flags. A template is applied in steps. _PrivateValues takes a working copy
 * of the current values and _ReadPrivateValues fills it from the attribute map. _CheckProtection
 * compares it with the current state, _ApplyPrivateValues stores it, and _FixHistory recomputes
 * the history flags. Validating, reading back and matching pass unknown types on to CObjKey.
 */
#include "token/objects/PrivateKey.h"

#include "platform/Log.h"
#include "token/objects/AttributeMap.h"
#include "token/objects/AttributeValue.h"

// Takes a snapshot of the current state, so the template reads start from what the object already
// holds.
CPrivateKey::PrivateValues CPrivateKey::_PrivateValues() const {
    return {_KeyValues(), m_subject,      m_bSecondaryAuth, m_bSensitive,  m_bDecrypt,
            m_bSign,      m_bSignRecover, m_bUnwrap,        m_bExtractable};
}

// Each read runs only while all earlier ones have succeeded. The first failure stops the chain and
// is logged once.
CK_RV CPrivateKey::_ReadPrivateValues(const CAttributeMap& map, PrivateValues* values) const {
    CK_RV rv = _ReadKeyValues(map, &values->key);
    if (rv == CKR_OK) rv = ReadKeySubject(map, &values->subject);
    const std::pair<CK_ATTRIBUTE_TYPE, CK_BBOOL*> flags[] = {
        {CKA_SECONDARY_AUTH, &values->bSecondaryAuth},
        {CKA_SENSITIVE, &values->bSensitive},
        {CKA_DECRYPT, &values->bDecrypt},
        {CKA_SIGN, &values->bSign},
        {CKA_SIGN_RECOVER, &values->bSignRecover},
        {CKA_UNWRAP, &values->bUnwrap},
        {CKA_EXTRACTABLE, &values->bExtractable},
    };
    for (const auto& [type, flag] : flags)
        if (rv == CKR_OK) rv = ReadBoolValue(map, type, flag);
    if (rv != CKR_OK)
        QXLOG_ERR("CPrivateKeyRSA::SetAttrValue#GetValue in attrMap failed.. rv=0x%08lx", rv);
    return rv;
}

// Protection may only tighten: sensitive cannot go from true to false, and extractable cannot go
// from false to true. Both tests compare the current members with the new values, so this must run
// before _ApplyPrivateValues.
CK_RV CPrivateKey::_CheckProtection(const PrivateValues& values) const {
    if (m_bSensitive && !values.bSensitive) {
        QXLOG_ERR("CPrivateKeyRSA::SetAttrValue#CKA_SENSITIVE is invalid. rv=0x%08lx",
                  CKR_ATTRIBUTE_READ_ONLY);
        return CKR_ATTRIBUTE_READ_ONLY;
    }
    if (!m_bExtractable && values.bExtractable) {
        QXLOG_ERR(
            "CPrivateKeyRSA::SetAttrValue#CKA_EXTRACTABLE is invalid. bExtractable:%d. "
            "expect 0. rv=0x%08lx",
            values.bExtractable, CKR_ATTRIBUTE_READ_ONLY);
        return CKR_ATTRIBUTE_READ_ONLY;
    }
    return CKR_OK;
}

// Stores every value that was read; the two history flags and the PIN flags are left as they are.
void CPrivateKey::_ApplyPrivateValues(const PrivateValues& values) {
    _ApplyKeyValues(values.key);
    m_subject = values.subject;
    m_bSecondaryAuth = values.bSecondaryAuth;
    m_bSensitive = values.bSensitive;
    m_bDecrypt = values.bDecrypt;
    m_bSign = values.bSign;
    m_bSignRecover = values.bSignRecover;
    m_bUnwrap = values.bUnwrap;
    m_bExtractable = values.bExtractable;
}

// Recomputed from the flags currently held. Example: sensitive true and extractable false give
// always-sensitive true and never-extractable true, while extractable true gives never-extractable
// false.
void CPrivateKey::_FixHistory() {
    m_bAlwaysSensitive = m_bSensitive;
    m_bNeverExtractable = m_bExtractable ? CK_FALSE : CK_TRUE;
}

CK_RV CPrivateKey::_ValidateAttribute(ObjectAttrOperation code,
                                      const CK_ATTRIBUTE& attribute) const {
    // CKA_SECONDARY_AUTH may be given at create, generate or modify, but not by set or copy. The
    // two history flags and CKA_AUTH_PIN_FLAGS are never accepted from a template: set and copy
    // get read-only, and every other operation gets inconsistent.
    const bool setOrCopy = code == SAFE_OBJ_ATTR_SET || code == SAFE_OBJ_ATTR_COPY;
    switch (attribute.type) {
        case CKA_SUBJECT:
        case CKA_SENSITIVE:
        case CKA_DECRYPT:
        case CKA_UNWRAP:
        case CKA_SIGN:
        case CKA_SIGN_RECOVER:
        case CKA_EXTRACTABLE:
            return CKR_OK;
        case CKA_SECONDARY_AUTH:
            return setOrCopy ? CKR_ATTRIBUTE_READ_ONLY : CKR_OK;
        case CKA_NEVER_EXTRACTABLE:
        case CKA_ALWAYS_SENSITIVE:
        case CKA_AUTH_PIN_FLAGS:
            return setOrCopy ? CKR_ATTRIBUTE_READ_ONLY : CKR_TEMPLATE_INCONSISTENT;
        default:
            return CObjKey::_ValidateAttribute(code, attribute);
    }
}

CK_RV CPrivateKey::_GetAttribute(CK_ATTRIBUTE& attribute) const {
    switch (attribute.type) {
        case CKA_SUBJECT:
            // The subject is returned with its stored length only, not the whole buffer.
            return ReadBackAttribute(attribute, m_subject.bytes.data(), m_subject.length);
        case CKA_SECONDARY_AUTH:
            return ReadBackByte(attribute, m_bSecondaryAuth);
        case CKA_SENSITIVE:
            return ReadBackByte(attribute, m_bSensitive);
        case CKA_DECRYPT:
            return ReadBackByte(attribute, m_bDecrypt);
        case CKA_SIGN:
            return ReadBackByte(attribute, m_bSign);
        case CKA_UNWRAP:
            return ReadBackByte(attribute, m_bUnwrap);
        case CKA_EXTRACTABLE:
            return ReadBackByte(attribute, m_bExtractable);
        case CKA_ALWAYS_SENSITIVE:
            return ReadBackByte(attribute, m_bAlwaysSensitive);
        case CKA_NEVER_EXTRACTABLE:
            return ReadBackByte(attribute, m_bNeverExtractable);
        case CKA_SIGN_RECOVER:
            return ReadBackByte(attribute, m_bSignRecover);
        case CKA_AUTH_PIN_FLAGS:
            return ReadBackULong(attribute, m_ulAuthPinFlags);
        default:
            return CObjKey::_GetAttribute(attribute);
    }
}

bool CPrivateKey::_MatchAttribute(const CK_ATTRIBUTE& attribute) const {
    CK_ULONG flags = 0;
    switch (attribute.type) {
        case CKA_SUBJECT:
            return TemplateEquals(attribute, m_subject.bytes.data(), m_subject.length);
        case CKA_SECONDARY_AUTH:
            return MatchBoolValue(attribute, m_bSecondaryAuth);
        case CKA_SENSITIVE:
            return MatchBoolValue(attribute, m_bSensitive);
        case CKA_DECRYPT:
            return MatchBoolValue(attribute, m_bDecrypt);
        case CKA_SIGN:
            return MatchBoolValue(attribute, m_bSign);
        case CKA_UNWRAP:
            return MatchBoolValue(attribute, m_bUnwrap);
        case CKA_EXTRACTABLE:
            return MatchBoolValue(attribute, m_bExtractable);
        case CKA_ALWAYS_SENSITIVE:
            return MatchBoolValue(attribute, m_bAlwaysSensitive);
        case CKA_NEVER_EXTRACTABLE:
            return MatchBoolValue(attribute, m_bNeverExtractable);
        case CKA_SIGN_RECOVER:
            return MatchBoolValue(attribute, m_bSignRecover);
        case CKA_AUTH_PIN_FLAGS:
            // The PIN flags are read as a CK_ULONG and must equal the stored value; a record that
            // cannot be read never matches.
            return ReadTemplateULong(attribute, &flags) && flags == m_ulAuthPinFlags;
        default:
            return CObjKey::_MatchAttribute(attribute);
    }
}
