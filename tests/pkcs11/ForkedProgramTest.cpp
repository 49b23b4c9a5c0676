// A program that signs through the module and forks, while its one thread is idle or while a
// second thread signs in a loop in a session of its own and is inside a call: the child starts
// the module afresh, C_Finalize first, or keeps its parent's start, logs in and signs, and
// finalizes. Each signature of the parent's first thread, and of a child of an idle parent,
// first waits for another holder of the key's node, as when a process of another user signs
// beside them; the parent's second thread is that other holder for the child of a signing one.
// OpenSSL checks every signature.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "pkcs11/FormattedKeys.h"
#include "softcrypto/OpenSslOracle.h"
#include "support/ChildProcess.h"
#include "support/KernelLockHolder.h"
#include "support/RecordFile.h"
#include "support/SigningThread.h"

namespace {

constexpr const char* kLabel = "Forked";
constexpr const char* kKeyLabel = "forked";
constexpr const char* kNode = "/dev/hidraw0";
constexpr CK_ULONG kModulusBytes = 128;
constexpr int kChildSignatures = 3;
// Only against a hang: a child that has not ended by then has failed.
constexpr auto kHangGuard = std::chrono::seconds(120);
const Bytes kSigned = {'s', 'i', 'g', 'n', 'e', 'd', ' ', 'b',
                       'y', ' ', 'a', ' ', 'f', 'o', 'r', 'k'};

enum class ChildStart { Afresh, Kept };
enum class ParentAtFork { Idle, SigningInAThread };

struct ForkCase {
    ChildStart start;
    ParentAtFork parent;
};

class ForkedProgram : public FormattedKeys, public testing::WithParamInterface<ForkCase> {
protected:
    void SetUp() override {
        FormattedKeys::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(ServeAndLoad(kLabel, &m_slot));
        m_session = OpenSession(m_slot, true);
        const auto [publicKey, privateKey] =
            GenerateRSAPair(m_session, kModulusBytes * 8, kKeyLabel);
        ASSERT_NE(privateKey, 0u);
        m_privateKey = privateKey;
        m_oracle = PublicPkey(AttributeOf(publicKey, CKA_MODULUS),
                              AttributeOf(publicKey, CKA_PUBLIC_EXPONENT));
        ASSERT_NE(m_oracle, nullptr);
    }

    void TearDown() override {
        m_signingThread.reset();
        FormattedKeys::TearDown();
    }

    Bytes AttributeOf(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        Bytes value(kModulusBytes);
        CK_ATTRIBUTE read{type, value.data(), value.size()};
        EXPECT_EQ(m_pFunctions->C_GetAttributeValue(m_session, object, &read, 1), CKR_OK);
        value.resize(read.ulValueLen);
        return value;
    }

    // One signature of kSigned: its answer, and the signature in *signature.
    CK_RV Sign(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, Bytes* signature) {
        signature->resize(kModulusBytes);
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        Bytes data = kSigned;
        CK_ULONG length = signature->size();
        CK_RV rv = m_pFunctions->C_SignInit(session, &mechanism, key);
        if (rv == CKR_OK)
            rv =
                m_pFunctions->C_Sign(session, data.data(), data.size(), signature->data(), &length);
        signature->resize(length);
        return rv;
    }

    // The same, made while another holder keeps the key's node until the signing waits for
    // it; empty when it failed.
    Bytes SignAgainstAHolder(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
        Bytes signature;
        const int answer =
            CallAgainstAHolder(kNode, [&] { return Sign(session, key, &signature); });
        return static_cast<CK_RV>(answer) == CKR_OK ? signature : Bytes();
    }

    // The parent's second thread, in a session of its own, where the case asks for one.
    void StartSigningThread() {
        if (GetParam().parent != ParentAtFork::SigningInAThread) return;
        const CK_SESSION_HANDLE session = OpenSession(m_slot, false);
        m_signingThread.emplace(kNode, [this, session] {
            Bytes signature;
            return Sign(session, m_privateKey, &signature) == CKR_OK ? signature : Bytes();
        });
        ASSERT_TRUE(m_signingThread->InsideACall());
    }

    bool Verifies(const Bytes& signature) {
        return OpenSslVerifyDigest(m_oracle.get(), EVP_sha256(), OpenSslDigest("SHA256", kSigned),
                                   signature);
    }

    std::string SignaturesFile() const { return Path("child.signatures"); }

    // The child's session and key: its own after it started the module afresh, else its
    // parent's. 0 or the step that failed.
    int ChildsKey(CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* key) {
        if (GetParam().start == ChildStart::Kept) {
            std::string pin = kUserPin;
            const CK_RV rv = m_pFunctions->C_Login(
                m_session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size());
            *session = m_session;
            *key = m_privateKey;
            return rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN ? 0 : 1;
        }
        if (m_pFunctions->C_Finalize(nullptr) != CKR_OK) return 2;
        if (m_pFunctions->C_Initialize(nullptr) != CKR_OK) return 3;
        const CK_SLOT_ID slot = SlotOf(kLabel);
        if (slot == 0) return 4;
        *session = OpenSession(slot, true);
        CK_SESSION_INFO info{};
        if (m_pFunctions->C_GetSessionInfo(*session, &info) != CKR_OK ||
            info.state != CKS_RW_USER_FUNCTIONS)
            return 5;
        const std::vector<CK_OBJECT_HANDLE> keys = Find(*session, CKO_PRIVATE_KEY, kKeyLabel);
        if (keys.size() != 1) return 6;
        *key = keys[0];
        return 0;
    }

    // The child's life: 0, or the step that failed.
    int SignInChild() {
        CK_SESSION_HANDLE session = 0;
        CK_OBJECT_HANDLE key = 0;
        if (const int failed = ChildsKey(&session, &key)) return failed;
        std::ofstream signatures(SignaturesFile(), std::ios::binary);
        for (int n = 0; n < kChildSignatures; ++n) {
            Bytes signature;
            if (m_signingThread)
                Sign(session, key, &signature);
            else
                signature = SignAgainstAHolder(session, key);
            if (signature.size() != kModulusBytes) return 10 + n;
            signatures.write(reinterpret_cast<const char*>(signature.data()), signature.size());
        }
        signatures.close();
        return signatures && m_pFunctions->C_Finalize(nullptr) == CKR_OK ? 0 : 20;
    }

    CK_SLOT_ID m_slot = 0;
    CK_SESSION_HANDLE m_session = 0;
    CK_OBJECT_HANDLE m_privateKey = 0;
    PkeyPtr m_oracle;
    std::optional<SigningThread> m_signingThread;
};

}  // namespace

TEST_P(ForkedProgram, TheChildSignsAndFinalizesAndTheParentSignsOn) {
    ASSERT_TRUE(Verifies(SignAgainstAHolder(m_session, m_privateKey)));
    ASSERT_NO_FATAL_FAILURE(StartSigningThread());

    ChildProcess child([this] { return SignInChild(); });
    if (m_signingThread) m_signingThread->LetGo();
    ASSERT_EQ(child.WaitAtMost(kHangGuard), 0);

    if (m_signingThread) {
        const auto threadsSignatures = m_signingThread->Stop();
        for (std::size_t n = 0; n < threadsSignatures.size(); ++n)
            EXPECT_TRUE(Verifies(threadsSignatures[n])) << "the thread's signature " << n;
    }
    EXPECT_TRUE(Verifies(SignAgainstAHolder(m_session, m_privateKey)));
    const auto signatures = RecordsOf(SignaturesFile(), kModulusBytes);
    ASSERT_EQ(signatures.size(), static_cast<std::size_t>(kChildSignatures));
    for (std::size_t n = 0; n < signatures.size(); ++n)
        EXPECT_TRUE(Verifies(signatures[n])) << "the child's signature " << n;
}

INSTANTIATE_TEST_SUITE_P(
    Starts, ForkedProgram,
    testing::Values(ForkCase{ChildStart::Afresh, ParentAtFork::Idle},
                    ForkCase{ChildStart::Kept, ParentAtFork::Idle},
                    ForkCase{ChildStart::Afresh, ParentAtFork::SigningInAThread},
                    ForkCase{ChildStart::Kept, ParentAtFork::SigningInAThread}),
    [](const testing::TestParamInfo<ForkCase>& info) {
        const std::string start =
            info.param.start == ChildStart::Afresh ? "ChildStartsAfresh" : "ChildKeepsTheStart";
        return info.param.parent == ParentAtFork::Idle ? start : start + "WhileAThreadSigns";
    });
