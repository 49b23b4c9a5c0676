// A certificate's label through the built module, on a formatted key served as /dev/hidraw0:
// the label a caller gives is the one it reads back, or the certificate is refused and
// nothing is written. NSS's certutil and cmsutil and pkcs11-tool are the callers; OpenSSL
// checks the signature NSS makes by the certificate's nickname.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
        ASSERT_NO_FATAL_FAILURE(ServeKey(0, kLabel));
        LoadAndInitialize();
        m_slot = SlotOf(kLabel);
        ASSERT_NE(m_slot, 0u);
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
};

}  // namespace

// pkcs11-tool writes a certificate for a pair it named keyL: under keyL it is stored and
// read back as keyL; under certL it is refused and nothing is written. For a pair it
// generated without a label, the certificate's label names the pair's container, and the
// keys read it too.
TEST_F(CertificateLabels, Pkcs11ToolReadsBackTheLabelItGaveOrIsRefused) {
    const Output named = Tool("--keypairgen --key-type rsa:1024 --id 22 --label keyL --usage-sign");
    ASSERT_EQ(named.status, 0) << named.text;
    const std::string certificate = CertificateFor(PublicKeyOfId(0x22), "keyL");
    const std::size_t certificates = CountOf(CKO_CERTIFICATE);

    const Output refused =
        Tool("--write-object " + certificate + " --type cert --id 22 --label certL");
    EXPECT_NE(refused.status, 0) << refused.text;
    EXPECT_THAT(refused.text, HasSubstr("CKR_TEMPLATE_INCONSISTENT"));
    EXPECT_EQ(CountOf(CKO_CERTIFICATE), certificates) << "nothing written";
    const Output kept = Tool("--write-object " + certificate + " --type cert --id 22 --label keyL");
    ASSERT_EQ(kept.status, 0) << kept.text;
    EXPECT_EQ(Find(CKO_CERTIFICATE, "keyL").size(), 1u);
    EXPECT_TRUE(Find(CKO_CERTIFICATE, "certL").empty());

    const Output unnamed = Tool("--keypairgen --key-type rsa:1024 --id 33 --usage-sign");
    ASSERT_EQ(unnamed.status, 0) << unnamed.text;
    const Output written = Tool("--write-object " + CertificateFor(PublicKeyOfId(0x33), "unnamed") +
                                " --type cert --id 33 --label certM");
    ASSERT_EQ(written.status, 0) << written.text;
    EXPECT_EQ(Find(CKO_CERTIFICATE, "certM").size(), 1u);
    EXPECT_EQ(Find(CKO_PRIVATE_KEY, "certM").size(), 1u);
    EXPECT_EQ(Find(CKO_PUBLIC_KEY, "certM").size(), 1u);
    const Output listed = Tool("--list-objects --type cert");
    EXPECT_THAT(listed.text, HasSubstr("label:      certM"));
    EXPECT_THAT(listed.text, HasSubstr("label:      keyL"));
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
