// The attribute map through which objects read PKCS#11 templates: one owned copy of each
// attribute, ordered by type, and the heap attribute arrays that the map hands out.
#pragma once

#include <map>
#include <memory>

#include "token/objects/QXPkcs11Vendor.h"

// The attribute types of PKCS#11 v2.20 with its one-time-password amendment, and every
// vendor-defined type.
bool IsAcceptedAttributeType(CK_ATTRIBUTE_TYPE type);

class CAttributeMap {
public:
    CAttributeMap() = default;
    // Inserts the template at once; the result is kept (ConstructionError) and the map
    // keeps what was inserted before a failure.
    CAttributeMap(const CK_ATTRIBUTE* attributes, CK_ULONG count);
    ~CAttributeMap() = default;
    CAttributeMap(const CAttributeMap&) = delete;
    CAttributeMap& operator=(const CAttributeMap&) = delete;

    // Copies each attribute in order: a value only when both pValue and ulValueLen are
    // set, otherwise an entry without value. A type outside the accepted list answers
    // CKR_ATTRIBUTE_TYPE_INVALID, a type already present CKR_TEMPLATE_INCONSISTENT; the
    // attributes before the failure stay.
    CK_RV Insert(const CK_ATTRIBUTE* attributes, CK_ULONG count);
    // Replaces the entry's value, or adds the entry under Insert's rules.
    CK_RV Set(const CK_ATTRIBUTE& attribute);
    CK_RV SetIfAbsent(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length);

    // An absent type succeeds and leaves the buffer alone; an entry without value answers
    // CKR_ATTRIBUTE_VALUE_INVALID, a longer value CKR_BUFFER_TOO_SMALL. Otherwise the whole
    // buffer is zero-filled and the value copied to its start, so a shorter integer is
    // widened.
    CK_RV GetValue(CK_ATTRIBUTE_TYPE type, void* buffer, CK_ULONG bufferLength) const;

    // The three below free the record's pValue (a buffer of this map's allocation, or null)
    // and put a new heap copy there: never use them on a caller's array.
    // An absent type answers CKR_ATTRIBUTE_TYPE_INVALID.
    CK_RV GetAttr(CK_ATTRIBUTE* attribute) const;
    // With a null attribute only the presence is tested.
    CK_RV Get(CK_ATTRIBUTE_TYPE type, CK_ATTRIBUTE* attribute) const;
    // A null array or a zero *count asks for the number of entries; a smaller *count
    // answers CKR_BUFFER_TOO_SMALL; otherwise every entry is copied in ascending type order.
    CK_RV GetAll(CK_ATTRIBUTE* attributes, CK_ULONG* count) const;

    CK_ULONG GetCount() const { return m_entries.size(); }
    void Clear() { m_entries.clear(); }
    // What inserting the constructor's template answered.
    CK_RV ConstructionError() const { return m_constructionError; }

private:
    // An owned value: in the secure pool, wiped when it is released, where it may be a
    // secret; on the heap where it is public.
    class CValue {
    public:
        CValue() = default;
        ~CValue();
        CValue(CValue&& other) noexcept;
        CValue& operator=(CValue&& other) noexcept;

        CK_RV Assign(const void* value, CK_ULONG length, bool inPool);
        const std::uint8_t* Data() const { return m_pbValue; }
        CK_ULONG Length() const { return m_ulLength; }

    private:
        void _Wipe();

        std::uint8_t* m_pbValue = nullptr;
        CK_ULONG m_ulLength = 0;
        bool m_bInPool = false;
    };

    CK_RV _Add(const CK_ATTRIBUTE& attribute);
    // Key material and objects' values may be secrets, unless the map holds a public
    // object's template: a certificate's, a public key's, or a data object's that is not
    // private.
    bool _IsPooled(CK_ATTRIBUTE_TYPE type) const;
    static CK_RV _CopyOut(CK_ATTRIBUTE_TYPE type, const CValue& value, CK_ATTRIBUTE* attribute);

    std::map<CK_ATTRIBUTE_TYPE, CValue> m_entries;
    bool m_bPublicObject = false;
    CK_RV m_constructionError = CKR_OK;
};

// A zero-filled heap array of count records; count 0 answers CKR_BUFFER_TOO_SMALL.
CK_RV AllocAttributeArray(CK_ATTRIBUTE** attributes, CK_ULONG count);
// Wipes and frees every value of the array, then the array.
void FreeAttributeArray(CK_ATTRIBUTE* attributes, CK_ULONG count);
