// A certificate's label through the built module, on a formatted key served as /dev/hidraw0:
// the label a caller gives is the one it reads back, in this process and in a fresh one, and
// the keys of its pair read it too; a certificate is refused only where storing it would
// change what another certificate or container is called, and nothing is written then.
// NSS's certutil and cmsutil, GnuTLS's p11tool and pkcs11-tool are the callers; OpenSSL
// checks the signature NSS makes by the certificate's nickname.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkcs11/FormattedKeys.h"
#include "softcrypto/OpenSslOracle.h"
#include "support/TestCertificates.h"

using testing::HasSubstr;

namespace {

constexpr const char* kLabel = "Labels";

class CertificateLabels : public FormattedKeys {
protected:
    void SetUp() override {
        FormattedKeys::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(ServeAndLoad(kLabel, &m_slot));
        m_session = OpenSession(m_slot, true);
    }

    Output Tool(const std::string& arguments) {
        return Run(HostPrefix() + "pkcs11-tool --module '" + QXK_P11_MODULE + "' --login --pin " +
                   kUserPin + " " + arguments);
    }

    std::vector<CK_OBJECT_HANDLE> Find(CK_OBJECT_CLASS objectClass, const std::string& label) {
        return FormattedKeys::Find(m_session, objectClass, label);
    }

    std::size_t CountOf(CK_OBJECT_CLASS objectClass) {
        CK_ATTRIBUTE wanted{CKA_CLASS, &objectClass, sizeof objectClass};
        CK_OBJECT_HANDLE found[16];
        CK_ULONG count = 0;
        EXPECT_EQ(m_pFunctions->C_FindObjectsInit(m_session, &wanted, 1), CKR_OK);
        EXPECT_EQ(m_pFunctions->C_FindObjects(m_session, found, std::size(found), &count), CKR_OK);
        EXPECT_EQ(m_pFunctions->C_FindObjectsFinal(m_session), CKR_OK);
        return count;
    }

    Bytes ValueOf(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE read{type, nullptr, 0};
        EXPECT_EQ(m_pFunctions->C_GetAttributeValue(m_session, object, &read, 1), CKR_OK);
        Bytes value(read.ulValueLen);
        read.pValue = value.data();
        EXPECT_EQ(m_pFunctions->C_GetAttributeValue(m_session, object, &read, 1), CKR_OK);
        value.resize(read.ulValueLen);
        return value;
    }

    // A certificate of the public key of the object, signed by a test authority, as a DER
    // file of that name.
    std::string CertificateFor(CK_OBJECT_HANDLE publicKey, const std::string& name) {
        const PkeyPtr key =
            PublicPkey(ValueOf(publicKey, CKA_MODULUS), ValueOf(publicKey, CKA_PUBLIC_EXPONENT));
        EXPECT_NE(key, nullptr);
        const TestCert root = MakeTestCert({{{"CN", "Authority"}}, true});
        TestCertRequest request;
        request.subject = {{"CN", name}};
        // Certificates of one issuer name differ in their serial numbers, or NSS refuses the
        // later ones.
        request.serial = {++m_lastSerial};
        const TestCert issued =
            MakeTestCert(request, &root, TestKey(EVP_PKEY_dup(key.get()), EVP_PKEY_free));
        const std::string file = Path(name + ".der");
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(issued.der.data()),
                   static_cast<std::streamsize>(issued.der.size()));
        return file;
    }

    // The public key of a pair pkcs11-tool generated with that one-byte id.
    CK_OBJECT_HANDLE PublicKeyOfId(CK_BYTE id) {
        CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
        CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &publicClass, sizeof publicClass},
                                 {CKA_ID, &id, sizeof id}};
        CK_OBJECT_HANDLE found = 0;
        CK_ULONG count = 0;
        EXPECT_EQ(m_pFunctions->C_FindObjectsInit(m_session, wanted, std::size(wanted)), CKR_OK);
        EXPECT_EQ(m_pFunctions->C_FindObjects(m_session, &found, 1, &count), CKR_OK);
        EXPECT_EQ(m_pFunctions->C_FindObjectsFinal(m_session), CKR_OK);
        EXPECT_EQ(count, 1u);
        return found;
    }

    CK_SLOT_ID m_slot = 0;
    CK_SESSION_HANDLE m_session = 0;
    std::uint8_t m_lastSerial = 0;
};

}  // namespace

namespace {

enum class Writer { Nss, GnuTls, Pkcs11Tool };

// A pair made with or without a label, and a certificate given its key's label or another.
struct LabelRow {
    const char* name;
    const char* keyLabel;  // null: pkcs11-tool gives none
    bool bSameLabel;
};

constexpr LabelRow kLabelRows[] = {
    {"labelled key, the key's label", "keyL", true},
    {"labelled key, another label", "keyM", false},
    {"key without a label, its label", nullptr, true},
    {"key without a label, another label", nullptr, false},
    // A caller's name of the shape the module gives its own names.
    {"key labelled with a lower-case UUID, another label", "3f9e80a0-5c1d-4e2b-9a77-0123456789ab",
     false},
};

}  // namespace

class CertificateWriters : public CertificateLabels {
protected:
    // pkcs11-tool makes the pair with that one-byte id; answers the label its key reads.
    std::string MakePair(CK_BYTE id, const char* label) {
        char idText[3];
        std::snprintf(idText, sizeof idText, "%02x", id);
        const Output made =
            Tool(std::string("--keypairgen --key-type rsa:1024 --usage-sign --id ") + idText +
                 (label ? std::string(" --label ") + label : ""));
        EXPECT_EQ(made.status, 0) << made.text;
        const Bytes read = ValueOf(PublicKeyOfId(id), CKA_LABEL);
        return std::string(read.begin(), read.end());
    }

    void PrepareNss() {
        std::filesystem::create_directory(Path("nssdb"));
        std::ofstream(Path("pin")) << kUserPin << "\n";
        for (const std::string& command :
             {"certutil -N --empty-password -d " + NssDb(),
              "modutil -force -dbdir " + NssDb() + " -add Key -libfile '" + QXK_P11_MODULE + "'"}) {
            const Output ran = Run(HostPrefix() + command);
            ASSERT_EQ(ran.status, 0) << command << "\n" << ran.text;
        }
    }

    std::string NssDb() { return "sql:" + Path("nssdb"); }

    Output Write(Writer writer, const std::string& der, const std::string& label) {
        switch (writer) {
            case Writer::Nss:
                return Run(HostPrefix() + "certutil -A -h " + kLabel + " -f " + Path("pin") +
                           " -d " + NssDb() + " -t ,, -n '" + label + "' -i " + der);
            case Writer::GnuTls: {
                // p11tool loads certificates as PEM.
                const Output pem =
                    Run("openssl x509 -inform DER -in " + der + " -out " + der + ".pem");
                if (pem.status != 0) return pem;
                return Run(HostPrefix() + "GNUTLS_PIN=" + kUserPin +
                           " p11tool --batch --provider '" + QXK_P11_MODULE +
                           "' --login --write 'pkcs11:token=" + kLabel + "' --load-certificate " +
                           der + ".pem --label '" + label + "'");
            }
            case Writer::Pkcs11Tool:
                return Tool("--write-object " + der + " --type cert --label '" + label + "'");
        }
        return {};
    }

    // Every row on one key: stored, the label a fresh process reads, and the key's label.
    void WriteEachRow(Writer writer) {
        if (writer == Writer::Nss) {
            ASSERT_NO_FATAL_FAILURE(PrepareNss());
        }
        CK_BYTE id = 0x50;
        for (const LabelRow& row : kLabelRows) {
            SCOPED_TRACE(row.name);
            ++id;
            const std::string keyLabel = MakePair(id, row.keyLabel);
            ASSERT_FALSE(keyLabel.empty());
            const std::string given = row.bSameLabel ? keyLabel : "cert " + std::to_string(id);
            const Output written =
                Write(writer, CertificateFor(PublicKeyOfId(id), "row" + std::to_string(id)), given);
            ASSERT_EQ(written.status, 0) << written.text;

            EXPECT_EQ(Find(CKO_CERTIFICATE, given).size(), 1u) << written.text;
            const Output certificates = Tool("--list-objects --type cert");
            EXPECT_THAT(certificates.text, HasSubstr("label:      " + given + "\n"));
            // The pair is called as its certificate is, here and in a fresh process.
            EXPECT_EQ(Find(CKO_PRIVATE_KEY, given).size(), 1u);
            EXPECT_EQ(Find(CKO_PUBLIC_KEY, given).size(), 1u);
            const Output keys = Tool("--list-objects --type privkey");
            EXPECT_THAT(keys.text, HasSubstr("label:      " + given + "\n"));
            if (!row.bSameLabel) {
                EXPECT_TRUE(Find(CKO_PRIVATE_KEY, keyLabel).empty());
            }
        }
    }
};

TEST_F(CertificateWriters, NssStoresTheNicknameItGaveAndTheKeysTakeIt) {
    WriteEachRow(Writer::Nss);
}

TEST_F(CertificateWriters, P11toolStoresTheLabelItGaveAndTheKeysTakeIt) {
#ifdef QXK_HOST_PRELOAD
    // Measured with no module of ours at all: "p11tool --list-tokens" never ends with the
    // sanitizer's runtime preloaded, p11-kit's teardown waiting on glibc's locale lock.
    GTEST_SKIP() << "p11tool does not end under the sanitizer's runtime";
#endif
    WriteEachRow(Writer::GnuTls);
}

TEST_F(CertificateWriters, Pkcs11ToolStoresTheLabelItGaveAndTheKeysTakeIt) {
    WriteEachRow(Writer::Pkcs11Tool);
}

// Storing would rename a container another key lives in, or take the place of a certificate
// the pair has: refused, and nothing is written or renamed.
TEST_F(CertificateLabels, ACertificateThatWouldRenameOrReplaceAnotherIsRefused) {
    ASSERT_EQ(Tool("--keypairgen --key-type rsa:1024 --id 22 --label keyA --usage-sign").status, 0);
    ASSERT_EQ(Tool("--keypairgen --key-type rsa:1024 --id 23 --label keyB --usage-sign").status, 0);
    const std::string first = CertificateFor(PublicKeyOfId(0x22), "first");
    const std::size_t certificates = CountOf(CKO_CERTIFICATE);

    const Output takesOthersName = Tool("--write-object " + first + " --type cert --label keyB");
    EXPECT_NE(takesOthersName.status, 0) << takesOthersName.text;
    EXPECT_THAT(takesOthersName.text, HasSubstr("CKR_TEMPLATE_INCONSISTENT"));
    EXPECT_EQ(CountOf(CKO_CERTIFICATE), certificates) << "nothing written";
    EXPECT_EQ(Find(CKO_PRIVATE_KEY, "keyA").size(), 1u);
    EXPECT_EQ(Find(CKO_PRIVATE_KEY, "keyB").size(), 1u);

    ASSERT_EQ(Tool("--write-object " + first + " --type cert --label keyA").status, 0);
    const std::vector<CK_OBJECT_HANDLE> stored = Find(CKO_CERTIFICATE, "keyA");
    ASSERT_EQ(stored.size(), 1u);
    const Bytes firstValue = ValueOf(stored[0], CKA_VALUE);
    // A second certificate of the same key, under either name.
    const std::string second = CertificateFor(PublicKeyOfId(0x22), "second");
    for (const char* label : {"keyA", "renamed"}) {
        SCOPED_TRACE(label);
        const Output replaced =
            Tool("--write-object " + second + " --type cert --label " + std::string(label));
        EXPECT_NE(replaced.status, 0) << replaced.text;
        EXPECT_THAT(replaced.text, HasSubstr("CKR_TEMPLATE_INCONSISTENT"));
    }
    const std::vector<CK_OBJECT_HANDLE> kept = Find(CKO_CERTIFICATE, "keyA");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(ValueOf(kept[0], CKA_VALUE), firstValue);
    EXPECT_TRUE(Find(CKO_CERTIFICATE, "renamed").empty());
    const Output listed = Tool("--list-objects --type cert");
    EXPECT_THAT(listed.text, HasSubstr("label:      keyA\n"));
    EXPECT_THAT(listed.text, testing::Not(HasSubstr("renamed")));
}

// An authority's certificate stored without a label reads one label in the process that
// stored it and in a fresh one.
TEST_F(CertificateLabels, AnAuthorityCertificateWithoutALabelReadsOneLabelEverywhere) {
    const TestCert root = MakeTestCert({{{"CN", "Unlabelled Authority"}}, true});
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    Bytes value = root.der;
    unsigned char* subjectDer = nullptr;
    const int subjectLength = i2d_X509_NAME(X509_get_subject_name(root.x509.get()), &subjectDer);
    ASSERT_GT(subjectLength, 0);
    Bytes subject(subjectDer, subjectDer + subjectLength);
    OPENSSL_free(subjectDer);
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                                 {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                 {CKA_TOKEN, &yes, sizeof yes},
                                 {CKA_SUBJECT, subject.data(), subject.size()},
                                 {CKA_VALUE, value.data(), value.size()}};
    CK_OBJECT_HANDLE stored = 0;
    ASSERT_EQ(m_pFunctions->C_CreateObject(m_session, attributes, std::size(attributes), &stored),
              CKR_OK);
    const Bytes read = ValueOf(stored, CKA_LABEL);
    const std::string label(read.begin(), read.end());
    EXPECT_FALSE(label.empty());
    const Output listed = Tool("--list-objects --type cert");
    EXPECT_THAT(listed.text, HasSubstr("label:      " + label + "\n"));
    EXPECT_EQ(Find(CKO_CERTIFICATE, label).size(), 1u);
}

// A stored certificate's label, identifier, issuer and serial number are what the card
// holds: setting another value is refused and changes nothing, here or in a new process.
TEST_F(CertificateLabels, AStoredCertificatesAttributesAreReadOnly) {
    const auto pair = GenerateRSAPair(m_session, 1024, "Holder");
    ASSERT_NE(pair.first, 0u);
    const Output written = Tool("--write-object " + CertificateFor(pair.first, "Holder") +
                                " --type cert --id 44 --label Holder");
    ASSERT_EQ(written.status, 0) << written.text;
    const std::vector<CK_OBJECT_HANDLE> found = Find(CKO_CERTIFICATE, "Holder");
    ASSERT_EQ(found.size(), 1u);
    const CK_OBJECT_HANDLE certificate = found[0];

    for (CK_ATTRIBUTE_TYPE type : {CKA_LABEL, CKA_ID, CKA_ISSUER, CKA_SERIAL_NUMBER}) {
        SCOPED_TRACE(type);
        const Bytes before = ValueOf(certificate, type);
        Bytes other = before;
        other.push_back(0x55);
        CK_ATTRIBUTE change{type, other.data(), other.size()};
        EXPECT_EQ(m_pFunctions->C_SetAttributeValue(m_session, certificate, &change, 1),
                  CKR_ATTRIBUTE_READ_ONLY);
        EXPECT_EQ(ValueOf(certificate, type), before);
    }
    const Output listed = Tool("--list-objects --type cert");
    EXPECT_THAT(listed.text, HasSubstr("label:      Holder"));
    EXPECT_THAT(listed.text, HasSubstr("ID:         44"));
}

// NSS generates a key on the token without a label and imports its certificate, issued by
// an authority its database trusts, under a nickname: the nickname finds the certificate,
// and cmsutil signs by it.
TEST_F(CertificateLabels, NssFindsAndSignsByTheNicknameItGave) {
    const std::string db = "sql:" + Path("nssdb");
    std::filesystem::create_directory(Path("nssdb"));
    std::ofstream(Path("pin")) << kUserPin << "\n";
    std::ofstream(Path("noise")) << "noise for the key generation";
    std::ofstream(Path("data")) << "Signed by the nickname's key.\n";
    const std::string nss = HostPrefix();
    const std::string token = std::string("-h ") + kLabel + " -f " + Path("pin") + " -d " + db;
    for (const std::string& command :
         {"certutil -N --empty-password -d " + db,
          "modutil -force -dbdir " + db + " -add Key -libfile '" + QXK_P11_MODULE + "'",
          "certutil -R " + token + " -s CN=Nickname -k rsa -g 2048 -z " + Path("noise") + " -o " +
              Path("request.der"),
          "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=Authority -keyout " +
              Path("ca.key") + " -out " + Path("ca.pem"),
          "openssl x509 -req -inform DER -in " + Path("request.der") + " -CA " + Path("ca.pem") +
              " -CAkey " + Path("ca.key") + " -set_serial 7 -days 2 -outform DER -out " +
              Path("nickname.der"),
          "certutil -A -d " + db + " -n Authority -t C,C,C -a -i " + Path("ca.pem"),
          "certutil -A " + token + " -n nick -t ,, -i " + Path("nickname.der")}) {
        const bool host = command.rfind("openssl", 0) != 0;
        const Output ran = Run((host ? nss : "") + command);
        ASSERT_EQ(ran.status, 0) << command << "\n" << ran.text;
    }
    const Output listed = Run(nss + "certutil -L " + token + " -n " + kLabel + ":nick");
    ASSERT_EQ(listed.status, 0) << listed.text;
    EXPECT_THAT(listed.text, HasSubstr("CN=Nickname"));

    const Output signed_ = Run(nss + "cmsutil -S -N " + kLabel + ":nick -d " + db + " -p " +
                               kUserPin + " -i " + Path("data") + " -o " + Path("data.p7"));
    ASSERT_EQ(signed_.status, 0) << signed_.text;
    const Output verified = Run("openssl cms -verify -inform DER -in " + Path("data.p7") +
                                " -noverify -out " + Path("content"));
    EXPECT_EQ(verified.status, 0) << verified.text;
    EXPECT_THAT(verified.text, HasSubstr("Verification successful"));
    EXPECT_EQ(Run("cmp " + Path("data") + " " + Path("content")).status, 0);

    EXPECT_EQ(Find(CKO_CERTIFICATE, "nick").size(), 1u);
    EXPECT_EQ(Find(CKO_PRIVATE_KEY, "nick").size(), 1u);
}
