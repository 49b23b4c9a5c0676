// The base of every concrete object: where it is kept (token or session), its access
// flags, its label and the card file it is bound to.
#pragma once

#include <array>
#include <cstdint>

#include "token/objects/Object.h"

inline constexpr CK_ULONG kObjectLabelSize = 260;

// Booleans of a template, one byte each: a non-zero first byte is true.
CK_RV ReadBoolValue(const CAttributeMap& map, CK_ATTRIBUTE_TYPE type, CK_BBOOL* value);
bool MatchBoolValue(const CK_ATTRIBUTE& attribute, CK_BBOOL stored);

class CStorage : public QXK310::CObject {
public:
    // True for a token object bound to that card file.
    bool IsFID(std::uint16_t fileId) const;
    // The label of the object the token made again from the same card file.
    void TakeLabelOf(const CStorage& rebuilt) { m_szLabel = rebuilt.m_szLabel; }

    // Applies the class and the storage attributes.
    CK_RV SetAttrValue(ObjectAttrOperation code, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                       ContainerKeyBlock* keyBlock) override;
    CK_RV IsValidateAttribute(ObjectAttrOperation code, const CK_ATTRIBUTE* attributes,
                              CK_ULONG count) const override;

protected:
    // The class and the storage attributes, read from a template into a working copy and
    // applied together once the whole template has been read.
    struct StorageValues {
        CK_OBJECT_CLASS ulClass;
        CK_BBOOL bToken;
        CK_BBOOL bPrivate;
        CK_BBOOL bModifiable;
        std::array<char, kObjectLabelSize> szLabel;
        std::uint16_t wObjectFID;
    };

    explicit CStorage(IToken* token) : CObject(token) {}
    CStorage(const CStorage& source) = default;

    StorageValues _StorageValues() const;
    // Booleans are one byte; an empty label clears the label, a label over
    // kObjectLabelSize bytes or with a zero byte inside its text is refused; CKA_QXFID is an
    // integer of up to sizeof(CK_ULONG) bytes below 0x10000.
    CK_RV _ReadStorageValues(const CAttributeMap& map, StorageValues* values) const;
    void _ApplyStorageValues(const StorageValues& values);
    // The label up to its first zero byte.
    CK_ULONG _LabelLength() const;

    void _KeepCopyInSession() override;
    CK_RV _ValidateAttribute(ObjectAttrOperation code,
                             const CK_ATTRIBUTE& attribute) const override;
    CK_RV _GetAttribute(CK_ATTRIBUTE& attribute) const override;
    bool _MatchAttribute(const CK_ATTRIBUTE& attribute) const override;

    CK_BBOOL m_bToken = CK_FALSE;
    CK_BBOOL m_bPrivate = CK_FALSE;
    CK_BBOOL m_bModifiable = CK_TRUE;
    std::array<char, kObjectLabelSize> m_szLabel{};
    std::uint16_t m_wObjectFID = 0;

private:
    // The factory hands a new object the storage flags it scanned from the template.
    friend CK_RV IObject::CreateIObject(IToken* token, const CK_ATTRIBUTE* attributes,
                                        CK_ULONG count, IObject** object);
};
