// The X.509 certificate object. A token certificate lives in the certificate file of the
// container key pair whose public key it carries, or, when no container holds that key, as
// the root certificate of a new certificate-authority container; it is registered in the
// user's certificate stores and the key's certificate cache, and the other programs are
// told of it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "device/DerItem.h"
#include "token/objects/ObjCert.h"

class ICertificate;
struct ContainerInfoRecord;

inline constexpr std::size_t kMaxCertIdLength = 127;

// The provider under which key-pair certificates are registered.
inline constexpr const char* kCertProviderName = "Tavrimon QXK40652 CSP V1.0";

class CCerificateX509 final : public CObjCert {
public:
    explicit CCerificateX509(IToken* token) : CObjCert(token) {}

    // The length of the certificate; 0 without one.
    CK_RV GetObjectSize(CK_ULONG* size) const override;
    // A copy lives in memory only, so it is bound to no card file.
    CK_RV Clone(QXK310::CObject** clone) const override;
    CK_RV IsValidateAttribute(ObjectAttrOperation code, const CK_ATTRIBUTE* attributes,
                              CK_ULONG count) const override;
    // A new token certificate is written to the card; one the token rebuilds from its file
    // (the template binds it) is read from the card, keyBlock receiving what the
    // container record is missing. Nothing is applied when the card refuses.
    CK_RV SetAttrValue(ObjectAttrOperation code, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                       ContainerKeyBlock* keyBlock) override;

    // The key pair of container index whose public key is the certificate's: RSA keys of
    // 1024 and 2048 bits only. CKR_DATA_INVALID when the container or none of its pairs
    // holds it.
    CK_RV GetCertIndexInContainer(ICertificate* certificate, std::uint32_t index,
                                  std::uint32_t* pair);

protected:
    // The card steps first (file, then record); their failure keeps object, store entry
    // and record. Then the certificate leaves the stores and the change is broadcast.
    CK_RV _RemoveStoredCopy() override;
    CK_RV _ValidateAttribute(ObjectAttrOperation code,
                             const CK_ATTRIBUTE& attribute) const override;
    CK_RV _GetAttribute(CK_ATTRIBUTE& attribute) const override;
    bool _MatchAttribute(const CK_ATTRIBUTE& attribute) const override;

private:
    using Bytes = std::vector<std::uint8_t>;

    struct X509Values {
        CertValues cert;
        Bytes subject;
        Bytes id;
        Bytes issuer;
        Bytes serial;
        std::optional<Bytes> value;
        CK_BBOOL bTrusted;
    };

    CCerificateX509(const CCerificateX509& source) = default;

    // A set of a stored certificate's attribute to another value than it has.
    bool _ChangesStoredValue(ObjectAttrOperation code, const CK_ATTRIBUTE& attribute) const;

    // The card side, in CertificateX509Card.cpp and CertificateX509Write.cpp.
    CK_RV _WriteCertToSCard(X509Values* values);
    // Into the certificate file of key pair of container index, registered for that pair.
    // labelIsFree: no other container has the name the label gives.
    CK_RV _WritePairCert(X509Values* values, ICertificate* certificate, std::uint32_t index,
                         std::uint32_t pair, bool labelIsFree);
    // As the root certificate of a new certificate-authority container named by the label.
    CK_RV _WriteAuthorityCert(X509Values* values);
    // How a key pair's certificate is registered in the user's stores.
    struct CertRegistration {
        const char* containerName;
        std::uint32_t keySpec;
    };
    // The record of a written certificate, its registration when one is given, then the
    // certificate cache and the broadcast.
    CK_RV _RecordWrittenCert(ICertificate* certificate, std::uint32_t index,
                             ContainerInfoRecord* record, const CertRegistration* registration);
    // The certificate of the pair's or the root certificate's file, with what it says of
    // itself; lengths are those the file and the certificate give.
    CK_RV _ReadAttrValueFormSCard(X509Values* values, ContainerKeyBlock* keyBlock);

    Bytes m_subject;
    Bytes m_id;
    Bytes m_issuer;
    Bytes m_serial;
    std::optional<Bytes> m_value;  // the DER certificate
};
