// The certificate manager's token list over the built module, on a formatted key served as
// /dev/hidraw0 whose RSA pair and two certificates pkcs11-tool writes, and whose log-in
// another process tries after a PIN change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "manager/TokenManager.h"
#include "pkcs11/FormattedKeys.h"
#include "support/TestCertificates.h"

using testing::HasSubstr;

namespace {

// The label the key is served with; the manager's token name only has to start with it.
constexpr const char* kLabel = "Manager";
// The user PIN set by the PIN change, with which pkcs11-tool, another process, must then log in.
constexpr const char* kNewPin = "NewUser77";
// What a formatted virtual key gives its user PIN.
constexpr CK_ULONG kUserPinTries = 5;

using Bytes = std::vector<std::uint8_t>;

// The common name OpenSSL reads from the subject or the issuer of the DER certificate.
std::string CommonNameOf(const Bytes& der, bool issuer) {
    // d2i_X509 advances the cursor it is given, so a copy of the data pointer is passed.
    const unsigned char* cursor = der.data();
    std::shared_ptr<X509> certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())),
                                      X509_free);
    // A DER that does not parse yields a text that no subject or issuer the manager lists will
    // equal.
    if (!certificate) return "no certificate";
    const X509_NAME* name =
        issuer ? X509_get_issuer_name(certificate.get()) : X509_get_subject_name(certificate.get());
    // Zero-filled, so a name without a common name comes back as an empty string.
    char text[256] = {};
    X509_NAME_get_text_by_NID(name, NID_commonName, text, sizeof text);
    return text;
}

// Serves a formatted key, writes a key pair and two certificates to it through pkcs11-tool, then
// loads the manager on the same module and keeps its single token for each test.
class ManagerOnKey : public FormattedKeys {
protected:
    void SetUp() override {
        FormattedKeys::SetUp();
        // When the base fixture skipped the test there is no key to serve, so nothing below may
        // run.
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(ServeKey(0, kLabel));
        // The pair gets id 10, and the user certificate is later written with the same id and
        // label so that it sits beside its key.
        const Output made = Tool(std::string("--login --pin ") + kUserPin +
                                 " --keypairgen --key-type rsa:2048 --id 10 --label k2048");
        ASSERT_EQ(made.status, 0) << made.text;
        const std::string publicDer = Path("public.der");
        // The public key is read back so that the user certificate can be issued for the key's own
        // pair.
        ASSERT_EQ(Tool("--read-object --type pubkey --id 10 --output-file " + publicDer).status, 0);

        // A certificate of the key's pair, and the root that signed it.
        std::ifstream in(publicDer, std::ios::binary);
        const Bytes publicKey((std::istreambuf_iterator<char>(in)), {});
        const unsigned char* cursor = publicKey.data();
        TestKey key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(publicKey.size())),
                    EVP_PKEY_free);
        ASSERT_TRUE(key);
        // The root signs itself with a fresh key; the user certificate is signed by the root over
        // the key's public key, so its issuer reads "Manager Root".
        m_root =
            MakeTestCert({.subject = {{"O", "Org"}, {"CN", "Manager Root"}}, .authority = true},
                         nullptr, MakeTestKey(true));
        m_user = MakeTestCert({.subject = {{"CN", "Manager User"}, {"O", "Org"}}}, &m_root, key);
        const struct {
            const TestCert* cert;
            const char* file;
            const char* arguments;
        } certificates[] = {{&m_user, "user.der", "--id 10 --label k2048"},
                            {&m_root, "root.der", "--id 99 --label root"}};
        // Each certificate is written to a file first, because pkcs11-tool writes objects from
        // files, logged in with the user PIN.
        for (const auto& certificate : certificates) {
            const std::string file = Path(certificate.file);
            std::ofstream(file, std::ios::binary)
                .write(reinterpret_cast<const char*>(certificate.cert->der.data()),
                       static_cast<std::streamsize>(certificate.cert->der.size()));
            const Output written =
                Tool(std::string("--login --pin ") + kUserPin + " --write-object " + file +
                     " --type cert " + certificate.arguments);
            ASSERT_EQ(written.status, 0) << written.text;
        }

        m_manager = std::make_unique<CTokenManager>();
        ASSERT_EQ(m_manager->LoadPkcs11Library(ModuleFolder()), CKR_OK);
        bool changed = false;
        // The first refresh must report a change, since the token is new to the manager; exactly
        // one token is expected.
        ASSERT_EQ(m_manager->RefreshSlots(&changed), CKR_OK);
        EXPECT_TRUE(changed);
        const std::vector<TokenEntryPtr> tokens = m_manager->TokenList();
        ASSERT_EQ(tokens.size(), 1u);
        m_token = tokens[0];
    }

    // The manager finalises the module before the key goes.
    void TearDown() override {
        m_token.reset();
        m_manager.reset();
        FormattedKeys::TearDown();
    }

    // LoadPkcs11Library takes a folder, so the module's own folder is passed; the first test
    // checks the file name it picked there.
    static std::string ModuleFolder() {
        return std::filesystem::path(QXK_P11_MODULE).parent_path().string();
    }

    std::string Path(const std::string& name) const { return Folder() + "/" + name; }

    // The tool runs against the same module as the manager, so both see the same key.
    Output Tool(const std::string& arguments) {
        return Run(HostPrefix() + "pkcs11-tool --module '" + QXK_P11_MODULE + "' " + arguments);
    }

    // The PIN is taken by value because its bytes are passed as mutable data; tries receives the
    // count the manager reports.
    CK_RV Login(std::string pin, CK_ULONG* tries) {
        return m_manager->LoginToken(reinterpret_cast<std::uint8_t*>(pin.data()), pin.size(),
                                     CKU_USER, m_token, tries);
    }

    // The module registers the certificates it writes, and tells other programs.
    ScopedCertRoot m_certRoot;
    // Keeps the module's broadcasts inside the test's folder.
    ScopedVariable m_broadcastRoot{"QXK_BROADCAST_ROOT", Folder()};
    TestCert m_root, m_user;
    std::unique_ptr<CTokenManager> m_manager;
    TokenEntryPtr m_token;
};

}  // namespace

TEST_F(ManagerOnKey, ListsBothCertificatesWithTheNamesOpenSslReads) {
    EXPECT_EQ(m_manager->LibraryFileName(), ModuleFolder() + "/libqxk40652_p11.so");
    EXPECT_TRUE(m_token->initialized);
    EXPECT_EQ(m_token->name.substr(0, std::string(kLabel).size()), kLabel);
    EXPECT_NE(m_token->session, 0u);
    EXPECT_FALSE(IsTokenLoggedIn(*m_token));
    // Each expected certificate is found by its DER, then the manager's subject and issuer names
    // are compared with OpenSSL's reading of the same DER.
    ASSERT_EQ(m_token->certificates.size(), 2u);
    for (const TestCert* expected : {&m_user, &m_root}) {
        const auto found = std::find_if(
            m_token->certificates.begin(), m_token->certificates.end(),
            [expected](const CertEntryPtr& entry) { return entry->value == expected->der; });
        ASSERT_NE(found, m_token->certificates.end()) << CommonNameOf(expected->der, false);
        EXPECT_EQ((*found)->subject, CommonNameOf(expected->der, false));
        EXPECT_EQ((*found)->issuer, CommonNameOf(expected->der, true));
        EXPECT_EQ(m_manager->FindCertificateById((*found)->id), *found);
    }

    // Starts true, so a refresh that finds nothing new must clear it, and the list keeps the same
    // token entry.
    bool changed = true;
    ASSERT_EQ(m_manager->RefreshSlots(&changed), CKR_OK);
    EXPECT_FALSE(changed);
    EXPECT_EQ(m_manager->TokenList()[0], m_token);
}

TEST_F(ManagerOnKey, AWrongPinReportsTheKeysCounter) {
    CK_ULONG tries = 0;
    // A wrong PIN returns 0xC00063C0 with the remaining tries in its low bits: 5 tries give
    // 0xC00063C4, then 0xC00063C3.
    EXPECT_EQ(Login("Wrong-PIN-1", &tries), 0xC00063C0 | (kUserPinTries - 1));
    EXPECT_EQ(tries, kUserPinTries - 1);
    EXPECT_EQ(Login("Wrong-PIN-2", &tries), 0xC00063C0 | (kUserPinTries - 2));
    EXPECT_EQ(tries, kUserPinTries - 2);

    // The correct PIN still logs in after two misses; the entry is refreshed before its log-in
    // state is read, both after log-in and after log-out.
    EXPECT_EQ(Login(kUserPin, &tries), CKR_OK);
    ASSERT_EQ(m_manager->RefreshToken(m_token), CKR_OK);
    EXPECT_TRUE(IsTokenLoggedIn(*m_token));
    EXPECT_EQ(m_token->certificates.size(), 2u);
    EXPECT_EQ(m_manager->LogoutToken(m_token), CKR_OK);
    ASSERT_EQ(m_manager->RefreshToken(m_token), CKR_OK);
    EXPECT_FALSE(IsTokenLoggedIn(*m_token));
}

TEST_F(ManagerOnKey, AfterAPinChangeAnotherProcessLogsInWithTheNewPin) {
    // Copies, because ChangeTokenPin takes both PINs as mutable bytes.
    std::string oldPin = kUserPin;
    std::string newPin = kNewPin;
    CK_ULONG tries = 0;
    ASSERT_EQ(m_manager->ChangeTokenPin(
                  reinterpret_cast<std::uint8_t*>(oldPin.data()), oldPin.size(),
                  reinterpret_cast<std::uint8_t*>(newPin.data()), newPin.size(), m_token, &tries),
              CKR_OK);
    // -O lists the objects; the new PIN must log in and show a certificate, and the old one must
    // fail with CKR_PIN_INCORRECT.
    const Output withNewPin = Tool(std::string("--login --pin ") + kNewPin + " -O");
    EXPECT_EQ(withNewPin.status, 0) << withNewPin.text;
    EXPECT_THAT(withNewPin.text, HasSubstr("Certificate Object"));
    const Output withOldPin = Tool(std::string("--login --pin ") + kUserPin + " -O");
    EXPECT_NE(withOldPin.status, 0);
    EXPECT_THAT(withOldPin.text, HasSubstr("CKR_PIN_INCORRECT"));
}
