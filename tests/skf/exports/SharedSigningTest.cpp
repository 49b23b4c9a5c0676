// Two processes signing on one key at the same time: this one with SM2 through the SKF
// library, in the application the PKCS#11 side shares or in one of its own, the other with RSA
// through the PKCS#11 module, and in the second case also through the SKF library. Each keeps
// its login, and OpenSSL checks every signature.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "skf/exports/GMBlobOracle.h"
#include "skf/exports/OpenedSKFApplication.h"
#include "skf/exports/PKCS11Signer.h"
#include "support/ChildProcess.h"

namespace {

using asym::Bytes;
using namespace gmblob;

constexpr int kRounds = 100;

// The RSA-1024 signatures of the PKCS#11 process, with a pair it generates on the key: 0 when
// all verify, else the step that failed.
int SignWithRSAThroughPKCS11(SignalPipe& ready, SignalPipe& go) {
    LoadedModule module(QXK_P11_MODULE);
    PKCS11Signer signer;
    if (const int failed = OpenPKCS11Signer(module, &signer)) return failed;
    ready.Signal();
    if (!go.WaitForSignal()) return 15;
    int verified = 0;
    for (int round = 0; round < kRounds; ++round)
        if (SignsOnce(signer)) ++verified;
    signer.p11->C_Finalize(nullptr);
    return verified == kRounds ? 0 : 16;
}

#define GM_EXPORT(module, name) reinterpret_cast<decltype(&::name)>((module).Symbol(#name))

// The user of the application the PKCS#11 side shares, through both libraries for the time
// given: RSA signatures through the PKCS#11 module, SM2 signatures through the SKF library.
// 0 when every round succeeded and OpenSSL verified every signature, else the step that failed.
int WorkInThePKCS11Application(SignalPipe& ready, SignalPipe& go,
                               std::chrono::steady_clock::duration duration) {
    LoadedModule module(QXK_P11_MODULE);
    PKCS11Signer signer;
    if (const int failed = OpenPKCS11Signer(module, &signer)) return failed;
    LoadedModule gm(QXK_GM_LIBRARY);
    if (!gm.Loaded()) return 20;
    DEVHANDLE hDev = nullptr;
    HAPPLICATION hApp = nullptr;
    HCONTAINER hContainer = nullptr;
    ULONG tries = 0;
    ECCPUBLICKEYBLOB blob{};
    if (GM_EXPORT(gm, SKF_ConnectDev)(const_cast<LPSTR>("/dev/hidraw0"), &hDev) != SAR_OK ||
        GM_EXPORT(gm, SKF_OpenApplication)(hDev, const_cast<LPSTR>("APP"), &hApp) != SAR_OK ||
        GM_EXPORT(gm, SKF_VerifyPIN)(hApp, USER_TYPE, const_cast<LPSTR>("USER-6789"), &tries) !=
            SAR_OK ||
        GM_EXPORT(gm, SKF_CreateContainer)(hApp, const_cast<LPSTR>("FIRST"), &hContainer) !=
            SAR_OK ||
        GM_EXPORT(gm, SKF_GenECCKeyPair)(hContainer, SGD_SM2_1, &blob) != SAR_OK)
        return 21;
    const Bytes point = Sm2PointOf(blob);
    const asym::PKey verifier = asym::Sm2PublicKey(point);
    ready.Signal();
    if (!go.WaitForSignal()) return 15;
    int rounds = 0;
    for (const auto end = std::chrono::steady_clock::now() + duration;
         std::chrono::steady_clock::now() < end; ++rounds) {
        if (!SignsOnce(signer)) return 16;
        const Bytes message = RandomBytes(50);
        Bytes digest = asym::Sm2MessageHash(point, message);
        ECCSIGNATUREBLOB signature{};
        if (GM_EXPORT(gm, SKF_ECCSignData)(hContainer, digest.data(), 32, &signature) != SAR_OK ||
            !asym::Sm2MessageVerifies(verifier.get(), message, RawSignatureOf(signature)))
            return 22;
    }
    GM_EXPORT(gm, SKF_CloseContainer)(hContainer);
    GM_EXPORT(gm, SKF_CloseApplication)(hApp);
    GM_EXPORT(gm, SKF_DisConnectDev)(hDev);
    signer.p11->C_Finalize(nullptr);
    return rounds > 0 ? 0 : 23;
}

using SharedSigningTest = OpenedSKFApplication;

TEST_F(SharedSigningTest, SM2ThroughSKFAndRSAThroughPKCS11SignSideBySide) {
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
    SignalPipe ready, go;
    ChildProcess other([&] { return SignWithRSAThroughPKCS11(ready, go); });
    ASSERT_TRUE(ready.WaitForSignal()) << "the PKCS#11 process ended with " << other.Kill();

    m_pLibrary = std::make_unique<LoadedModule>(QXK_GM_LIBRARY);
    ASSERT_TRUE(m_pLibrary->Loaded());
    ASSERT_EQ(SKF_EXPORT(SKF_ConnectDev)(const_cast<LPSTR>("/dev/hidraw0"), &m_hDev), SAR_OK);
    const HAPPLICATION hApp = Open();
    ASSERT_EQ(Login(hApp), SAR_OK);
    const HCONTAINER hContainer = CreateContainer(hApp, "SM2");
    ECCPUBLICKEYBLOB blob{};
    ASSERT_EQ(SKF_EXPORT(SKF_GenECCKeyPair)(hContainer, SGD_SM2_1, &blob), SAR_OK);
    const Bytes point = Sm2PointOf(blob);
    const asym::PKey verifier = asym::Sm2PublicKey(point);

    go.Signal();
    int verified = 0;
    for (int round = 0; round < kRounds; ++round) {
        const Bytes message = RandomBytes(50);
        Bytes digest = asym::Sm2MessageHash(point, message);
        ECCSIGNATUREBLOB signature{};
        if (SKF_EXPORT(SKF_ECCSignData)(hContainer, digest.data(), 32, &signature) == SAR_OK &&
            asym::Sm2MessageVerifies(verifier.get(), message, RawSignatureOf(signature)))
            ++verified;
    }
    EXPECT_EQ(verified, kRounds);
    EXPECT_EQ(other.Wait(), 0);
}

}  // namespace

// One process signs through the SKF library in an application of its own while another works
// in the application the PKCS#11 side shares: each selection of the other application ends
// the card's login, which each side restores from the PIN it kept.
TEST_F(SharedSigningTest, SKFSigningInItsApplicationKeepsItsLoginBesideUsersOfAnother) {
    constexpr auto kSharedWork = std::chrono::seconds(3);
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
    SignalPipe ready, go;
    ChildProcess other([&] { return WorkInThePKCS11Application(ready, go, kSharedWork); });
    ASSERT_TRUE(ready.WaitForSignal()) << "the other process ended with " << other.Kill();

    m_pLibrary = std::make_unique<LoadedModule>(QXK_GM_LIBRARY);
    ASSERT_TRUE(m_pLibrary->Loaded());
    ASSERT_EQ(SKF_EXPORT(SKF_ConnectDev)(const_cast<LPSTR>("/dev/hidraw0"), &m_hDev), SAR_OK);
    const HAPPLICATION hApp = CreateApp("SECOND", SECURE_ANYONE_ACCOUNT);
    ASSERT_EQ(Login(hApp), SAR_OK);
    const HCONTAINER hContainer = CreateContainer(hApp, "SM2");
    ECCPUBLICKEYBLOB blob{};
    ASSERT_EQ(SKF_EXPORT(SKF_GenECCKeyPair)(hContainer, SGD_SM2_1, &blob), SAR_OK);
    const Bytes point = Sm2PointOf(blob);
    const asym::PKey verifier = asym::Sm2PublicKey(point);

    go.Signal();
    int rounds = 0;
    int failures = 0;
    ULONG firstFailure = SAR_OK;
    for (const auto end = std::chrono::steady_clock::now() + kSharedWork;
         std::chrono::steady_clock::now() < end; ++rounds) {
        const Bytes message = RandomBytes(50);
        Bytes digest = asym::Sm2MessageHash(point, message);
        ECCSIGNATUREBLOB signature{};
        const ULONG result = SKF_EXPORT(SKF_ECCSignData)(hContainer, digest.data(), 32, &signature);
        if (result == SAR_OK &&
            asym::Sm2MessageVerifies(verifier.get(), message, RawSignatureOf(signature)))
            continue;
        if (failures++ == 0) firstFailure = result;
    }
    EXPECT_GT(rounds, 0);
    EXPECT_EQ(failures, 0) << "of " << rounds << "; the first answered 0x" << std::hex
                           << firstFailure;
    EXPECT_EQ(other.Wait(), 0);
}
