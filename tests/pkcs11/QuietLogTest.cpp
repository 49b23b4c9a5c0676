// The module's log at its default level, which writes errors only, after a user's ordinary
// work on a formatted key served as /dev/hidraw0: NSS's certutil listing certificates through
// a fresh database that modutil gave the module (NSS asks for objects of its own vendor's
// classes and would store its trust objects), a wrong PIN, and C_InitToken of a key whose
// certificate the stores never held; real callers' other requests, a locked PIN and keys
// destroyed meanwhile. Each is an answer to the caller's own request, so none writes an
// error line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkcs11/FormattedKeys.h"
#include "softcrypto/OpenSslOracle.h"
#include "support/FullSharedMemory.h"
#include "support/TestCertificates.h"

namespace {

constexpr const char* kLabel = "Quiet";
// NSS's vendor class of trust objects.
constexpr CK_OBJECT_CLASS kNssTrustClass = 0xCE534353;

class QuietLog : public FormattedKeys {
protected:
    void SetUp() override {
        FormattedKeys::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(ServeAndLoad(kLabel, &m_slot));
    }

    // The lines the module wrote, in every process of the test, to the log of this user.
    std::vector<std::string> LogLines() const {
        const std::string log =
            Path("tmp/QXK40652Log-" + std::to_string(::geteuid()) + "/QXK40652_P11_0.log");
        std::vector<std::string> lines;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    Bytes ValueOf(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        Bytes value(512);
        CK_ATTRIBUTE read{type, value.data(), value.size()};
        EXPECT_EQ(m_pFunctions->C_GetAttributeValue(session, object, &read, 1), CKR_OK);
        value.resize(read.ulValueLen);
        return value;
    }

    // A token certificate of the key pair, signed by a test authority: the module caches it
    // for the key, but no store holds it.
    void StoreCertificateOf(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey) {
        const PkeyPtr key = PublicPkey(ValueOf(session, publicKey, CKA_MODULUS),
                                       ValueOf(session, publicKey, CKA_PUBLIC_EXPONENT));
        ASSERT_NE(key, nullptr);
        const TestCert root = MakeTestCert({{{"CN", "Authority"}}, true});
        TestCertRequest request;
        request.subject = {{"CN", "Quiet"}};
        TestCert issued =
            MakeTestCert(request, &root, TestKey(EVP_PKEY_dup(key.get()), EVP_PKEY_free));
        unsigned char* subjectBytes = nullptr;
        const int subjectLength =
            i2d_X509_NAME(X509_get_subject_name(issued.x509.get()), &subjectBytes);
        ASSERT_GT(subjectLength, 0);
        Bytes subject(subjectBytes, subjectBytes + subjectLength);
        OPENSSL_free(subjectBytes);
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE x509 = CKC_X_509;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                                     {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                     {CKA_TOKEN, &yes, sizeof yes},
                                     {CKA_SUBJECT, subject.data(), subject.size()},
                                     {CKA_VALUE, issued.der.data(), issued.der.size()}};
        CK_OBJECT_HANDLE certificate = 0;
        ASSERT_EQ(
            m_pFunctions->C_CreateObject(session, attributes, std::size(attributes), &certificate),
            CKR_OK);
    }

    // Certificates this process finds.
    std::size_t CertificateCount(CK_SESSION_HANDLE session) {
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_ATTRIBUTE wanted{CKA_CLASS, &certificateClass, sizeof certificateClass};
        return FindMatching(session, &wanted, 1).size();
    }

    void ListWithNss() {
        const std::string db = "sql:" + Path("nssdb");
        std::filesystem::create_directory(Path("nssdb"));
        for (const std::string& command :
             {"certutil -N --empty-password -d " + db,
              "modutil -force -dbdir " + db + " -add Key -libfile '" + QXK_P11_MODULE + "'",
              "certutil -L -h all -d " + db}) {
            const Output ran = Run(HostPrefix() + command);
            ASSERT_EQ(ran.status, 0) << command << "\n" << ran.text;
        }
    }

    CK_SLOT_ID m_slot = 0;
};

}  // namespace

TEST_F(QuietLog, TheCallersOwnAnswersWriteNoErrorLine) {
    const CK_SESSION_HANDLE session = OpenSession(m_slot, true);
    const auto [publicKey, privateKey] = GenerateRSAPair(session, 1024, "quiet");
    ASSERT_NE(privateKey, 0u);
    ASSERT_NO_FATAL_FAILURE(StoreCertificateOf(session, publicKey));
    ASSERT_EQ(m_pFunctions->C_Logout(session), CKR_OK);
    ASSERT_TRUE(LogLines().empty()) << LogLines().front();

    ASSERT_NO_FATAL_FAILURE(ListWithNss());

    // NSS's trust object, which the module does not keep.
    CK_OBJECT_CLASS trust = kNssTrustClass;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &trust, sizeof trust}, {CKA_TOKEN, &no, sizeof no}};
    CK_OBJECT_HANDLE made = 0;
    EXPECT_EQ(m_pFunctions->C_CreateObject(session, attributes, std::size(attributes), &made),
              CKR_ATTRIBUTE_VALUE_INVALID);

    std::string wrong = "USER-0000";
    EXPECT_EQ(m_pFunctions->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(wrong.data()),
                                    wrong.size()),
              CKR_PIN_INCORRECT);

    std::string soPin = kSoPin;
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, kLabel, std::strlen(kLabel));
    ASSERT_EQ(m_pFunctions->C_CloseAllSessions(m_slot), CKR_OK);
    EXPECT_EQ(m_pFunctions->C_InitToken(m_slot, reinterpret_cast<CK_UTF8CHAR*>(soPin.data()),
                                        soPin.size(), label),
              CKR_OK);

    EXPECT_THAT(LogLines(), testing::IsEmpty());
}

// A real caller's self-test (pkcs11-tool asks for a multi-part signature that the key's
// mechanisms do not offer), NSS's key deletion, a logout with nobody logged in (the manager
// logs out before each login, also of a key plugged in again) and a login on a PIN that wrong
// PINs locked.
TEST_F(QuietLog, RealCallersAndALockedPinWriteNoErrorLine) {
    const CK_SESSION_HANDLE session = OpenSession(m_slot, true);
    const auto [publicKey, privateKey] = GenerateRSAPair(session, 1024, "quiet");
    ASSERT_NE(privateKey, 0u);
    ASSERT_NO_FATAL_FAILURE(StoreCertificateOf(session, publicKey));
    ASSERT_EQ(m_pFunctions->C_Logout(session), CKR_OK);

    const Output tested = Run(HostPrefix() + "pkcs11-tool --module '" + QXK_P11_MODULE +
                              "' --login --pin " + kUserPin + " --test");
    ASSERT_EQ(tested.status, 0) << tested.text;
    ASSERT_NO_FATAL_FAILURE(ListWithNss());
    std::ofstream(Path("pin")) << kUserPin << "\n";
    const Output deleted = Run(HostPrefix() + "certutil -F -n '" + kLabel + ":quiet' -f " +
                               Path("pin") + " -d sql:" + Path("nssdb"));
    ASSERT_EQ(deleted.status, 0) << deleted.text;

    EXPECT_EQ(m_pFunctions->C_Logout(session), CKR_USER_NOT_LOGGED_IN);
    std::string pin = "USER-0000";
    CK_RV rv = CKR_OK;
    for (int tries = 0; tries < 16 && rv != CKR_PIN_LOCKED; ++tries)
        rv = m_pFunctions->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()),
                                   pin.size());
    ASSERT_EQ(rv, CKR_PIN_LOCKED);
    pin = kUserPin;
    EXPECT_EQ(m_pFunctions->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()),
                                    pin.size()),
              CKR_PIN_LOCKED);

    EXPECT_THAT(LogLines(), testing::IsEmpty());
}

// NSS's deletion of a key with the certificate certutil -S made for it (the key takes its
// certificate along, and NSS then destroys the certificate's handle), a C_Login in a session
// logged in already (the manager's PIN change), a login that ends unsent because another
// program changed the PIN, and a C_Finalize after a C_Initialize that found no room.
TEST_F(QuietLog, NssDeletionLoginsAndALateFinalizeWriteNoErrorLine) {
    const CK_SESSION_HANDLE session = OpenSession(m_slot, true);
    ASSERT_NO_FATAL_FAILURE(ListWithNss());
    std::ofstream(Path("pin")) << kUserPin << "\n";
    std::ofstream(Path("noise")) << "noise for the key generation";
    const std::string token =
        std::string("-h ") + kLabel + " -f " + Path("pin") + " -d sql:" + Path("nssdb");
    const Output made = Run(HostPrefix() + "certutil -S " + token +
                            " -n nick -s CN=Nick -x -t ,, -k rsa -g 1024 -z " + Path("noise"));
    ASSERT_EQ(made.status, 0) << made.text;
    ASSERT_EQ(CertificateCount(session), 1u);
    const Output deleted = Run(HostPrefix() + "certutil -F " + token + " -n " + kLabel + ":nick");
    ASSERT_EQ(deleted.status, 0) << deleted.text;
    EXPECT_EQ(CertificateCount(session), 0u) << "deleted";

    std::string pin = kUserPin;
    EXPECT_EQ(m_pFunctions->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()),
                                    pin.size()),
              CKR_USER_ALREADY_LOGGED_IN);

    // Another program changes the PIN and logs out, which ends the card's login.
    const Output changed =
        Run(HostPrefix() +
            "/usr/bin/python3 -c 'import sys, PyKCS11\n"
            "lib = PyKCS11.PyKCS11Lib()\n"
            "lib.load(sys.argv[1])\n"
            "session = lib.openSession(lib.getSlotList(tokenPresent=True)[0],\n"
            "                          PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)\n"
            "session.login(sys.argv[2])\n"
            "session.setPin(sys.argv[2], \"NEW-4321\")\n"
            "session.logout()' '" +
            QXK_P11_MODULE + "' " + kUserPin);
    ASSERT_EQ(changed.status, 0) << changed.text;
    EXPECT_EQ(CertificateCount(session), 0u);
    CK_SESSION_INFO info{};
    ASSERT_EQ(m_pFunctions->C_GetSessionInfo(session, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION) << "the login ended";
    EXPECT_THAT(LogLines(), testing::IsEmpty());

    ASSERT_EQ(m_pFunctions->C_Finalize(nullptr), CKR_OK);
    ASSERT_TRUE(MountSmallSharedMemory());
    const int filler = FillSharedMemory();
    EXPECT_GE(filler, 0);
    EXPECT_NE(m_pFunctions->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(m_pFunctions->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    if (filler >= 0) ::close(filler);
    EXPECT_EQ(::umount2("/dev/shm", MNT_DETACH), 0);

    // The C_Initialize that found no room is the module's error; the C_Finalize is not.
    EXPECT_THAT(LogLines(), testing::Not(testing::Contains(testing::HasSubstr("C_Finalize"))));
}

// Signatures' starts with private keys destroyed meanwhile, as a program that keeps a key's
// handle finds them: one that another program destroyed and one that another session
// destroyed, which takes the other program's change in: neither handle names a key since.
TEST_F(QuietLog, ASignatureWithADestroyedKeyWritesNoErrorLine) {
    const CK_SESSION_HANDLE session = OpenSession(m_slot, true);
    const CK_OBJECT_HANDLE byOtherProgram = GenerateRSAPair(session, 1024, "destroyed").second;
    const CK_OBJECT_HANDLE bySession = GenerateRSAPair(session, 1024, "by session").second;
    ASSERT_NE(byOtherProgram, 0u);
    ASSERT_NE(bySession, 0u);

    const Output destroyed =
        Run(HostPrefix() +
            "/usr/bin/python3 -c 'import sys, PyKCS11\n"
            "lib = PyKCS11.PyKCS11Lib()\n"
            "lib.load(sys.argv[1])\n"
            "session = lib.openSession(lib.getSlotList(tokenPresent=True)[0],\n"
            "                          PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)\n"
            "session.login(sys.argv[2])\n"
            "keys = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY),\n"
            "                            (PyKCS11.CKA_LABEL, \"destroyed\")])\n"
            "assert len(keys) == 1\n"
            "session.destroyObject(keys[0])\n"
            "session.logout()' '" +
            QXK_P11_MODULE + "' " + kUserPin);
    ASSERT_EQ(destroyed.status, 0) << destroyed.text;
    const CK_SESSION_HANDLE other = OpenSession(m_slot, false);
    ASSERT_EQ(m_pFunctions->C_DestroyObject(other, bySession), CKR_OK);

    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(m_pFunctions->C_SignInit(session, &mechanism, byOtherProgram),
              CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(m_pFunctions->C_SignInit(session, &mechanism, bySession), CKR_KEY_HANDLE_INVALID);
    EXPECT_THAT(LogLines(), testing::IsEmpty());
}
