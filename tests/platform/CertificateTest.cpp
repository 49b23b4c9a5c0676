/*
 * Drives ICertificate through creation, registration into the user's certificate stores, removal
 * and property queries, reading the stores back with the helpers of CertTestSupport.h. A root, an
 * issuing authority under it and a user certificate under that are built once for the suite, and
 * each test has its own ScopedCertRoot. Register chooses stores from the certificate class and,
 * for authorities, from whether issuer and subject names match. UnRegister finds entries by public
 * key. GetProperty answers from the decoded certificate and reports sizes back through its size
 * argument.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CertTestSupport.h"
#include "platform/CertStore.h"
#include "platform/Certificate.h"
#include "support/TempFolder.h"
#include "support/TestCertificates.h"

namespace {

constexpr const char* kProvider = "Tavrimon QXK40652 CSP V1.0";
constexpr const char* kContainer = "\\\\@1\\Signing";
// Every store a registration can touch; ExpectStores checks all of them, so an entry in an
// unexpected store fails the test.
constexpr const char* kAllStores[] = {"MY", "TARNEQ", "CA", "ROOT"};

using Bytes = std::vector<std::uint8_t>;

class CertificateTest : public testing::Test {
protected:
    // Built once for the suite: s_root is signed with the key from MakeTestKey(true), s_authority
    // is issued by s_root, and s_user is issued by s_authority with the key usage and serial that
    // PropertiesMatchOpenSsl checks.
    static void SetUpTestSuite() {
        s_root = MakeTestCert({.subject = {{"CN", "Test Root"}, {"O", "Org"}}, .authority = true},
                              nullptr, MakeTestKey(true));
        s_authority = MakeTestCert(
            {.subject = {{"CN", "Test Issuing"}, {"O", "Org"}}, .authority = true}, &s_root);
        s_user = MakeTestCert({.subject = {{"CN", "Alice"}},
                               .keyUsage = "digitalSignature,keyEncipherment",
                               .serial = {0x80, 0x11, 0x22}},
                              &s_authority);
    }
    // Resets the shared certificates at suite end, so their OpenSSL objects are released there
    // rather than at static destruction.
    static void TearDownTestSuite() { s_root = s_authority = s_user = {}; }

    // Every store holds exactly the listed certificates.
    static void ExpectStores(const std::map<std::string, std::vector<Bytes>>& expected) {
        // A store absent from expected must be empty; a listed one must hold exactly those DER
        // blobs, in listing order.
        for (const char* store : kAllStores) {
            auto it = expected.find(store);
            EXPECT_EQ(StoreCertificates(store),
                      it == expected.end() ? std::vector<Bytes>{} : it->second)
                << store;
        }
    }

    static TestCert s_root, s_authority, s_user;
    ScopedCertRoot m_root;
};

TestCert CertificateTest::s_root, CertificateTest::s_authority, CertificateTest::s_user;

// Full DER of an X509 name, measured first with a null output and then written.
Bytes Encoded(const X509_NAME* name) {
    Bytes out(static_cast<std::size_t>(i2d_X509_NAME(name, nullptr)));
    unsigned char* cursor = out.data();
    i2d_X509_NAME(name, &cursor);
    return out;
}

// Bytes of a number in the machine's own byte order, the form in which GetProperty returns
// fixed-size values.
template <typename T>
Bytes BytesOfNumber(T number) {
    Bytes bytes(sizeof number);
    std::memcpy(bytes.data(), &number, sizeof number);
    return bytes;
}

}  // namespace

TEST_F(CertificateTest, RegistersFindsAndRemovesEachClassInItsStores) {
    // User certificates go to MY and TARNEQ, an issued authority goes to CA, and the self-signed
    // root goes to ROOT.
    const struct {
        const TestCert& cert;
        std::uint32_t certClass;
        std::vector<std::string> stores;
    } cases[] = {
        {s_user, CERT_CLASS_USER, {"MY", "TARNEQ"}},
        {s_authority, CERT_CLASS_AUTHORITY, {"CA"}},
        {s_root, CERT_CLASS_AUTHORITY, {"ROOT"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stores.front());
        auto certificate = MakeCertificate(c.certClass, c.cert.der);
        ASSERT_TRUE(certificate);
        // IsRegistered returns a status: CRYPT_E_NOT_FOUND before registration and 0 once the
        // entries exist.
        EXPECT_EQ(certificate->IsRegistered(), static_cast<std::uint32_t>(CRYPT_E_NOT_FOUND));
        ASSERT_EQ(certificate->Register(kProvider, kContainer, CERT_SPEC_SIGNATURE), QXR_OK);
        // Registering twice succeeds and still leaves one entry per store, as checked below.
        ASSERT_EQ(certificate->Register(kProvider, kContainer, CERT_SPEC_SIGNATURE), QXR_OK);
        std::map<std::string, std::vector<Bytes>> expected;
        for (const auto& store : c.stores) {
            expected[store] = {c.cert.der};
            auto entries = StoreEntries(store.c_str());
            ASSERT_EQ(entries.size(), 1u);
            // CERT_SPEC_SIGNATURE is stored as AT_SIGNATURE, with provider type PROV_RSA_FULL and
            // the caller's container and provider names.
            EXPECT_EQ(entries[0].keyProvInfo,
                      (CertKeyProvInfo{kContainer, kProvider, PROV_RSA_FULL, 0, AT_SIGNATURE}));
        }
        ExpectStores(expected);
        EXPECT_EQ(certificate->IsRegistered(), 0u);

        // UnRegister clears every store the certificate went to; a second call finds nothing and
        // returns QXR_FAILED.
        ASSERT_EQ(certificate->UnRegister(), QXR_OK);
        ExpectStores({});
        EXPECT_EQ(certificate->IsRegistered(), static_cast<std::uint32_t>(CRYPT_E_NOT_FOUND));
        EXPECT_EQ(certificate->UnRegister(), QXR_FAILED);
    }
}

TEST_F(CertificateTest, KeySpecComesFromTheArgumentOrTheKeyUsage) {
    // An explicit spec wins over key usage. With spec 0, keyEncipherment or no key usage at all
    // gives AT_KEYEXCHANGE, while digitalSignature or nonRepudiation alone gives AT_SIGNATURE.
    // Spec 2 with encipherment usages also gives AT_KEYEXCHANGE.
    const struct {
        std::uint32_t keySpec;
        const char* keyUsage;
        std::uint32_t stored;
    } cases[] = {
        {CERT_SPEC_EXCHANGE, "digitalSignature", AT_KEYEXCHANGE},
        {CERT_SPEC_SIGNATURE, "keyEncipherment", AT_SIGNATURE},
        {0, "keyEncipherment", AT_KEYEXCHANGE},
        {0, "digitalSignature", AT_SIGNATURE},
        {0, "nonRepudiation", AT_SIGNATURE},
        {2, "keyEncipherment,dataEncipherment", AT_KEYEXCHANGE},
        {0, "", AT_KEYEXCHANGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.keySpec << " " << c.keyUsage);
        TestCert cert = MakeTestCert({.subject = {{"CN", "Bob"}}, .keyUsage = c.keyUsage}, &s_root);
        auto certificate = MakeCertificate(CERT_CLASS_USER, cert.der);
        ASSERT_EQ(certificate->Register(kProvider, kContainer, c.keySpec), QXR_OK);
        auto entries = StoreEntries("MY");
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].keyProvInfo->keySpec, c.stored);
        // Removing each case's certificate keeps MY at one entry for the next case.
        ASSERT_EQ(certificate->UnRegister(), QXR_OK);
    }
}

// An authority goes to ROOT only when its issuer is its own, non-empty name: common names
// alone do not decide, so two certificates without common names are not taken for one.
TEST_F(CertificateTest, SelfSignedMeansTheSameNonEmptyName) {
    // Self-signed with only an organisation, so its issuer equals its non-empty subject and it
    // goes to ROOT.
    TestCert namedOnlyByOrg = MakeTestCert({.subject = {{"O", "Org Root"}}, .authority = true});
    // No subject at all: subject and issuer match but are empty, so it is filed under CA.
    TestCert noNames = MakeTestCert({.authority = true});
    // Has s_root's common name but a different organisation and is issued by s_root, so its full
    // issuer and subject names differ.
    TestCert lookAlike = MakeTestCert(
        {.subject = {{"CN", "Test Root"}, {"O", "Other"}}, .authority = true}, &s_root);
    TestCert orgIssuer = MakeTestCert({.subject = {{"O", "A"}}, .authority = true});
    // Neither name has a common name, and the organisations A and B differ, so this is no root.
    TestCert orgSubject = MakeTestCert({.subject = {{"O", "B"}}, .authority = true}, &orgIssuer);
    const struct {
        const TestCert& cert;
        const char* store;
    } cases[] = {{namedOnlyByOrg, "ROOT"}, {noNames, "CA"}, {lookAlike, "CA"}, {orgSubject, "CA"}};
    for (const auto& c : cases) {
        auto certificate = MakeCertificate(CERT_CLASS_AUTHORITY, c.cert.der);
        ASSERT_EQ(certificate->Register(kProvider, kContainer, 0), QXR_OK);
        ExpectStores({{c.store, {c.cert.der}}});
        ASSERT_EQ(certificate->UnRegister(), QXR_OK);
    }
}

TEST_F(CertificateTest, RemovalMatchesThePublicKeyAndPrefersTheCertificateItself) {
    // A renewed certificate of the same key pair removes the registered one.
    TestCert renewed =
        MakeTestCert({.subject = {{"CN", "Alice"}}, .serial = {0x42}}, &s_authority, s_user.key);
    // The temporary certificate object is released at the end of this statement; its store entries
    // stay.
    ASSERT_EQ(MakeCertificate(CERT_CLASS_USER, s_user.der)->Register(kProvider, kContainer, 1),
              QXR_OK);
    auto renewedCertificate = MakeCertificate(CERT_CLASS_USER, renewed.der);
    // The renewed certificate, never registered itself, already counts as registered because its
    // public key matches the stored entry, and its UnRegister removes that entry from both stores.
    EXPECT_EQ(renewedCertificate->IsRegistered(), 0u);
    ASSERT_EQ(renewedCertificate->UnRegister(), QXR_OK);
    ExpectStores({});

    // With both registered, each removes itself.
    ASSERT_EQ(MakeCertificate(CERT_CLASS_USER, s_user.der)->Register(kProvider, kContainer, 1),
              QXR_OK);
    ASSERT_EQ(renewedCertificate->Register(kProvider, kContainer, 1), QXR_OK);
    // With both certificates stored under one key, the renewed one removes its own entries and
    // leaves s_user's in both user stores.
    ASSERT_EQ(renewedCertificate->UnRegister(), QXR_OK);
    ExpectStores({{"MY", {s_user.der}}, {"TARNEQ", {s_user.der}}});
}

TEST_F(CertificateTest, RemovalGoesOnInTheOtherStoreAndReportsWhatWasMissing) {
    auto certificate = MakeCertificate(CERT_CLASS_USER, s_user.der);
    ASSERT_EQ(certificate->Register(kProvider, kContainer, 1), QXR_OK);
    X509CertInfo info;
    ASSERT_EQ(DecodeX509Certificate(s_user.der.data(), s_user.der.size(), &info), QXR_OK);
    CCertStore my;
    ASSERT_EQ(CCertStore::Open("MY", &my), ERROR_SUCCESS);
    // With the MY entry deleted directly, UnRegister reports QXR_FAILED, yet it still removes the
    // TARNEQ entry.
    ASSERT_EQ(my.Delete(info.thumbprint), ERROR_SUCCESS);
    EXPECT_EQ(certificate->UnRegister(), QXR_FAILED);
    ExpectStores({});
}

TEST_F(CertificateTest, BadArgumentsAndBytesThatAreNoCertificate) {
    ICertificate* out = nullptr;
    const Bytes der = s_user.der;
    const auto length = static_cast<std::uint32_t>(der.size());
    // A null data pointer, a zero length, a null output and certificate class 3 are each refused,
    // and out stays null.
    EXPECT_EQ(ICertificate::CreateICertificate(1, nullptr, length, &out), QXR_INVALID_PARAM);
    EXPECT_EQ(ICertificate::CreateICertificate(1, der.data(), 0, &out), QXR_INVALID_PARAM);
    EXPECT_EQ(ICertificate::CreateICertificate(1, der.data(), length, nullptr), QXR_INVALID_PARAM);
    EXPECT_EQ(ICertificate::CreateICertificate(3, der.data(), length, &out), QXR_INVALID_PARAM);
    EXPECT_EQ(out, nullptr);

    auto good = MakeCertificate(CERT_CLASS_USER, der);
    // Register needs both a provider name and a container name.
    EXPECT_EQ(good->Register(nullptr, kContainer, 1), QXR_INVALID_PARAM);
    EXPECT_EQ(good->Register(kProvider, nullptr, 1), QXR_INVALID_PARAM);
    std::uint32_t value = 0;
    // ReservedQuery refuses a null pointer and otherwise reports QXR_NOT_IMPLEMENTED; ReservedZero
    // returns QXR_OK.
    EXPECT_EQ(good->ReservedQuery(&value), QXR_NOT_IMPLEMENTED);
    EXPECT_EQ(good->ReservedQuery(nullptr), QXR_INVALID_PARAM);
    EXPECT_EQ(good->ReservedZero(), QXR_OK);

    Bytes cut(der.begin(), der.begin() + der.size() / 2);
    // Creation accepts bytes that do not decode: a half-length cut, a short encoding and a single
    // byte all yield objects, and the failure shows only on use. Register then returns
    // QXR_CERT_INVALID, IsRegistered returns CRYPT_E_ASN1_BADTAG and GetProperty returns
    // QXR_INVALID_DATA.
    for (const Bytes& bad : {cut, Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, Bytes{0xFF}}) {
        auto certificate = MakeCertificate(CERT_CLASS_USER, bad);
        ASSERT_TRUE(certificate);
        EXPECT_EQ(certificate->Register(kProvider, kContainer, 1), QXR_CERT_INVALID);
        EXPECT_EQ(certificate->UnRegister(), QXR_FAILED);
        EXPECT_EQ(certificate->IsRegistered(), static_cast<std::uint32_t>(CRYPT_E_ASN1_BADTAG));
        std::uint8_t buffer[64];
        std::uint32_t size = sizeof buffer;
        EXPECT_EQ(certificate->GetProperty(CERT_PROP_VERSION, buffer, &size, false),
                  QXR_INVALID_DATA);
    }
    // None of the rejected registrations reached any store.
    ExpectStores({});
}

// Each property against what OpenSSL reads from the same certificate.
TEST_F(CertificateTest, PropertiesMatchOpenSsl) {
    X509* x509 = s_user.x509.get();
    // The serial property is the whole DER INTEGER as OpenSSL encodes it, tag and length included;
    // the zero before 0x80 keeps the value positive.
    Bytes serial(static_cast<std::size_t>(i2d_ASN1_INTEGER(X509_get0_serialNumber(x509), nullptr)));
    unsigned char* cursor = serial.data();
    i2d_ASN1_INTEGER(X509_get0_serialNumber(x509), &cursor);
    ASSERT_EQ(serial, (Bytes{0x02, 0x04, 0x00, 0x80, 0x11, 0x22}));
    const ASN1_BIT_STRING* publicKey = X509_get0_pubkey_bitstr(x509);
    const ASN1_OCTET_STRING* keyId = X509_get0_subject_key_id(x509);
    // The subject key id property is one length byte followed by the key id bytes.
    Bytes keyIdProperty = {static_cast<std::uint8_t>(ASN1_STRING_length(keyId))};
    keyIdProperty.insert(keyIdProperty.end(), ASN1_STRING_get0_data(keyId),
                         ASN1_STRING_get0_data(keyId) + ASN1_STRING_length(keyId));
    // Text properties end with a zero byte, so Alice gives six bytes. The version reads 2, the
    // encoded value of X.509 version 3. Key usage 0xA0 is digitalSignature (0x80) plus
    // keyEncipherment (0x20); s_root yields a single zero byte.
    const struct {
        const TestCert& cert;
        std::uint32_t property;
        bool text;
        Bytes value;
    } cases[] = {
        {s_user, CERT_PROP_SUBJECT, true, {'A', 'l', 'i', 'c', 'e', 0}},
        {s_user, CERT_PROP_SUBJECT, false, Encoded(X509_get_subject_name(x509))},
        {s_user, CERT_PROP_ISSUER, true,
         Bytes{'T', 'e', 's', 't', ' ', 'I', 's', 's', 'u', 'i', 'n', 'g', 0}},
        {s_user, CERT_PROP_ISSUER, false, Encoded(X509_get_issuer_name(x509))},
        {s_user, CERT_PROP_VERSION, false, BytesOfNumber(std::uint32_t{2})},
        {s_user, CERT_PROP_SERIAL_NUMBER, false, serial},
        // ECDSA signatures have no parameters; RSA ones a NULL.
        {s_user, CERT_PROP_SIGNATURE_ALGORITHM, false, {}},
        {s_authority, CERT_PROP_SIGNATURE_ALGORITHM, false, {0x05, 0x00}},
        // 2020-01-01 and 2030-01-01 as file times.
        {s_user, CERT_PROP_NOT_BEFORE, false, BytesOfNumber(std::uint64_t{132223104000000000})},
        {s_user, CERT_PROP_NOT_AFTER, false, BytesOfNumber(std::uint64_t{135379296000000000})},
        {s_user, CERT_PROP_PUBLIC_KEY, false,
         Bytes(ASN1_STRING_get0_data(publicKey),
               ASN1_STRING_get0_data(publicKey) + ASN1_STRING_length(publicKey))},
        {s_user, CERT_PROP_KEY_USAGE, false, {0xA0}},
        {s_root, CERT_PROP_KEY_USAGE, false, {0x00}},
        {s_user, CERT_PROP_SUBJECT_KEY_ID, false, keyIdProperty},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.property << (c.text ? " text" : ""));
        auto certificate = MakeCertificate(CERT_CLASS_USER, c.cert.der);
        // 600 bytes holds every expected value in the table.
        std::uint8_t buffer[600];
        std::uint32_t size = sizeof buffer;
        ASSERT_EQ(certificate->GetProperty(c.property, buffer, &size, c.text), QXR_OK);
        EXPECT_EQ(Bytes(buffer, buffer + size), c.value);
        // Empty values are not probed further, because one byte short would wrap the unsigned
        // size.
        if (c.value.empty()) continue;
        // One byte short makes GetProperty refuse and write the needed size back; for the Alice
        // text, 5 is asked and 6 comes back.
        size = static_cast<std::uint32_t>(c.value.size() - 1);
        EXPECT_EQ(certificate->GetProperty(c.property, buffer, &size, c.text),
                  QXR_BUFFER_TOO_SMALL);
        EXPECT_EQ(size, c.value.size());
    }
}

TEST_F(CertificateTest, PropertiesThatCannotBeAnswered) {
    // A 600-character common name, no subject key id and a 130-byte serial.
    const std::string longName(600, 'n');
    TestCert longNames = MakeTestCert(
        {.subject = {{"CN", longName}}, .subjectKeyId = false, .serial = Bytes(130, 0x11)});
    auto certificate = MakeCertificate(CERT_CLASS_USER, longNames.der);
    std::uint8_t buffer[1024];
    std::uint32_t size = sizeof buffer;
    // Common names are cut to their limits; encoded names that long are refused.
    ASSERT_EQ(certificate->GetProperty(CERT_PROP_SUBJECT, buffer, &size, true), QXR_OK);
    // The subject text keeps 259 characters plus the zero byte, 260 bytes in all; the issuer text
    // of this self-signed certificate keeps 511 plus the zero, 512 bytes.
    EXPECT_EQ(size, 260u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer)), longName.substr(0, 259));
    size = sizeof buffer;
    ASSERT_EQ(certificate->GetProperty(CERT_PROP_ISSUER, buffer, &size, true), QXR_OK);
    EXPECT_EQ(size, 512u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer)), longName.substr(0, 511));
    // The binary forms of the long names, the 130-byte serial and the absent key id all give
    // QXR_INVALID_DATA.
    for (std::uint32_t property :
         {CERT_PROP_SUBJECT, CERT_PROP_ISSUER, CERT_PROP_SERIAL_NUMBER, CERT_PROP_SUBJECT_KEY_ID}) {
        size = sizeof buffer;
        EXPECT_EQ(certificate->GetProperty(property, buffer, &size, false), QXR_INVALID_DATA)
            << property;
    }
    // Property ids 0 and 11 fall outside the accepted set.
    for (std::uint32_t property : {0u, 11u}) {
        size = sizeof buffer;
        EXPECT_EQ(certificate->GetProperty(property, buffer, &size, false), QXR_INVALID_PARAM);
    }
    // A null buffer or a null size pointer is refused.
    EXPECT_EQ(certificate->GetProperty(CERT_PROP_VERSION, nullptr, &size, false),
              QXR_INVALID_PARAM);
    EXPECT_EQ(certificate->GetProperty(CERT_PROP_VERSION, buffer, nullptr, false),
              QXR_INVALID_PARAM);

    // A certificate with no subject attributes yields subject text of only the terminating zero.
    TestCert noNames = MakeTestCert({});
    size = sizeof buffer;
    ASSERT_EQ(MakeCertificate(CERT_CLASS_USER, noNames.der)
                  ->GetProperty(CERT_PROP_SUBJECT, buffer, &size, true),
              QXR_OK);
    EXPECT_EQ(Bytes(buffer, buffer + size), Bytes{0});
}
