// A program whose second thread locks and unlocks the key without a pause while its first
// thread forks again and again: every child, whatever the thread was inside as it forked,
// locks the key through its parent's handle, signs and unlocks within the guard. OpenSSL
// checks every child's signature.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "skf/exports/GMBlobOracle.h"
#include "skf/exports/OpenedSKFApplication.h"
#include "support/ChildProcess.h"
#include "support/ForksBesideALoop.h"
#include "support/RecordFile.h"

namespace {

using asym::Bytes;
using namespace gmblob;

constexpr const char* kContainer = "Locking";
constexpr ULONG kModulusBytes = 128;
constexpr ULONG kLockWaitMs = 20000;
constexpr int kForks = 20;
// Only against a hang: a child that has not ended by then has failed.
constexpr auto kHangGuard = std::chrono::seconds(30);

class ForkedLockingProgram : public OpenedSKFApplication {
protected:
    // Key 0 served and connected, the user logged in and a container with an RSA pair.
    void SetUp() override {
        OpenedSKFApplication::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(ServeAndConnect());
        const HAPPLICATION hApp = Open();
        ASSERT_EQ(Login(hApp), SAR_OK);
        m_hContainer = CreateContainer(hApp, kContainer);
        ASSERT_NE(m_hContainer, nullptr);
        RSAPUBLICKEYBLOB blob{};
        ASSERT_EQ(SKF_EXPORT(SKF_GenRSAKeyPair)(m_hContainer, kModulusBytes * 8, &blob), SAR_OK);
        m_publicKey = RsaPublicKeyOf(blob);
    }

    // One round of the parent's second thread: false when a call failed.
    bool Round() {
        if (SKF_EXPORT(SKF_LockDev)(m_hDev, kLockWaitMs) != SAR_OK) return false;
        return SKF_EXPORT(SKF_UnlockDev)(m_hDev) == SAR_OK;
    }

    std::string SignatureFile(int child) const {
        return m_environment.Folder().string() + "/child" + std::to_string(child) + ".signature";
    }

    // The child's life: 0, or the step that failed.
    int SignInChild(int child) {
        if (SKF_EXPORT(SKF_LockDev)(m_hDev, kLockWaitMs) != SAR_OK) return 1;
        Bytes digestInfo = Sha256DigestInfo(m_digest);
        Bytes signature(kModulusBytes);
        ULONG length = kModulusBytes;
        const ULONG signed_ = SKF_EXPORT(SKF_RSASignData)(m_hContainer, digestInfo.data(),
                                                          static_cast<ULONG>(digestInfo.size()),
                                                          signature.data(), &length);
        if (SKF_EXPORT(SKF_UnlockDev)(m_hDev) != SAR_OK) return 2;
        if (signed_ != SAR_OK || length != kModulusBytes) return 3;
        std::ofstream(SignatureFile(child), std::ios::binary)
            .write(reinterpret_cast<const char*>(signature.data()), length);
        return 0;
    }

    HCONTAINER m_hContainer = nullptr;
    asym::PKey m_publicKey;
    const Bytes m_digest = Sha256(Bytes{'l', 'o', 'c', 'k', 'e', 'd'});
};

}  // namespace

TEST_F(ForkedLockingProgram, EveryChildLocksSignsAndUnlocksWhileAThreadLocksAndUnlocks) {
    if (!kForkBesideALoopingThreadIsSafe)
        GTEST_SKIP() << "the sanitizer's allocator is not safe across fork()";
    const std::vector<int> ends = ForksBesideALoop(
        [this] { return Round(); }, kForks, kHangGuard,
        [this](int n) { return SignInChild(n); });
    EXPECT_EQ(ends, std::vector<int>(kForks, 0))
        << "each child's end (" << ChildProcess::kHung << ": it hung)";
    for (int n = 0; n < kForks; ++n) {
        if (ends[n] != 0) continue;
        const auto signatures = RecordsOf(SignatureFile(n), kModulusBytes);
        ASSERT_EQ(signatures.size(), 1u) << "child " << n;
        EXPECT_TRUE(asym::RsaVerifies(m_publicKey.get(), EVP_sha256(), m_digest, signatures[0]))
            << "child " << n;
    }
}
