// A program that signs through the library and forks, while its one thread is idle or while a
// second thread signs in a loop and is inside a call: the child loads the library afresh,
// unloading its parent's first, or keeps its parent's handles, signs and unloads the library.
// Beside a child of a signing program, a process of the same user that loaded the library on
// its own signs too. Each signature of the parent's first thread, and of a child of an idle
// parent, first waits for another holder of the key's node, as when a process of another user
// signs beside them; the parent's second thread is that other holder for the child of a
// signing one.
// OpenSSL checks every signature.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "skf/exports/GMBlobOracle.h"
#include "skf/exports/OpenedSKFApplication.h"
#include "support/ChildProcess.h"
#include "support/KernelLockHolder.h"
#include "support/RecordFile.h"
#include "support/SigningThread.h"

namespace {

using asym::Bytes;
using namespace gmblob;

constexpr const char* kNode = "/dev/hidraw0";
constexpr const char* kContainer = "Forked";
constexpr ULONG kModulusBytes = 128;
constexpr int kChildSignatures = 3;
// Only against a hang: a child that has not ended by then has failed.
constexpr auto kHangGuard = std::chrono::seconds(120);

enum class ChildStart { Afresh, Kept };
enum class ParentAtFork { Idle, SigningInAThread };

struct ForkCase {
    ChildStart start;
    ParentAtFork parent;
};

class ForkedSKFProgram : public OpenedSKFApplication, public testing::WithParamInterface<ForkCase> {
protected:
    // Key 0 served and connected, the user logged in and a container with an RSA pair.
    void SetUp() override {
        OpenedSKFApplication::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(ServeAndConnect());
        m_hApp = Open();
        ASSERT_EQ(Login(m_hApp), SAR_OK);
        m_hContainer = CreateContainer(m_hApp, kContainer);
        ASSERT_NE(m_hContainer, nullptr);
        RSAPUBLICKEYBLOB blob{};
        ASSERT_EQ(SKF_EXPORT(SKF_GenRSAKeyPair)(m_hContainer, kModulusBytes * 8, &blob), SAR_OK);
        m_publicKey = RsaPublicKeyOf(blob);
    }

    void TearDown() override {
        m_signingThread.reset();
        OpenedSKFApplication::TearDown();
    }

    // One signature of the digest: its answer, and the signature in *signature.
    ULONG Sign(HCONTAINER hContainer, Bytes* signature) {
        signature->resize(kModulusBytes);
        Bytes digestInfo = Sha256DigestInfo(m_digest);
        ULONG length = kModulusBytes;
        const ULONG result = SKF_EXPORT(SKF_RSASignData)(hContainer, digestInfo.data(),
                                                         static_cast<ULONG>(digestInfo.size()),
                                                         signature->data(), &length);
        signature->resize(length);
        return result;
    }

    // The same, made while another holder keeps the key's node until the signing waits for
    // it; empty when it failed.
    Bytes SignAgainstAHolder(HCONTAINER hContainer) {
        Bytes signature;
        const int answer = CallAgainstAHolder(kNode, [&] { return Sign(hContainer, &signature); });
        return static_cast<ULONG>(answer) == SAR_OK ? signature : Bytes();
    }

    bool SignsBesideTheChild() const { return GetParam().parent == ParentAtFork::SigningInAThread; }

    // The parent's second thread, where the case asks for one.
    void StartSigningThread() {
        if (!SignsBesideTheChild()) return;
        m_signingThread.emplace(kNode, [this] {
            Bytes signature;
            return Sign(m_hContainer, &signature) == SAR_OK ? signature : Bytes();
        });
        ASSERT_TRUE(m_signingThread->InsideACall());
    }

    bool Verifies(const Bytes& signature) {
        return asym::RsaVerifies(m_publicKey.get(), EVP_sha256(), m_digest, signature);
    }

    std::string SignaturesFile(const char* signer = "child") const {
        return m_environment.Folder().string() + "/" + signer + ".signatures";
    }

    // The container of the library loaded afresh, its parent's unloaded first. 0 or the step
    // that failed.
    int ContainerAfresh(HCONTAINER* hContainer) {
        m_pLibrary.reset();
        m_pLibrary = std::make_unique<LoadedModule>(QXK_GM_LIBRARY);
        if (!m_pLibrary->Loaded()) return 1;
        DEVHANDLE hDev = nullptr;
        HAPPLICATION hApp = nullptr;
        if (SKF_EXPORT(SKF_ConnectDev)(const_cast<LPSTR>(kNode), &hDev) != SAR_OK) return 2;
        if (SKF_EXPORT(SKF_OpenApplication)(hDev, const_cast<LPSTR>(kAppName), &hApp) != SAR_OK)
            return 3;
        if (Login(hApp) != SAR_OK) return 4;
        if (SKF_EXPORT(SKF_OpenContainer)(hApp, const_cast<LPSTR>(kContainer), hContainer) !=
            SAR_OK)
            return 5;
        return 0;
    }

    // The child's container: of a library it loaded afresh, else its parent's. 0 or the step
    // that failed.
    int ChildsContainer(HCONTAINER* hContainer) {
        *hContainer = m_hContainer;
        return GetParam().start == ChildStart::Kept ? 0 : ContainerAfresh(hContainer);
    }

    // The signer beside the child, forked while this process was idle, with a library of its
    // own: it signs once the child is on its way. 0, or the step that failed.
    int SignBesideTheChild(SignalPipe& childForked) {
        HCONTAINER hContainer = nullptr;
        if (const int failed = ContainerAfresh(&hContainer)) return failed;
        if (!childForked.WaitForSignal()) return 6;
        std::ofstream signatures(SignaturesFile("beside"), std::ios::binary);
        for (int n = 0; n < kChildSignatures; ++n) {
            Bytes signature;
            if (Sign(hContainer, &signature) != SAR_OK) return 10 + n;
            signatures.write(reinterpret_cast<const char*>(signature.data()), signature.size());
        }
        signatures.close();
        m_pLibrary.reset();
        return signatures ? 0 : 20;
    }

    void ExpectVerified(const std::string& file, const char* signer) {
        const auto signatures = RecordsOf(file, kModulusBytes);
        ASSERT_EQ(signatures.size(), static_cast<std::size_t>(kChildSignatures)) << signer;
        for (std::size_t n = 0; n < signatures.size(); ++n)
            EXPECT_TRUE(Verifies(signatures[n])) << signer << "'s signature " << n;
    }

    // The child's life: 0, or the step that failed.
    int SignInChild() {
        HCONTAINER hContainer = nullptr;
        if (const int failed = ChildsContainer(&hContainer)) return failed;
        std::ofstream signatures(SignaturesFile(), std::ios::binary);
        for (int n = 0; n < kChildSignatures; ++n) {
            Bytes signature;
            if (m_signingThread)
                Sign(hContainer, &signature);
            else
                signature = SignAgainstAHolder(hContainer);
            if (signature.size() != kModulusBytes) return 10 + n;
            signatures.write(reinterpret_cast<const char*>(signature.data()), signature.size());
        }
        signatures.close();
        m_pLibrary.reset();
        return signatures ? 0 : 20;
    }

    HAPPLICATION m_hApp = nullptr;
    HCONTAINER m_hContainer = nullptr;
    asym::PKey m_publicKey;
    const Bytes m_digest = Sha256(Bytes{'s', 'i', 'g', 'n', 'e', 'd'});
    std::optional<SigningThread> m_signingThread;
};

}  // namespace

TEST_P(ForkedSKFProgram, TheChildSignsAndUnloadsAndTheParentSignsOn) {
    ASSERT_TRUE(Verifies(SignAgainstAHolder(m_hContainer)));
    SignalPipe childForked;
    std::optional<ChildProcess> beside;
    if (SignsBesideTheChild()) beside.emplace([&] { return SignBesideTheChild(childForked); });
    ASSERT_NO_FATAL_FAILURE(StartSigningThread());

    ChildProcess child([this] { return SignInChild(); });
    childForked.Signal();
    if (m_signingThread) m_signingThread->LetGo();
    EXPECT_EQ(child.WaitAtMost(kHangGuard), 0) << "the child";

    if (beside) {
        EXPECT_EQ(beside->WaitAtMost(kHangGuard), 0) << "the signer beside the child";
        ExpectVerified(SignaturesFile("beside"), "the signer beside the child");
    }
    if (m_signingThread) {
        const auto threadsSignatures = m_signingThread->Stop();
        for (std::size_t n = 0; n < threadsSignatures.size(); ++n)
            EXPECT_TRUE(Verifies(threadsSignatures[n])) << "the thread's signature " << n;
    }
    EXPECT_TRUE(Verifies(SignAgainstAHolder(m_hContainer)));
    ExpectVerified(SignaturesFile(), "the child");
}

INSTANTIATE_TEST_SUITE_P(
    Starts, ForkedSKFProgram,
    testing::Values(ForkCase{ChildStart::Afresh, ParentAtFork::Idle},
                    ForkCase{ChildStart::Kept, ParentAtFork::Idle},
                    ForkCase{ChildStart::Kept, ParentAtFork::SigningInAThread}),
    [](const testing::TestParamInfo<ForkCase>& info) {
        const std::string start =
            info.param.start == ChildStart::Afresh ? "ChildLoadsAfresh" : "ChildKeepsTheHandles";
        return info.param.parent == ParentAtFork::Idle ? start : start + "WhileAThreadSigns";
    });
