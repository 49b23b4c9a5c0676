// The base of every key object, public, private or secret: the key type, the identifier,
// the validity dates, the derive and local flags and the card's algorithm byte.
#pragma once

#include <array>
#include <cstdint>

#include "token/objects/Storage.h"

// A length byte and 127 bytes.
inline constexpr CK_ULONG kKeyIdSize = 128;
inline constexpr CK_ULONG kMaxKeyIdLength = kKeyIdSize - 1;

class CObjKey : public CStorage {
protected:
    // The storage and key attributes, read from a template into a working copy and applied
    // together.
    struct KeyValues {
        StorageValues storage;
        CK_KEY_TYPE ulKeyType;
        std::array<std::uint8_t, kKeyIdSize> id;  // length byte, then the bytes
        CK_DATE startDate;
        CK_DATE endDate;
        CK_BBOOL bDerive;
        std::uint8_t bAlgId;
    };

    explicit CObjKey(IToken* token) : CStorage(token) {}
    CObjKey(const CObjKey& source) = default;

    KeyValues _KeyValues() const;
    // An identifier over kMaxKeyIdLength bytes or a date of another length than a CK_DATE
    // is CKR_ATTRIBUTE_VALUE_INVALID.
    CK_RV _ReadKeyValues(const CAttributeMap& map, KeyValues* values) const;
    void _ApplyKeyValues(const KeyValues& values);
    CK_ULONG _IdLength() const { return m_id[0]; }
    const std::uint8_t* _IdBytes() const { return m_id.data() + 1; }

    CK_RV _ValidateAttribute(ObjectAttrOperation code,
                             const CK_ATTRIBUTE& attribute) const override;
    CK_RV _GetAttribute(CK_ATTRIBUTE& attribute) const override;
    bool _MatchAttribute(const CK_ATTRIBUTE& attribute) const override;

    CK_KEY_TYPE m_ulKeyType = CK_UNAVAILABLE_INFORMATION;
    std::array<std::uint8_t, kKeyIdSize> m_id{};
    CK_DATE m_startDate{};
    CK_DATE m_endDate{};
    CK_BBOOL m_bDerive = CK_TRUE;
    CK_BBOOL m_bLocal = CK_FALSE;
    std::uint8_t m_bAlgId = 0;
};

// A byte string of a template and its length (0 for an entry without value); *present
// says whether the template names it, and nothing is written when it does not. A value
// over capacity bytes is CKR_ATTRIBUTE_VALUE_INVALID.
CK_RV ReadBytesValue(const CAttributeMap& map, CK_ATTRIBUTE_TYPE type, std::uint8_t* buffer,
                     CK_ULONG capacity, CK_ULONG* length, bool* present);
