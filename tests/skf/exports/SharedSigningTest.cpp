// Two processes signing on one key at the same time: this one with SM2 through the SKF
// library, in the application the PKCS#11 side shares or in one of its own, the other with RSA
// through the PKCS#11 module, and in the second case also through the SKF library; and
// processes new to the key that open an application and sign beside two such signers, also
// when a signer's card facts are gone from /dev/shm. Each keeps its login, and OpenSSL checks
// every signature.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

#include "pkcs11/KeyBehindTheFacts.h"
#include "skf/exports/GMBlobOracle.h"
#include "skf/exports/OpenedSKFApplication.h"
#include "skf/exports/PKCS11Signer.h"
#include "support/ChildProcess.h"
#include "support/FullSharedMemory.h"

namespace {

using asym::Bytes;
using namespace gmblob;

constexpr int kRounds = 100;
// What a signer that found no room for the key's shared objects ends with.
constexpr int kNoRoom = 29;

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

// In an opened application: the user logged in and a new container with an SM2 signing pair;
// false at the first step that failed.
bool MakeSM2Container(const LoadedModule& gm, HAPPLICATION hApp, const char* name,
                      HCONTAINER* hContainer, ECCPUBLICKEYBLOB* blob) {
    ULONG tries = 0;
    return GM_EXPORT(gm, SKF_VerifyPIN)(hApp, USER_TYPE, const_cast<LPSTR>("USER-6789"),
                                        &tries) == SAR_OK &&
           GM_EXPORT(gm, SKF_CreateContainer)(hApp, const_cast<LPSTR>(name), hContainer) ==
               SAR_OK &&
           GM_EXPORT(gm, SKF_GenECCKeyPair)(*hContainer, SGD_SM2_1, blob) == SAR_OK;
}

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
    ECCPUBLICKEYBLOB blob{};
    if (GM_EXPORT(gm, SKF_ConnectDev)(const_cast<LPSTR>("/dev/hidraw0"), &hDev) != SAR_OK ||
        GM_EXPORT(gm, SKF_OpenApplication)(hDev, const_cast<LPSTR>("APP"), &hApp) != SAR_OK ||
        !MakeSM2Container(gm, hApp, "FIRST", &hContainer, &blob))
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

// A user of the SM2 signing pair of container "SM2" in application "SECOND" through the SKF
// library, and OpenSSL's copy of its public key.
struct SKFSigner {
    DEVHANDLE hDev = nullptr;
    HAPPLICATION hApp = nullptr;
    HCONTAINER hContainer = nullptr;
    Bytes point;
    asym::PKey verifier;
};

// Connects, opens the application, logs in, opens the container and reads its public key:
// 0, or the step that failed.
int OpenSKFSigner(const LoadedModule& gm, SKFSigner* signer) {
    if (!gm.Loaded()) return 30;
    const ULONG connected =
        GM_EXPORT(gm, SKF_ConnectDev)(const_cast<LPSTR>("/dev/hidraw0"), &signer->hDev);
    if (connected == SAR_MEMORYERR) return kNoRoom;
    if (connected != SAR_OK) return 31;
    if (GM_EXPORT(gm, SKF_OpenApplication)(signer->hDev, const_cast<LPSTR>("SECOND"),
                                           &signer->hApp) != SAR_OK)
        return 32;
    ULONG tries = 0;
    if (GM_EXPORT(gm, SKF_VerifyPIN)(signer->hApp, USER_TYPE, const_cast<LPSTR>("USER-6789"),
                                     &tries) != SAR_OK)
        return 33;
    if (GM_EXPORT(gm, SKF_OpenContainer)(signer->hApp, const_cast<LPSTR>("SM2"),
                                         &signer->hContainer) != SAR_OK)
        return 34;
    ECCPUBLICKEYBLOB blob{};
    ULONG length = sizeof blob;
    if (GM_EXPORT(gm, SKF_ExportPublicKey)(signer->hContainer, TRUE,
                                           reinterpret_cast<BYTE*>(&blob), &length) != SAR_OK)
        return 35;
    signer->point = Sm2PointOf(blob);
    signer->verifier = asym::Sm2PublicKey(signer->point);
    return 0;
}

// One SM2 signature of a random message, which OpenSSL verifies.
bool SignsOnce(const LoadedModule& gm, const SKFSigner& signer) {
    const Bytes message = RandomBytes(50);
    Bytes digest = asym::Sm2MessageHash(signer.point, message);
    ECCSIGNATUREBLOB signature{};
    return GM_EXPORT(gm, SKF_ECCSignData)(signer.hContainer, digest.data(), 32, &signature) ==
               SAR_OK &&
           asym::Sm2MessageVerifies(signer.verifier.get(), message, RawSignatureOf(signature));
}

void CloseSKFSigner(const LoadedModule& gm, const SKFSigner& signer) {
    GM_EXPORT(gm, SKF_CloseContainer)(signer.hContainer);
    GM_EXPORT(gm, SKF_CloseApplication)(signer.hApp);
    GM_EXPORT(gm, SKF_DisConnectDev)(signer.hDev);
}

// Application "SECOND" with the SM2 pair of its container "SM2": 0, or the step that failed.
int MakeSecondApplication() {
    LoadedModule gm(QXK_GM_LIBRARY);
    if (!gm.Loaded()) return 40;
    DEVHANDLE hDev = nullptr;
    HAPPLICATION hApp = nullptr;
    HCONTAINER hContainer = nullptr;
    ECCPUBLICKEYBLOB blob{};
    if (GM_EXPORT(gm, SKF_ConnectDev)(const_cast<LPSTR>("/dev/hidraw0"), &hDev) != SAR_OK ||
        GM_EXPORT(gm, SKF_CreateApplication)(
            hDev, const_cast<LPSTR>("SECOND"), const_cast<LPSTR>("SO-12345"), 8,
            const_cast<LPSTR>("USER-6789"), 8, SECURE_ANYONE_ACCOUNT, &hApp) != SAR_OK ||
        !MakeSM2Container(gm, hApp, "SM2", &hContainer, &blob))
        return 41;
    GM_EXPORT(gm, SKF_CloseContainer)(hContainer);
    GM_EXPORT(gm, SKF_CloseApplication)(hApp);
    GM_EXPORT(gm, SKF_DisConnectDev)(hDev);
    return 0;
}

// Tells that it is ready and signs until told to stop: 0 when every signature verified, else
// failed.
int SignUntilStopped(SignalPipe& ready, SignalPipe& stop, const std::function<bool()>& signsOnce,
                     int failed) {
    ready.Signal();
    while (!stop.Signalled())
        if (!signsOnce()) return failed;
    return 0;
}

// Signs through the SKF library in application "SECOND" until told to stop.
int SignInTheSecondApplication(SignalPipe& ready, SignalPipe& stop) {
    LoadedModule gm(QXK_GM_LIBRARY);
    SKFSigner signer;
    if (const int failed = OpenSKFSigner(gm, &signer)) return failed;
    const int result = SignUntilStopped(ready, stop, [&] { return SignsOnce(gm, signer); }, 36);
    CloseSKFSigner(gm, signer);
    return result;
}

// Signs through the PKCS#11 module in the application it shares until told to stop.
int SignInThePKCS11Application(SignalPipe& ready, SignalPipe& stop) {
    LoadedModule module(QXK_P11_MODULE);
    PKCS11Signer signer;
    if (const int failed = OpenPKCS11Signer(module, &signer)) return failed;
    const int result = SignUntilStopped(ready, stop, [&] { return SignsOnce(signer); }, 16);
    signer.p11->C_Finalize(nullptr);
    return result;
}

// Signs with an SM2 pair of its own in application "APP" until told to stop: 0 when every
// signature was made and verifies under the pair's public key; 37 at a signature that does not
// (one made with another application's key), 38 at a signature the library refused.
int SignInTheSharedApplication(SignalPipe& ready, SignalPipe& stop) {
    LoadedModule gm(QXK_GM_LIBRARY);
    if (!gm.Loaded()) return 20;
    SKFSigner signer;
    ECCPUBLICKEYBLOB blob{};
    if (GM_EXPORT(gm, SKF_ConnectDev)(const_cast<LPSTR>("/dev/hidraw0"), &signer.hDev) != SAR_OK ||
        GM_EXPORT(gm, SKF_OpenApplication)(signer.hDev, const_cast<LPSTR>("APP"), &signer.hApp) !=
            SAR_OK ||
        !MakeSM2Container(gm, signer.hApp, "FIRST", &signer.hContainer, &blob))
        return 21;
    signer.point = Sm2PointOf(blob);
    signer.verifier = asym::Sm2PublicKey(signer.point);
    ready.Signal();
    int result = 0;
    while (result == 0 && !stop.Signalled()) {
        const Bytes message = RandomBytes(50);
        Bytes digest = asym::Sm2MessageHash(signer.point, message);
        ECCSIGNATUREBLOB signature{};
        if (GM_EXPORT(gm, SKF_ECCSignData)(signer.hContainer, digest.data(), 32, &signature) !=
            SAR_OK)
            result = 38;
        else if (!asym::Sm2MessageVerifies(signer.verifier.get(), message,
                                           RawSignatureOf(signature)))
            result = 37;
    }
    CloseSKFSigner(gm, signer);
    return result;
}

// A process new to the key, which signs once in application "SECOND".
int SignAsANewCaller() {
    LoadedModule gm(QXK_GM_LIBRARY);
    SKFSigner signer;
    if (const int failed = OpenSKFSigner(gm, &signer)) return failed;
    if (!SignsOnce(gm, signer)) return 36;
    CloseSKFSigner(gm, signer);
    return 0;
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

// Processes new to the key, started two at a time, open an application, log in and sign while
// one process signs in it and another signs in the PKCS#11 side's application: each opened
// handle stands for its application from the start. This process loads neither library, so
// that each caller is new to it.
TEST_F(SharedSigningTest, NewSKFCallersSignBesideAnSKFAndAPKCS11Signer) {
    constexpr int kRoundsOfCallers = 8;
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
    ASSERT_EQ(ChildProcess(MakeSecondApplication).Wait(), 0);
    SignalPipe skfReady, pkcs11Ready, stop;
    ChildProcess skf([&] { return SignInTheSecondApplication(skfReady, stop); });
    ChildProcess pkcs11([&] { return SignInThePKCS11Application(pkcs11Ready, stop); });
    ASSERT_TRUE(skfReady.WaitForSignal()) << "the SKF signer ended with " << skf.Kill();
    ASSERT_TRUE(pkcs11Ready.WaitForSignal()) << "the PKCS#11 signer ended with " << pkcs11.Kill();

    int failures = 0;
    int firstFailure = 0;
    for (int round = 0; round < kRoundsOfCallers; ++round) {
        ChildProcess first(SignAsANewCaller);
        ChildProcess second(SignAsANewCaller);
        for (ChildProcess* caller : {&first, &second}) {
            const int failed = caller->Wait();
            if (failed != 0 && failures++ == 0) firstFailure = failed;
        }
    }
    stop.Signal();
    EXPECT_EQ(failures, 0) << "of " << 2 * kRoundsOfCallers << "; the first failed at step "
                           << firstFailure;
    EXPECT_EQ(skf.Wait(), 0);
    EXPECT_EQ(pkcs11.Wait(), 0);
}

namespace {

// How a signer in application "SECOND" comes to miss the card facts the other processes of
// the key see, and what it ends with.
enum class FactsLoss { RemovedWhileBothRun, NoRoomAtItsStart };

struct FactsLossRow {
    const char* name;
    FactsLoss loss;
    int firstSigner;
};

void PrintTo(const FactsLossRow& row, std::ostream* out) { *out << row.name; }

const FactsLossRow kFactsLosses[] = {
    {"RemovedWhileBothRun", FactsLoss::RemovedWhileBothRun, 0},
    {"NoRoomAtItsStart", FactsLoss::NoRoomAtItsStart, kNoRoom},
};

// In a small /dev/shm of the test's own.
class FactsLossTest : public OpenedSKFApplication,
                      public testing::WithParamInterface<FactsLossRow> {
protected:
    void TearDown() override {
        OpenedSKFApplication::TearDown();
        if (m_bMounted) ::umount2("/dev/shm", MNT_DETACH);
    }

    bool m_bMounted = false;
};

}  // namespace

// A signer in "SECOND" whose card facts are gone from /dev/shm (removed while it runs, or
// never made for want of room) beside a signer in "APP" and processes new to the key that
// sign in "SECOND": every process works on the facts at their name, or fails to start, so
// each signature is made with its own application's key.
TEST_P(FactsLossTest, EachSignatureIsMadeWithItsOwnApplicationsKey) {
    constexpr int kNewCallers = 6;
    const FactsLossRow& row = GetParam();
    m_bMounted = MountSmallSharedMemory();
    ASSERT_TRUE(m_bMounted);
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
    ASSERT_EQ(ChildProcess(MakeSecondApplication).Wait(), 0);
    int filler = -1;
    if (row.loss == FactsLoss::NoRoomAtItsStart) {
        ASSERT_TRUE(RemoveFacts("/dev/hidraw0"));
        filler = FillSharedMemory();
        ASSERT_GE(filler, 0);
    }
    SignalPipe firstReady, sharedReady, stop;
    ChildProcess first([&] {
        const int result = SignInTheSecondApplication(firstReady, stop);
        firstReady.Signal();
        return result;
    });
    ASSERT_TRUE(firstReady.WaitForSignal()) << "the first signer ended with " << first.Kill();
    if (filler >= 0) {
        const bool freed = FreeSharedMemory(filler);
        ::close(filler);
        ASSERT_TRUE(freed);
    }
    ChildProcess shared([&] { return SignInTheSharedApplication(sharedReady, stop); });
    ASSERT_TRUE(sharedReady.WaitForSignal()) << "the signer in APP ended with " << shared.Kill();
    if (row.loss == FactsLoss::RemovedWhileBothRun) {
        ASSERT_TRUE(RemoveFacts("/dev/hidraw0"));
    }

    int failures = 0;
    int firstFailure = 0;
    for (int round = 0; round < kNewCallers; ++round) {
        const int failed = ChildProcess(SignAsANewCaller).Wait();
        if (failed != 0 && failures++ == 0) firstFailure = failed;
    }
    stop.Signal();
    EXPECT_EQ(shared.Wait(), 0) << "37: a signature made with another application's key";
    EXPECT_EQ(first.Wait(), row.firstSigner);
    EXPECT_EQ(failures, 0) << "of " << kNewCallers << "; the first failed at step " << firstFailure;
}

INSTANTIATE_TEST_SUITE_P(Losses, FactsLossTest, testing::ValuesIn(kFactsLosses),
                         [](const testing::TestParamInfo<FactsLossRow>& info) {
                             return info.param.name;
                         });
