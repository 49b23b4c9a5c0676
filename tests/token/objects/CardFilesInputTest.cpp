// The readers of what the token takes from card files hold on the fuzz target's seeds and
// on arbitrary bytes built around them; the certificates among the seeds read as OpenSSL
// reads them.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "device/DerItem.h"
#include "support/FuzzSeedTest.h"
#include "token/CardFilesInput.h"
#include "token/objects/CardCertificate.h"
#include "token/objects/CertificateFiles.h"

TEST(CardFilesInput, TheReadersHoldOnTheSeedsAndTheirMutations) {
    HoldsOnSeedsAndMutations("card_files", ReadCardFilesInput);
}

namespace {

using Bytes = std::vector<std::uint8_t>;

template <typename T, typename Encoder>
Bytes Encoded(const T* object, Encoder encoder) {
    unsigned char* bytes = nullptr;
    const int length = encoder(object, &bytes);
    Bytes encoded(bytes, bytes + std::max(length, 0));
    OPENSSL_free(bytes);
    return encoded;
}

// The RSA modulus the token compares with its key pairs, as GetCertIndexInContainer reads it.
Bytes TokenModulus(const Bytes& der) {
    ICertificate* made = nullptr;
    if (ICertificate::CreateICertificate(CERT_CLASS_USER, der.data(),
                                         static_cast<std::uint32_t>(der.size()), &made) != QXR_OK)
        return {};
    CertificatePtr certificate(made);
    Bytes publicKey;
    const std::uint8_t* modulus = nullptr;
    std::size_t length = 0;
    if (ReadCertificateProperty(made, CERT_PROP_PUBLIC_KEY, 768, &publicKey) != QXR_OK ||
        !ReadRsaModulus(publicKey.data(), publicKey.size(), &modulus, &length))
        return {};
    return Bytes(modulus, modulus + length);
}

// A validity time as the certificate's property gives it: hundreds of nanoseconds since
// 1601, little-endian; and as OpenSSL reads it.
std::uint64_t TokenTime(const Bytes& der, std::uint32_t property) {
    ICertificate* made = nullptr;
    std::uint64_t ticks = 0;
    std::uint32_t length = sizeof ticks;
    if (ICertificate::CreateICertificate(CERT_CLASS_USER, der.data(),
                                         static_cast<std::uint32_t>(der.size()), &made) != QXR_OK)
        return 0;
    CertificatePtr certificate(made);
    return made->GetProperty(property, &ticks, &length, false) == QXR_OK ? ticks : 0;
}

std::uint64_t OpenSslTime(const ASN1_TIME* time) {
    std::tm parts{};
    if (!ASN1_TIME_to_tm(time, &parts)) return 0;
    return (static_cast<std::uint64_t>(::timegm(&parts)) + 11644473600u) * 10000000u;
}

Bytes OpenSslModulus(X509* certificate) {
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    BIGNUM* n = nullptr;
    if (!key || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return {};
    Bytes modulus(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, modulus.data());
    BN_free(n);
    return modulus;
}

}  // namespace

// What the token takes of each seed certificate, with no identifier recorded, is what
// OpenSSL reads of it, and so are its validity and its RSA modulus; a serial number or a
// name too long for the token's fields is refused.
TEST(CardFilesInput, TheSeedCertificatesReadAsOpenSslReadsThem) {
    const auto seeds = ReadFuzzSeeds(std::filesystem::path(QXK_FUZZ_CORPUS) / "card_files");
    int compared = 0, rsa = 0;
    for (const auto& [name, bytes] : seeds) {
        if (bytes.size() < 3 || bytes[0] != kCardCertificate || bytes[1] % 32 != 0) continue;
        const Bytes der(bytes.begin() + 2, bytes.end());
        const unsigned char* cursor = der.data();
        std::unique_ptr<X509, decltype(&X509_free)> x509(
            d2i_X509(nullptr, &cursor, static_cast<long>(der.size())), X509_free);
        ASSERT_TRUE(x509) << name;
        const Bytes serial = Encoded(X509_get0_serialNumber(x509.get()), i2d_ASN1_INTEGER);
        const Bytes issuer = Encoded(X509_get_issuer_name(x509.get()), i2d_X509_NAME);
        const Bytes subject = Encoded(X509_get_subject_name(x509.get()), i2d_X509_NAME);
        CardCertificateValues values;
        const QXR status =
            ReadCardCertificate(der.data(), der.size(), ContainerKeyBlock{}, &values);
        if (serial[1] > 0x7F || issuer.size() > 256 || subject.size() > 256) {
            EXPECT_EQ(status, QXR_INVALID_DATA) << name;
            continue;
        }
        ASSERT_EQ(status, QXR_OK) << name;
        EXPECT_EQ(values.serial, serial) << name;
        EXPECT_EQ(values.issuer, issuer) << name;
        EXPECT_EQ(values.subject, subject) << name;
        const ASN1_OCTET_STRING* keyId = X509_get0_subject_key_id(x509.get());
        const Bytes id = keyId ? Bytes(ASN1_STRING_get0_data(keyId),
                                       ASN1_STRING_get0_data(keyId) + ASN1_STRING_length(keyId))
                               : Bytes{};
        EXPECT_EQ(values.id, id) << name;
        EXPECT_EQ(TokenTime(der, CERT_PROP_NOT_BEFORE),
                  OpenSslTime(X509_get0_notBefore(x509.get())))
            << name;
        EXPECT_EQ(TokenTime(der, CERT_PROP_NOT_AFTER), OpenSslTime(X509_get0_notAfter(x509.get())))
            << name;
        const Bytes modulus = OpenSslModulus(x509.get());
        EXPECT_EQ(TokenModulus(der), modulus) << name;
        ++compared;
        rsa += !modulus.empty();
    }
    EXPECT_GE(compared, 3);
    EXPECT_GE(rsa, 1);
}
