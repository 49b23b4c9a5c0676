// A program that signs through the library and forks: the child loads the library afresh,
// unloading its parent's first, or keeps its parent's handles, signs and unloads the library.
// Each signature of either process first waits for another holder of the key's node, as
// when a process of another user signs beside them. OpenSSL checks every signature.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "skf/exports/GMBlobOracle.h"
#include "skf/exports/OpenedSKFApplication.h"
#include "support/ChildProcess.h"
#include "support/KernelLockHolder.h"
#include "support/RecordFile.h"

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

class ForkedSKFProgram : public OpenedSKFApplication,
                         public testing::WithParamInterface<ChildStart> {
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

    // One signature of the digest, made while another holder keeps the key's node until the
    // signing waits for it; empty when it failed.
    Bytes SignAgainstAHolder(HCONTAINER hContainer) {
        Bytes signature(kModulusBytes);
        const int answer = CallAgainstAHolder(kNode, [&] {
            Bytes digestInfo = Sha256DigestInfo(m_digest);
            ULONG length = kModulusBytes;
            const ULONG result = SKF_EXPORT(SKF_RSASignData)(hContainer, digestInfo.data(),
                                                             static_cast<ULONG>(digestInfo.size()),
                                                             signature.data(), &length);
            signature.resize(length);
            return result;
        });
        return static_cast<ULONG>(answer) == SAR_OK ? signature : Bytes();
    }

    bool Verifies(const Bytes& signature) {
        return asym::RsaVerifies(m_publicKey.get(), EVP_sha256(), m_digest, signature);
    }

    std::string SignaturesFile() const {
        return m_environment.Folder().string() + "/child.signatures";
    }

    // The child's container: of a library it loaded afresh, else its parent's. 0 or the step
    // that failed.
    int ChildsContainer(HCONTAINER* hContainer) {
        *hContainer = m_hContainer;
        if (GetParam() == ChildStart::Kept) return 0;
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

    // The child's life: 0, or the step that failed.
    int SignInChild() {
        HCONTAINER hContainer = nullptr;
        if (const int failed = ChildsContainer(&hContainer)) return failed;
        std::ofstream signatures(SignaturesFile(), std::ios::binary);
        for (int n = 0; n < kChildSignatures; ++n) {
            const Bytes signature = SignAgainstAHolder(hContainer);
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
};

}  // namespace

TEST_P(ForkedSKFProgram, TheChildSignsAndUnloadsAndTheParentSignsOn) {
    ASSERT_TRUE(Verifies(SignAgainstAHolder(m_hContainer)));

    ChildProcess child([this] { return SignInChild(); });
    ASSERT_EQ(child.WaitAtMost(kHangGuard), 0);

    EXPECT_TRUE(Verifies(SignAgainstAHolder(m_hContainer)));
    const auto signatures = RecordsOf(SignaturesFile(), kModulusBytes);
    ASSERT_EQ(signatures.size(), static_cast<std::size_t>(kChildSignatures));
    for (std::size_t n = 0; n < signatures.size(); ++n)
        EXPECT_TRUE(Verifies(signatures[n])) << "the child's signature " << n;
}

INSTANTIATE_TEST_SUITE_P(Starts, ForkedSKFProgram,
                         testing::Values(ChildStart::Afresh, ChildStart::Kept),
                         [](const testing::TestParamInfo<ChildStart>& info) {
                             return info.param == ChildStart::Afresh ? "ChildLoadsAfresh"
                                                                     : "ChildKeepsTheHandles";
                         });
