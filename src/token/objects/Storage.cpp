/*
 * Keeps the storage attributes every object shares: class, the token, private and modifiable
 * flags, label and card file id. It answers validation, reading and matching for them and passes
 * every other attribute to CObject. SetAttrValue reads a template over a snapshot of the present
 * values, checks them, and applies them together only when all are valid. The file id ties a token
 * object to its card file; IsFID compares against it and _KeepCopyInSession drops it.
 */
#include "token/objects/Storage.h"

#include <cstring>

#include "token/objects/AttributeMap.h"
#include "token/objects/AttributeValue.h"
#include "token/objects/WholeText.h"

// Any nonzero byte is stored as CK_TRUE, so 0x02 becomes 1; on failure *value keeps what it had.
CK_RV ReadBoolValue(const CAttributeMap& map, CK_ATTRIBUTE_TYPE type, CK_BBOOL* value) {
    CK_BBOOL read = *value;
    CK_RV rv = map.GetValue(type, &read, sizeof(read));
    if (rv == CKR_OK) *value = read ? CK_TRUE : CK_FALSE;
    return rv;
}

// A template byte that cannot be read never matches; any nonzero byte matches a true flag.
bool MatchBoolValue(const CK_ATTRIBUTE& attribute, CK_BBOOL stored) {
    std::uint8_t wanted = 0;
    return ReadTemplateByte(attribute, &wanted) && (wanted != 0) == (stored != CK_FALSE);
}

bool CStorage::IsFID(std::uint16_t fileId) const {
    // A session object, or one with file id 0, answers for no file.
    return m_bToken && fileId != 0 && fileId == m_wObjectFID;
}

// The operation code is not looked at: each code reads and applies the same attributes.
CK_RV CStorage::SetAttrValue(ObjectAttrOperation /*code*/, const CK_ATTRIBUTE* attributes,
                             CK_ULONG count, ContainerKeyBlock* /*keyBlock*/) {
    CAttributeMap map;
    CK_RV rv = map.Insert(attributes, count);
    if (rv != CKR_OK) return rv;
    StorageValues values = _StorageValues();
    rv = _ReadStorageValues(map, &values);
    if (rv != CKR_OK) return rv;
    // A class is required, either given now or held already; without one nothing is applied.
    if (values.ulClass == QXK310::kNoObjectClass) return CKR_TEMPLATE_INCOMPLETE;
    _ApplyStorageValues(values);
    return CKR_OK;
}

CK_RV CStorage::IsValidateAttribute(ObjectAttrOperation code, const CK_ATTRIBUTE* attributes,
                                    CK_ULONG count) const {
    // An unmodifiable object rejects MODIFY only when the template has at least one attribute.
    if (code == SAFE_OBJ_ATTR_MODIFY && count && !m_bModifiable) return CKR_ATTRIBUTE_READ_ONLY;
    return CObject::IsValidateAttribute(code, attributes, count);
}

void CStorage::_KeepCopyInSession() {
    // Clearing both makes IsFID false, so the object no longer answers for its card file.
    m_bToken = CK_FALSE;
    m_wObjectFID = 0;
}

CStorage::StorageValues CStorage::_StorageValues() const {
    return {m_ulClass, m_bToken, m_bPrivate, m_bModifiable, m_szLabel, m_wObjectFID};
}

CK_RV CStorage::_ReadStorageValues(const CAttributeMap& map, StorageValues* values) const {
    // Reads stop at the first failure, and nothing is applied.
    CK_RV rv = map.GetValue(CKA_CLASS, &values->ulClass, sizeof(values->ulClass));
    if (rv == CKR_OK) rv = ReadBoolValue(map, CKA_TOKEN, &values->bToken);
    if (rv == CKR_OK) rv = ReadBoolValue(map, CKA_PRIVATE, &values->bPrivate);
    if (rv == CKR_OK) rv = ReadBoolValue(map, CKA_MODIFIABLE, &values->bModifiable);
    if (rv != CKR_OK) return rv;

    if (map.Get(CKA_LABEL, nullptr) == CKR_OK) {
        // The buffer starts zeroed, so a shorter label is zero-padded; a label longer than
        // kObjectLabelSize is invalid.
        std::array<char, kObjectLabelSize> label{};
        rv = map.GetValue(CKA_LABEL, label.data(), label.size());
        if (rv == CKR_BUFFER_TOO_SMALL) return CKR_ATTRIBUTE_VALUE_INVALID;
        // An entry without value is an empty label.
        if (rv != CKR_OK && rv != CKR_ATTRIBUTE_VALUE_INVALID) return rv;
        // The label must pass IsWholeText over the whole buffer before it replaces the present
        // one.
        if (!IsWholeText(label.data(), label.size())) return CKR_ATTRIBUTE_VALUE_INVALID;
        values->szLabel = label;
    }

    // The file id is read as a CK_ULONG, starting from the present one. A value such as 0x10000
    // does not fit 16 bits and is invalid.
    CK_ULONG fileId = values->wObjectFID;
    rv = map.GetValue(CKA_QXFID, &fileId, sizeof(fileId));
    if (rv == CKR_BUFFER_TOO_SMALL || fileId > 0xFFFF) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (rv != CKR_OK) return rv;
    values->wObjectFID = static_cast<std::uint16_t>(fileId);
    return CKR_OK;
}

void CStorage::_ApplyStorageValues(const StorageValues& values) {
    m_ulClass = values.ulClass;
    m_bToken = values.bToken;
    m_bPrivate = values.bPrivate;
    m_bModifiable = values.bModifiable;
    m_szLabel = values.szLabel;
    m_wObjectFID = values.wObjectFID;
}

// A label that fills the whole buffer has no terminator, so its length stops at the buffer's size.
CK_ULONG CStorage::_LabelLength() const { return ::strnlen(m_szLabel.data(), m_szLabel.size()); }

CK_RV CStorage::_ValidateAttribute(ObjectAttrOperation code, const CK_ATTRIBUTE& attribute) const {
    switch (attribute.type) {
        case CKA_TOKEN:
        case CKA_PRIVATE:
        case CKA_MODIFIABLE:
            // These three may be given at create, copy and generate, but neither SET nor MODIFY
            // may carry them.
            if (code == SAFE_OBJ_ATTR_SET) return CKR_ATTRIBUTE_READ_ONLY;
            if (code == SAFE_OBJ_ATTR_MODIFY) return CKR_TEMPLATE_INCONSISTENT;
            return CKR_OK;
        case CKA_LABEL:
        case CKA_QXFID:
            // The label and file id are accepted for every operation code.
            return CKR_OK;
        default:
            return CObject::_ValidateAttribute(code, attribute);
    }
}

CK_RV CStorage::_GetAttribute(CK_ATTRIBUTE& attribute) const {
    switch (attribute.type) {
        case CKA_TOKEN:
            return ReadBackByte(attribute, m_bToken);
        case CKA_PRIVATE:
            return ReadBackByte(attribute, m_bPrivate);
        case CKA_MODIFIABLE:
            return ReadBackByte(attribute, m_bModifiable);
        case CKA_LABEL:
            // The label is read back without its padding zeros.
            return ReadBackAttribute(attribute, m_szLabel.data(), _LabelLength());
        case CKA_QXFID:
            // The file id is read back as its two bytes in host order.
            return ReadBackAttribute(attribute, &m_wObjectFID, sizeof(m_wObjectFID));
        default:
            return CObject::_GetAttribute(attribute);
    }
}

bool CStorage::_MatchAttribute(const CK_ATTRIBUTE& attribute) const {
    CK_ULONG fileId = 0;
    switch (attribute.type) {
        case CKA_TOKEN:
            return MatchBoolValue(attribute, m_bToken);
        case CKA_PRIVATE:
            return MatchBoolValue(attribute, m_bPrivate);
        case CKA_MODIFIABLE:
            return MatchBoolValue(attribute, m_bModifiable);
        case CKA_LABEL:
            return TemplateEquals(attribute, m_szLabel.data(), _LabelLength());
        case CKA_QXFID:
            // The template's file id is read as a CK_ULONG and compared with the stored 16-bit
            // value.
            return ReadTemplateULong(attribute, &fileId) && fileId == m_wObjectFID;
        default:
            return CObject::_MatchAttribute(attribute);
    }
}
