// A program whose second thread opens and closes sessions, logs in and out, or signs, without
// a pause while its first thread forks again and again: every child, whatever the thread was
// inside as it forked, finalizes, initializes, opens a session, logs in and signs within the
// guard. OpenSSL checks every child's signature and the thread's.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "pkcs11/FormattedKeys.h"
#include "softcrypto/OpenSslOracle.h"
#include "support/ChildProcess.h"
#include "support/ForksBesideALoop.h"
#include "support/RecordFile.h"

namespace {

// The label ServeAndLoad gives the virtual key in the parent, and the one SlotOf looks for again
// in every child after it starts the module afresh.
constexpr const char* kLabel = "Busy";
constexpr const char* kKeyLabel = "busy";
constexpr CK_ULONG kModulusBytes = 128;
// Each fork gets its index 0 to 149, which names its signature file, and the test expects 150
// ends, all 0.
constexpr int kForks = 150;
// Only against a hang: a child that has not ended by then has failed.
constexpr auto kHangGuard = std::chrono::seconds(30);
// The message every child and the Sign loop sign; Verifies checks signatures against its SHA-256
// digest.
const Bytes kSigned = {'s', 'i', 'g', 'n', 'e', 'd', ' ', 'i', 'n',
                       ' ', 'a', ' ', 'c', 'h', 'i', 'l', 'd'};

enum class ThreadLoop { OpenAndCloseSession, LoginAndLogout, Sign };

class ForkedBusyProgram : public FormattedKeys, public testing::WithParamInterface<ThreadLoop> {
protected:
    void SetUp() override {
        FormattedKeys::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(ServeAndLoad(kLabel, &m_slot));
        const CK_SESSION_HANDLE session = OpenSession(m_slot, true);
        // The pair is made once, in the parent, before any fork; the private key is a token object
        // with a label, so a child that reinitialised finds it again with Find.
        const auto [publicKey, privateKey] = GenerateRSAPair(session, kModulusBytes * 8, kKeyLabel);
        ASSERT_NE(privateKey, 0u);
        m_privateKey = privateKey;
        // The OpenSSL public key is built from the modulus and exponent read off the token, so
        // signatures are checked without the module.
        m_oracle = PublicPkey(AttributeOf(session, publicKey, CKA_MODULUS),
                              AttributeOf(session, publicKey, CKA_PUBLIC_EXPONENT));
        ASSERT_NE(m_oracle, nullptr);
        // The setup session is closed; the test opens its own session, which the parent's second
        // thread uses.
        ASSERT_EQ(m_pFunctions->C_CloseSession(session), CKR_OK);
    }

    Bytes AttributeOf(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        // 128 bytes holds the modulus and the 3-byte exponent 0x010001; the resize keeps only the
        // length the token reports, for example 3.
        Bytes value(kModulusBytes);
        CK_ATTRIBUTE read{type, value.data(), value.size()};
        EXPECT_EQ(m_pFunctions->C_GetAttributeValue(session, object, &read, 1), CKR_OK);
        value.resize(read.ulValueLen);
        return value;
    }

    CK_RV Login(CK_SESSION_HANDLE session) {
        // Copied because C_Login takes a non-const CK_UTF8CHAR pointer.
        std::string pin = kUserPin;
        return m_pFunctions->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()),
                                     pin.size());
    }

    // One signature of kSigned with the key: false when a call failed or OpenSSL rejects it.
    bool Signs(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, Bytes* signature) {
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        Bytes data = kSigned;
        signature->resize(kModulusBytes);
        CK_ULONG length = signature->size();
        if (m_pFunctions->C_SignInit(session, &mechanism, key) != CKR_OK) return false;
        if (m_pFunctions->C_Sign(session, data.data(), data.size(), signature->data(), &length) !=
            CKR_OK)
            return false;
        signature->resize(length);
        return true;
    }

    // One round of the parent's second thread: false when a call failed.
    bool Round(CK_SESSION_HANDLE session) {
        if (GetParam() == ThreadLoop::Sign) {
            Bytes signature;
            return Signs(session, m_privateKey, &signature) && Verifies(signature);
        }
        if (GetParam() == ThreadLoop::LoginAndLogout) {
            const CK_RV rv = Login(session);
            // An already logged-in user counts as success; the round then fails only if C_Logout
            // does.
            if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) return false;
            return m_pFunctions->C_Logout(session) == CKR_OK;
        }
        // The remaining loop opens and closes a read-only serial session on the parent's slot each
        // round.
        CK_SESSION_HANDLE opened = 0;
        if (m_pFunctions->C_OpenSession(m_slot, CKF_SERIAL_SESSION, nullptr, nullptr, &opened) !=
            CKR_OK)
            return false;
        return m_pFunctions->C_CloseSession(opened) == CKR_OK;
    }

    std::string SignatureFile(int child) const {
        return Path("child" + std::to_string(child) + ".signature");
    }

    // The child's life: 0, or the step that failed.
    int SignInChild(int child) {
        // The module state inherited from the parent is finalised first, then started afresh; each
        // step has its own code, so ends names where a child stopped.
        if (m_pFunctions->C_Finalize(nullptr) != CKR_OK) return 1;
        if (m_pFunctions->C_Initialize(nullptr) != CKR_OK) return 2;
        const CK_SLOT_ID slot = SlotOf(kLabel);
        if (slot == 0) return 3;
        CK_SESSION_HANDLE session = 0;
        if (m_pFunctions->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                        &session) != CKR_OK)
            return 4;
        const CK_RV login = Login(session);
        if (login != CKR_OK && login != CKR_USER_ALREADY_LOGGED_IN) return 5;
        const std::vector<CK_OBJECT_HANDLE> keys = Find(session, CKO_PRIVATE_KEY, kKeyLabel);
        // Exactly one private key with the label must be found; none or several ends the child
        // with 6.
        if (keys.size() != 1) return 6;
        Bytes signature;
        if (!Signs(session, keys[0], &signature)) return 7;
        // The temporary stream is closed at the end of this statement, before the closing
        // C_Finalize.
        std::ofstream(SignatureFile(child), std::ios::binary)
            .write(reinterpret_cast<const char*>(signature.data()), signature.size());
        return m_pFunctions->C_Finalize(nullptr) == CKR_OK ? 0 : 9;
    }

    bool Verifies(const Bytes& signature) {
        return OpenSslVerifyDigest(m_oracle.get(), EVP_sha256(), OpenSslDigest("SHA256", kSigned),
                                   signature);
    }

    CK_SLOT_ID m_slot = 0;
    CK_OBJECT_HANDLE m_privateKey = 0;
    PkeyPtr m_oracle;
};

}  // namespace

TEST_P(ForkedBusyProgram, EveryChildStartsAfreshAndSigns) {
    // Forking while another thread runs is skipped under the sanitizer.
    if (!kForkBesideALoopingThreadIsSafe)
        GTEST_SKIP() << "the sanitizer's allocator is not safe across fork()";
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(m_pFunctions->C_OpenSession(m_slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
              CKR_OK);
    if (GetParam() == ThreadLoop::Sign) {
        ASSERT_EQ(Login(session), CKR_OK);
    }
    // Round runs in a loop on a second thread with the session captured by value while the first
    // thread forks kForks times; each child runs SignInChild with its index, and ends holds each
    // child's result.
    const std::vector<int> ends =
        ForksBesideALoop([this, session] { return Round(session); }, kForks, kHangGuard,
                         [this](int n) { return SignInChild(n); });
    EXPECT_EQ(ends, std::vector<int>(kForks, 0))
        << "each child's end (" << ChildProcess::kHung << ": it hung)";
    for (int n = 0; n < kForks; ++n) {
        // A child that failed already shows in the check above and wrote no file worth reading.
        if (ends[n] != 0) continue;
        // RecordsOf splits the file into 128-byte records; a child writes exactly one.
        const auto signatures = RecordsOf(SignatureFile(n), kModulusBytes);
        ASSERT_EQ(signatures.size(), 1u) << "child " << n;
        EXPECT_TRUE(Verifies(signatures[0])) << "child " << n;
    }
    EXPECT_EQ(m_pFunctions->C_CloseSession(session), CKR_OK);
}

// The third argument turns each loop into a test name; default covers Sign.
INSTANTIATE_TEST_SUITE_P(Loops, ForkedBusyProgram,
                         testing::Values(ThreadLoop::OpenAndCloseSession,
                                         ThreadLoop::LoginAndLogout, ThreadLoop::Sign),
                         [](const testing::TestParamInfo<ThreadLoop>& info) {
                             switch (info.param) {
                                 case ThreadLoop::OpenAndCloseSession:
                                     return std::string("WhileAThreadOpensAndClosesSessions");
                                 case ThreadLoop::LoginAndLogout:
                                     return std::string("WhileAThreadLogsInAndOut");
                                 default:
                                     return std::string("WhileAThreadSigns");
                             }
                         });
