/*
 * Holds what every key object shares: reading the key type, dates, derive flag, algorithm id and
 * CKA_ID from a template into a KeyValues copy, applying that copy, and the rules for validating,
 * reading back and matching each attribute. ReadBytesValue, the bounded copy of one byte-string
 * attribute, is also used for key subjects.
 */
#include "token/objects/ObjKey.h"

#include <cstring>

#include "token/objects/AttributeMap.h"
#include "token/objects/AttributeValue.h"

namespace {

bool IsEmptyDate(const CK_DATE& date) {
    // An all-zero date stands for no date and reads back with length 0.
    static constexpr CK_DATE kEmpty{};
    return std::memcmp(&date, &kEmpty, sizeof date) == 0;
}

CK_RV ReadDate(const CAttributeMap& map, CK_ATTRIBUTE_TYPE type, CK_DATE* date) {
    CK_DATE read{};
    CK_ULONG length = 0;
    bool present = false;
    CK_RV rv = ReadBytesValue(map, type, reinterpret_cast<std::uint8_t*>(&read), sizeof(read),
                              &length, &present);
    if (rv != CKR_OK || !present) return rv;
    // A zero-length date clears the stored date to all zeros; a date of any length other than
    // CK_DATE's is refused.
    if (length != 0 && length != sizeof(CK_DATE)) return CKR_ATTRIBUTE_VALUE_INVALID;
    *date = read;
    return CKR_OK;
}

}  // namespace

CK_RV ReadBytesValue(const CAttributeMap& map, CK_ATTRIBUTE_TYPE type, std::uint8_t* buffer,
                     CK_ULONG capacity, CK_ULONG* length, bool* present) {
    *present = map.Get(type, nullptr) == CKR_OK;
    if (!*present) return CKR_OK;
    CK_ATTRIBUTE* copy = nullptr;
    CK_RV rv = AllocAttributeArray(&copy, 1);
    if (rv != CKR_OK) return rv;
    rv = map.Get(type, copy);
    // A value over capacity is an invalid value rather than a short copy; the buffer and *length
    // stay untouched on every failure.
    if (rv == CKR_OK && copy->ulValueLen > capacity) rv = CKR_ATTRIBUTE_VALUE_INVALID;
    if (rv == CKR_OK) {
        if (copy->ulValueLen) std::memcpy(buffer, copy->pValue, copy->ulValueLen);
        *length = copy->ulValueLen;
    }
    // The copy is freed on each path once it has been allocated.
    FreeAttributeArray(copy, 1);
    return rv;
}

CObjKey::KeyValues CObjKey::_KeyValues() const {
    // A snapshot that _ReadKeyValues reads over; the object changes only in _ApplyKeyValues.
    return {_StorageValues(), m_ulKeyType, m_id, m_startDate, m_endDate, m_bDerive, m_bAlgId};
}

CK_RV CObjKey::_ReadKeyValues(const CAttributeMap& map, KeyValues* values) const {
    CK_RV rv = _ReadStorageValues(map, &values->storage);
    if (rv == CKR_OK) rv = map.GetValue(CKA_KEY_TYPE, &values->ulKeyType, sizeof(CK_KEY_TYPE));
    if (rv == CKR_OK) rv = ReadDate(map, CKA_START_DATE, &values->startDate);
    if (rv == CKR_OK) rv = ReadDate(map, CKA_END_DATE, &values->endDate);
    if (rv == CKR_OK) rv = ReadBoolValue(map, CKA_DERIVE, &values->bDerive);
    if (rv == CKR_OK) rv = map.GetValue(CKA_QXALGID, &values->bAlgId, sizeof(values->bAlgId));
    // A wrong-sized value, reported as CKR_BUFFER_TOO_SMALL by the map, is treated as an invalid
    // value.
    if (rv == CKR_BUFFER_TOO_SMALL) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (rv != CKR_OK) return rv;

    std::array<std::uint8_t, kKeyIdSize> id{};
    CK_ULONG length = 0;
    bool present = false;
    // The id keeps its length in byte 0, so the bytes are read in after it: a 3-byte CKA_ID AB CD
    // EF gives {3, AB, CD, EF, 0, …}.
    rv = ReadBytesValue(map, CKA_ID, id.data() + 1, kMaxKeyIdLength, &length, &present);
    // Without CKA_ID, the id in values stays as it was.
    if (rv != CKR_OK || !present) return rv;
    id[0] = static_cast<std::uint8_t>(length);
    values->id = id;
    return CKR_OK;
}

void CObjKey::_ApplyKeyValues(const KeyValues& values) {
    _ApplyStorageValues(values.storage);
    m_ulKeyType = values.ulKeyType;
    m_id = values.id;
    m_startDate = values.startDate;
    m_endDate = values.endDate;
    m_bDerive = values.bDerive;
    m_bAlgId = values.bAlgId;
}

CK_RV CObjKey::_ValidateAttribute(ObjectAttrOperation code, const CK_ATTRIBUTE& attribute) const {
    switch (attribute.type) {
        case CKA_KEY_TYPE:
            // The key type is fixed for a set or a copy; at creation or generation it must have a
            // non-empty value.
            if (code == SAFE_OBJ_ATTR_SET || code == SAFE_OBJ_ATTR_COPY)
                return CKR_TEMPLATE_INCONSISTENT;
            return attribute.pValue && attribute.ulValueLen ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
        case CKA_LOCAL:
            // CKA_LOCAL is refused in every template of every operation.
            return CKR_TEMPLATE_INCONSISTENT;
        case CKA_LABEL:
            // A stored key's label is its container's name, which no key renames.
            if (code == SAFE_OBJ_ATTR_SET && m_bToken && m_wObjectFID &&
                !CStorage::_MatchAttribute(attribute))
                return CKR_ATTRIBUTE_READ_ONLY;
            return CStorage::_ValidateAttribute(code, attribute);
        case CKA_ID:
        case CKA_DERIVE:
        case CKA_START_DATE:
        case CKA_END_DATE:
        case CKA_QXALGID:
            return CKR_OK;
        default:
            return CStorage::_ValidateAttribute(code, attribute);
    }
}

CK_RV CObjKey::_GetAttribute(CK_ATTRIBUTE& attribute) const {
    switch (attribute.type) {
        case CKA_KEY_TYPE:
            return ReadBackULong(attribute, m_ulKeyType);
        case CKA_ID:
            return ReadBackAttribute(attribute, _IdBytes(), _IdLength());
        case CKA_START_DATE:
            return ReadBackAttribute(attribute, &m_startDate,
                                     IsEmptyDate(m_startDate) ? 0 : sizeof(CK_DATE));
        case CKA_END_DATE:
            return ReadBackAttribute(attribute, &m_endDate,
                                     IsEmptyDate(m_endDate) ? 0 : sizeof(CK_DATE));
        case CKA_DERIVE:
            return ReadBackByte(attribute, m_bDerive);
        case CKA_LOCAL:
            return ReadBackByte(attribute, m_bLocal);
        case CKA_QXALGID:
            return ReadBackByte(attribute, m_bAlgId);
        default:
            return CStorage::_GetAttribute(attribute);
    }
}

bool CObjKey::_MatchAttribute(const CK_ATTRIBUTE& attribute) const {
    CK_ULONG number = 0;
    std::uint8_t byte = 0;
    switch (attribute.type) {
        case CKA_KEY_TYPE:
            return ReadTemplateULong(attribute, &number) && number == m_ulKeyType;
        case CKA_ID:
            return TemplateEquals(attribute, _IdBytes(), _IdLength());
        case CKA_START_DATE:
            // The date is compared over the full CK_DATE, including an unset all-zero date.
            return TemplateEquals(attribute, &m_startDate, sizeof(CK_DATE));
        case CKA_END_DATE:
            return TemplateEquals(attribute, &m_endDate, sizeof(CK_DATE));
        case CKA_DERIVE:
            return MatchBoolValue(attribute, m_bDerive);
        case CKA_LOCAL:
            return MatchBoolValue(attribute, m_bLocal);
        case CKA_QXALGID:
            // The algorithm id matches only a one-byte template value that equals it.
            return ReadTemplateByte(attribute, &byte) && attribute.ulValueLen == 1 &&
                   byte == m_bAlgId;
        default:
            return CStorage::_MatchAttribute(attribute);
    }
}
