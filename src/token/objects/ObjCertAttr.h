// The attribute certificate object: it lives in sessions only, where it keeps its value
// and owner; a token attribute certificate is refused.
#pragma once

#include <optional>
#include <vector>

#include "token/objects/ObjCert.h"

// Each of the attribute certificate's DER items.
inline constexpr std::size_t kMaxAttrCertItemLength = 128;

class CObjCertAttr final : public CObjCert {
public:
    explicit CObjCertAttr(IToken* token) : CObjCert(token) {}

    // The length of the value; 0 without one.
    CK_RV GetObjectSize(CK_ULONG* size) const override;
    CK_RV Clone(QXK310::CObject** clone) const override;
    CK_RV IsValidateAttribute(ObjectAttrOperation code, const CK_ATTRIBUTE* attributes,
                              CK_ULONG count) const override;
    CK_RV SetAttrValue(ObjectAttrOperation code, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                       ContainerKeyBlock* keyBlock) override;

protected:
    CK_RV _ValidateAttribute(ObjectAttrOperation code,
                             const CK_ATTRIBUTE& attribute) const override;
    CK_RV _GetAttribute(CK_ATTRIBUTE& attribute) const override;
    bool _MatchAttribute(const CK_ATTRIBUTE& attribute) const override;

private:
    using Bytes = std::vector<std::uint8_t>;

    CObjCertAttr(const CObjCertAttr& source) = default;

    Bytes m_owner;
    Bytes m_acIssuer;
    Bytes m_serial;
    Bytes m_attrTypes;
    std::optional<Bytes> m_value;
};
