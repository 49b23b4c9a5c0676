// Objects for the tests of the object model: the bare common base, and a storage object
// that adds a byte string and an integer of its own, as the concrete classes add theirs.
#pragma once

#include <vector>

#include "token/objects/AttributeMap.h"
#include "token/objects/AttributeValue.h"
#include "token/objects/Storage.h"

// The objects here only carry their token: a distinct address stands for one.
inline IToken* FakeToken() {
    // A function-local static byte gives one fixed address for the whole run, so every call
    // returns the same pointer and all test objects share one token.
    static char token;
    return reinterpret_cast<IToken*>(&token);
}

class CBareObject final : public QXK310::CObject {
public:
    CBareObject() : CObject(FakeToken()) {}
};

class CTestStorage final : public CStorage {
public:
    CTestStorage() : CStorage(FakeToken()) {}

    // Writes the inherited token and modifiable flags directly, without a template, so a test can
    // put the object in any of the four flag states.
    void SetFlags(CK_BBOOL token, CK_BBOOL modifiable) {
        m_bToken = token;
        m_bModifiable = modifiable;
    }
    // The code given here becomes the result of each later _RemoveStoredCopy call, which also
    // counts itself in m_removals.
    void FailRemovalWith(CK_RV rv) { m_removeResult = rv; }
    int Removals() const { return m_removals; }
    CK_KEY_TYPE KeyType() const { return m_ulKeyType; }
    const std::vector<std::uint8_t>& Value() const { return m_value; }

    // Goes through the private defaulted copy constructor, so the clone also carries the removal
    // counter and the failure code; the caller owns the new object.
    CK_RV Clone(QXK310::CObject** clone) const override {
        *clone = new CTestStorage(*this);
        return CKR_OK;
    }

    // Every attribute is read into locals first and the object changes only after all reads and
    // the class check pass, so a failing template leaves it as it was.
    CK_RV SetAttrValue(ObjectAttrOperation /*code*/, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                       ContainerKeyBlock* /*keyBlock*/) override {
        CAttributeMap map;
        CK_RV rv = map.Insert(attributes, count);
        if (rv != CKR_OK) return rv;
        // The storage values start from the object's current ones, so a template that omits an
        // attribute is read against the value already held.
        StorageValues values = _StorageValues();
        rv = _ReadStorageValues(map, &values);
        CK_ULONG valueLength = m_ulValueLen;
        CK_KEY_TYPE keyType = m_ulKeyType;
        // Each read runs only while the earlier ones succeeded, so the first failure is the code
        // returned.
        if (rv == CKR_OK) rv = map.GetValue(CKA_VALUE_LEN, &valueLength, sizeof(valueLength));
        if (rv == CKR_OK) rv = map.GetValue(CKA_KEY_TYPE, &keyType, sizeof(keyType));
        std::uint8_t algorithm = m_bAlgId;
        if (rv == CKR_OK) rv = map.GetValue(CKA_QXALGID, &algorithm, sizeof(algorithm));
        if (rv != CKR_OK) return rv;
        // The check is on the merged values: an object whose class was set earlier passes even
        // when this template carries no CKA_CLASS.
        if (values.ulClass == QXK310::kNoObjectClass) return CKR_TEMPLATE_INCOMPLETE;
        CK_ATTRIBUTE* value = nullptr;
        // A one-element array receives CKA_VALUE and is freed on both paths below; when the
        // template has no value, m_value is kept.
        rv = AllocAttributeArray(&value, 1);
        if (rv != CKR_OK) return rv;
        if (map.Get(CKA_VALUE, value) == CKR_OK) {
            const auto* bytes = static_cast<const std::uint8_t*>(value->pValue);
            m_value.assign(bytes, bytes + value->ulValueLen);
        }
        FreeAttributeArray(value, 1);
        _ApplyStorageValues(values);
        m_ulValueLen = valueLength;
        m_ulKeyType = keyType;
        m_bAlgId = algorithm;
        return CKR_OK;
    }

protected:
    CK_RV _RemoveStoredCopy() override {
        ++m_removals;
        return m_removeResult;
    }

    // CKA_VALUE is refused only for SAFE_OBJ_ATTR_SET, so it can be given in other operations but
    // not changed by a later set; the three other own attributes are always accepted.
    CK_RV _ValidateAttribute(ObjectAttrOperation code,
                             const CK_ATTRIBUTE& attribute) const override {
        switch (attribute.type) {
            case CKA_VALUE:
                return code == SAFE_OBJ_ATTR_SET ? CKR_ATTRIBUTE_READ_ONLY : CKR_OK;
            case CKA_VALUE_LEN:
            case CKA_KEY_TYPE:
            case CKA_QXALGID:
                return CKR_OK;
            default:
                return CStorage::_ValidateAttribute(code, attribute);
        }
    }

    // CKA_KEY_TYPE is not among the cases here, so reading it goes to CStorage.
    CK_RV _GetAttribute(CK_ATTRIBUTE& attribute) const override {
        switch (attribute.type) {
            case CKA_VALUE:
                return ReadBackAttribute(attribute, m_value.data(), m_value.size());
            case CKA_VALUE_LEN:
                return ReadBackULong(attribute, m_ulValueLen);
            case CKA_QXALGID:
                return ReadBackByte(attribute, m_bAlgId);
            default:
                return CStorage::_GetAttribute(attribute);
        }
    }

    // CKA_VALUE matches only on identical bytes; CKA_VALUE_LEN matches only when the template
    // reads as a CK_ULONG equal to the stored length.
    bool _MatchAttribute(const CK_ATTRIBUTE& attribute) const override {
        CK_ULONG length = 0;
        switch (attribute.type) {
            case CKA_VALUE:
                return TemplateEquals(attribute, m_value.data(), m_value.size());
            case CKA_VALUE_LEN:
                return ReadTemplateULong(attribute, &length) && length == m_ulValueLen;
            default:
                return CStorage::_MatchAttribute(attribute);
        }
    }

private:
    // Private so that only Clone copies; defaulted, so it copies every field.
    CTestStorage(const CTestStorage& source) = default;

    std::vector<std::uint8_t> m_value;
    CK_ULONG m_ulValueLen = 0;
    CK_KEY_TYPE m_ulKeyType = CK_UNAVAILABLE_INFORMATION;
    std::uint8_t m_bAlgId = 0;
    CK_RV m_removeResult = CKR_OK;
    int m_removals = 0;
};
