// A token certificate's identifier through the built module, on a formatted key served as
// /dev/hidraw0: the key keeps it in the key block of the certificate's pair, which holds 20
// bytes and keeps an identifier the pair has. The process that stores the certificate reads
// back what a fresh process (PyKCS11) reads and finds by; an identifier the block cannot
// hold is refused, on creation (also pkcs11-tool's) and on a change, and nothing is stored
// then. OpenSSL gives the subject key identifier a certificate shows when neither it nor its
// pair has one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkcs11/FormattedKeys.h"
#include "softcrypto/OpenSslOracle.h"
#include "support/TestCertificates.h"

namespace {

constexpr const char* kLabel = "Identifiers";

// A fresh process: for each label and identifier (hex) given, the identifier of the
// certificate of that label and how many certificates that identifier finds.
constexpr const char* kReader = R"(import sys
import PyKCS11
module, token = sys.argv[1:3]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
slot = [s for s in lib.getSlotList(tokenPresent=True)
        if lib.getTokenInfo(s).label.strip() == token][0]
session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION)
certificate = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE)]
for label, wanted in zip(sys.argv[3::2], sys.argv[4::2]):
    found = session.findObjects(certificate + [(PyKCS11.CKA_LABEL, label)])
    ids = [bytes(session.getAttributeValue(o, [PyKCS11.CKA_ID], allAsBinary=True)[0]).hex()
           for o in found]
    by_id = session.findObjects(certificate + [(PyKCS11.CKA_ID, bytes.fromhex(wanted))])
    print(label, ",".join(ids) or "-", len(by_id))
)";

// What a stored certificate's identifier is.
enum class Shows {
    Given,          // the one its template gave
    PairsId,        // its pair's, which the pair had before
    KeyIdentifier,  // its subject key identifier
};

// A certificate created with an identifier of that length onto a pair with or without one,
// and then set to it. A refused identifier leaves the pair without a certificate: one
// without an identifier stands in for the change, which shows as that one does.
struct IdRow {
    const char* name;
    std::size_t idLength;
    CK_RV created;
    Shows shows;
    CK_RV set;
};

constexpr IdRow kBarePairRows[] = {
    {"empty", 0, CKR_OK, Shows::KeyIdentifier, CKR_ATTRIBUTE_READ_ONLY},
    {"10 bytes", 10, CKR_OK, Shows::Given, CKR_OK},
    {"20 bytes", 20, CKR_OK, Shows::Given, CKR_OK},
    {"21 bytes", 21, CKR_ATTRIBUTE_VALUE_INVALID, Shows::KeyIdentifier,
     CKR_ATTRIBUTE_VALUE_INVALID},
    {"32 bytes", 32, CKR_ATTRIBUTE_VALUE_INVALID, Shows::KeyIdentifier,
     CKR_ATTRIBUTE_VALUE_INVALID},
};

constexpr IdRow kIdentifiedPairRows[] = {
    {"empty", 0, CKR_OK, Shows::PairsId, CKR_ATTRIBUTE_READ_ONLY},
    {"10 bytes", 10, CKR_OK, Shows::PairsId, CKR_ATTRIBUTE_READ_ONLY},
    {"20 bytes", 20, CKR_OK, Shows::PairsId, CKR_ATTRIBUTE_READ_ONLY},
    {"21 bytes", 21, CKR_ATTRIBUTE_VALUE_INVALID, Shows::PairsId, CKR_ATTRIBUTE_VALUE_INVALID},
    {"32 bytes", 32, CKR_ATTRIBUTE_VALUE_INVALID, Shows::PairsId, CKR_ATTRIBUTE_VALUE_INVALID},
};

std::string Hex(const Bytes& bytes) {
    std::string text;
    char digits[3];
    for (std::uint8_t byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

class CertificateIds : public FormattedKeys, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        FormattedKeys::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(ServeAndLoad(kLabel, &m_slot));
        m_session = OpenSession(m_slot, true);
        std::ofstream(Path("reader.py")) << kReader;
    }

    Bytes ValueOf(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        Bytes value(512);
        CK_ATTRIBUTE read{type, value.data(), value.size()};
        EXPECT_EQ(m_pFunctions->C_GetAttributeValue(m_session, object, &read, 1), CKR_OK);
        value.resize(read.ulValueLen);
        return value;
    }

    // A certificate of the public key, signed by a test authority, with a subject key
    // identifier.
    TestCert CertificateFor(CK_OBJECT_HANDLE publicKey, const std::string& name) {
        const PkeyPtr key =
            PublicPkey(ValueOf(publicKey, CKA_MODULUS), ValueOf(publicKey, CKA_PUBLIC_EXPONENT));
        EXPECT_NE(key, nullptr);
        const TestCert root = MakeTestCert({{{"CN", "Authority"}}, true});
        TestCertRequest request;
        request.subject = {{"CN", name}};
        return MakeTestCert(request, &root, TestKey(EVP_PKEY_dup(key.get()), EVP_PKEY_free));
    }

    // C_CreateObject of the certificate as a token object of that label, with the identifier
    // when one is given.
    CK_RV Store(const TestCert& certificate, const std::string& label, const Bytes* id,
                CK_OBJECT_HANDLE* stored) {
        unsigned char* subjectDer = nullptr;
        const int subjectLength =
            i2d_X509_NAME(X509_get_subject_name(certificate.x509.get()), &subjectDer);
        EXPECT_GT(subjectLength, 0);
        Bytes subject(subjectDer, subjectDer + subjectLength);
        OPENSSL_free(subjectDer);
        Bytes value = certificate.der;
        std::string text = label;
        Bytes identifier = id ? *id : Bytes{};
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE x509 = CKC_X_509;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                                     {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                     {CKA_TOKEN, &yes, sizeof yes},
                                     {CKA_LABEL, text.data(), text.size()},
                                     {CKA_SUBJECT, subject.data(), subject.size()},
                                     {CKA_VALUE, value.data(), value.size()},
                                     {CKA_ID, identifier.data(), identifier.size()}};
        return m_pFunctions->C_CreateObject(m_session, attributes,
                                            std::size(attributes) - (id ? 0 : 1), stored);
    }

    // pkcs11-tool's write of the certificate with that label and identifier.
    Output WriteWithPkcs11Tool(const TestCert& certificate, const std::string& label,
                               const Bytes& id) {
        const std::string der = Path(label + ".der");
        std::ofstream(der, std::ios::binary)
            .write(reinterpret_cast<const char*>(certificate.der.data()),
                   static_cast<std::streamsize>(certificate.der.size()));
        return Run(HostPrefix() + "pkcs11-tool --module '" + QXK_P11_MODULE + "' --login --pin " +
                   kUserPin + " --write-object " + der + " --type cert --label " + label +
                   " --id " + Hex(id));
    }

    std::vector<CK_OBJECT_HANDLE> FindById(const Bytes& id) {
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        Bytes wanted = id;
        CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                                     {CKA_ID, wanted.data(), wanted.size()}};
        return FindMatching(m_session, attributes, std::size(attributes));
    }

    CK_SLOT_ID m_slot = 0;
    CK_SESSION_HANDLE m_session = 0;
};

Bytes SubjectKeyIdentifier(const TestCert& certificate) {
    const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(certificate.x509.get());
    if (!id) return {};
    return Bytes(ASN1_STRING_get0_data(id), ASN1_STRING_get0_data(id) + ASN1_STRING_length(id));
}

}  // namespace

// Each row on a pair of its own, then one fresh process reads them all.
TEST_P(CertificateIds, AFreshProcessReadsAndFindsTheIdentifierTheWriterReads) {
    const bool pairHasId = GetParam();
    std::vector<std::string> expected;
    std::string reader = HostPrefix() + "/usr/bin/python3 '" + Path("reader.py") + "' '" +
                         QXK_P11_MODULE + "' " + kLabel;
    int row = 0;
    for (const IdRow& idRow : pairHasId ? kIdentifiedPairRows : kBarePairRows) {
        SCOPED_TRACE(idRow.name);
        const std::string label = "row" + std::to_string(row);
        // Ten bytes of the pair's own.
        const Bytes pairsId(10, static_cast<std::uint8_t>(0xA0 + row++));
        const auto [publicKey, privateKey] =
            GenerateRSAPair(m_session, 1024, label, pairHasId ? pairsId : Bytes{});
        ASSERT_NE(privateKey, 0u);
        const TestCert certificate = CertificateFor(publicKey, label);
        Bytes given(idRow.idLength);
        for (std::size_t i = 0; i < given.size(); ++i)
            given[i] = static_cast<std::uint8_t>(0xC0 + i);

        if (idRow.created != CKR_OK) {
            const Output written = WriteWithPkcs11Tool(certificate, label, given);
            EXPECT_NE(written.status, 0) << written.text;
            EXPECT_THAT(written.text, testing::HasSubstr("CKR_ATTRIBUTE_VALUE_INVALID"));
        }
        CK_OBJECT_HANDLE stored = 0;
        ASSERT_EQ(Store(certificate, label, &given, &stored), idRow.created);
        if (idRow.created != CKR_OK) {
            EXPECT_TRUE(Find(m_session, CKO_CERTIFICATE, label).empty()) << "nothing stored";
            ASSERT_EQ(Store(certificate, label, nullptr, &stored), CKR_OK);
        }
        const Bytes shown = idRow.shows == Shows::Given     ? given
                            : idRow.shows == Shows::PairsId ? pairsId
                                                            : SubjectKeyIdentifier(certificate);
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(ValueOf(stored, CKA_ID), shown);
        EXPECT_EQ(FindById(shown), std::vector<CK_OBJECT_HANDLE>{stored});

        CK_ATTRIBUTE change{CKA_ID, given.data(), given.size()};
        EXPECT_EQ(m_pFunctions->C_SetAttributeValue(m_session, stored, &change, 1), idRow.set);
        EXPECT_EQ(ValueOf(stored, CKA_ID), shown);

        reader += " " + label + " " + Hex(shown);
        expected.push_back(label + " " + Hex(shown) + " 1");
    }

    const Output read = Run(reader);
    ASSERT_EQ(read.status, 0) << read.text;
    std::istringstream lines(read.text);
    std::vector<std::string> readLines;
    for (std::string line; std::getline(lines, line);) readLines.push_back(line);
    EXPECT_EQ(readLines, expected);
}

INSTANTIATE_TEST_SUITE_P(Pairs, CertificateIds, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "PairWithId" : "PairWithoutId");
                         });
