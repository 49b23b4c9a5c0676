// What every certificate object has: its certificate type, the trusted flag and the
// category, and the rules for a certificate's value shared by the X.509 and the attribute
// certificate.
#pragma once

#include <cstdint>
#include <vector>

#include "token/objects/Storage.h"

// A certificate is kept behind a 2-byte length wherever it is stored.
inline constexpr std::size_t kMaxCertificateLength = 0xFFFF;

class CObjCert : public CStorage {
public:
    // Certificates are neither generated nor modified: codes 3 and 5 are refused.
    CK_RV IsValidateAttribute(ObjectAttrOperation code, const CK_ATTRIBUTE* attributes,
                              CK_ULONG count) const override;

protected:
    struct CertValues {
        StorageValues storage;
        CK_CERTIFICATE_TYPE ulCertType;
    };

    explicit CObjCert(IToken* token) : CStorage(token) {}
    CObjCert(const CObjCert& source) = default;

    CertValues _CertValues() const;
    // The storage attributes and the certificate type; a class or certificate type still
    // unknown afterwards is CKR_TEMPLATE_INCOMPLETE.
    CK_RV _ReadCertValues(const CAttributeMap& map, CertValues* values) const;
    void _ApplyCertValues(const CertValues& values);
    // A certificate's value: at most kMaxCertificateLength bytes, and a DER item whose own
    // header claims no more than the value holds. CKR_ATTRIBUTE_VALUE_INVALID otherwise.
    static CK_RV _ReadCertificateValue(const CK_ATTRIBUTE& attribute,
                                       std::vector<std::uint8_t>* value);

    CK_RV _ValidateAttribute(ObjectAttrOperation code,
                             const CK_ATTRIBUTE& attribute) const override;
    CK_RV _GetAttribute(CK_ATTRIBUTE& attribute) const override;
    bool _MatchAttribute(const CK_ATTRIBUTE& attribute) const override;

    CK_CERTIFICATE_TYPE m_ulCertType = CK_UNAVAILABLE_INFORMATION;
    CK_BBOOL m_bTrusted = CK_FALSE;
    CK_ULONG m_ulCategory = 0;
};
