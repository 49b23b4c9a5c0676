/*
 * Checks how DecodeX509Certificate chooses subject and issuer display names, using certificates
 * built with OpenSSL through TestCert. The first test walks the name attributes in priority order
 * on self-signed certificates, so the issuer's display name must equal the subject's. The second
 * adds alternative-name e-mail extensions with WithAltNameEmail to show the fallback taken when
 * the names hold no usable attribute.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/CertX509.h"
#include "support/TestCertificates.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Names = std::vector<std::pair<std::string, std::string>>;

// The certificate with an alternative-name extension (nid) naming the address, signed again.
Bytes WithAltNameEmail(const TestCert& cert, int nid, const std::string& address) {
    // Changes the TestCert's own X509 object in place; after the new signature, the DER held in
    // cert no longer matches that object.
    X509* x509 = cert.x509.get();
    X509V3_CTX context;
    // The certificate itself is given as both issuer and subject of the extension context.
    X509V3_set_ctx(&context, x509, x509, nullptr, nullptr, 0);
    X509_EXTENSION* extension =
        X509V3_EXT_conf_nid(nullptr, &context, nid, ("email:" + address).c_str());
    EXPECT_TRUE(extension && X509_add_ext(x509, extension, -1));
    // X509_add_ext stores its own copy, so the extension built here is freed at once.
    X509_EXTENSION_free(extension);
    EXPECT_GT(X509_sign(x509, cert.key.get(), EVP_sha256()), 0);
    // The first i2d call, with a null output, only measures; the second writes into der and
    // advances cursor.
    Bytes der(static_cast<std::size_t>(i2d_X509(x509, nullptr)));
    unsigned char* cursor = der.data();
    i2d_X509(x509, &cursor);
    return der;
}

}  // namespace

TEST(CertX509Test, DisplayNameIsTheFirstOfCommonNameUnitOrganisationAndEmail) {
    // Each case lists subject attributes in certificate order. A country attribute whose value is
    // CN is not a common name and is never picked; with only a country, or with no attributes, the
    // display name is empty.
    const struct {
        const char* name;
        Names subject;
        const char* expected;
    } cases[] = {
        {"common name first", {{"O", "Org"}, {"OU", "Unit"}, {"CN", "Alice"}}, "Alice"},
        {"the first of two common names", {{"CN", "First"}, {"CN", "Second"}}, "First"},
        {"unit without common name", {{"O", "Org"}, {"OU", "Unit"}}, "Unit"},
        {"organisation", {{"C", "CN"}, {"emailAddress", "a@example.org"}, {"O", "Org"}}, "Org"},
        {"e-mail address of the name",
         {{"C", "CN"}, {"emailAddress", "a@example.org"}},
         "a@example.org"},
        {"UTF-8 text", {{"CN", "张三"}}, "张三"},
        {"none of them", {{"C", "CN"}}, ""},
        {"empty name", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TestCert cert = MakeTestCert({.subject = c.subject});
        X509CertInfo info;
        ASSERT_EQ(DecodeX509Certificate(cert.der.data(), cert.der.size(), &info), QXR_OK);
        EXPECT_EQ(info.subjectDisplayName, c.expected);
        EXPECT_EQ(info.issuerDisplayName, c.expected) << "self-signed";
    }
}

TEST(CertX509Test, DisplayNameFallsBackToTheAlternativeNamesEmail) {
    const TestCert root = MakeTestCert({.subject = {{"CN", "Root"}}, .authority = true});
    // user's subject holds only a country, so its display name comes from the subject alternative
    // name, while the issuer side takes root's common name.
    const TestCert user = MakeTestCert({.subject = {{"C", "CN"}}}, &root);
    X509CertInfo info;
    const Bytes withSubjectAltName = WithAltNameEmail(user, NID_subject_alt_name, "u@example.org");
    ASSERT_EQ(DecodeX509Certificate(withSubjectAltName.data(), withSubjectAltName.size(), &info),
              QXR_OK);
    EXPECT_EQ(info.subjectDisplayName, "u@example.org");
    EXPECT_EQ(info.issuerDisplayName, "Root");

    // nameless is self-signed with only a country, so neither name has a usable attribute; the
    // issuer alternative name fills in only the issuer display name.
    const TestCert nameless = MakeTestCert({.subject = {{"C", "CN"}}});
    const Bytes withIssuerAltName =
        WithAltNameEmail(nameless, NID_issuer_alt_name, "ca@example.org");
    ASSERT_EQ(DecodeX509Certificate(withIssuerAltName.data(), withIssuerAltName.size(), &info),
              QXR_OK);
    EXPECT_EQ(info.subjectDisplayName, "");
    EXPECT_EQ(info.issuerDisplayName, "ca@example.org");
}
