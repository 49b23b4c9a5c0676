// Two processes signing on one key at the same time: this one with SM2 through the SKF
// library, in the application the PKCS#11 side shares or in one of its own, the other with RSA
// through the PKCS#11 module, and in the second case also through the SKF library; and
// processes new to the key that open an application and sign beside two such signers, also
// when a signer's card facts are gone from /dev/shm or were removed while it was full. Each
// keeps its login, and OpenSSL checks every signature.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkcs11/KeyBehindTheFacts.h"
#include "skf/exports/GMBlobOracle.h"
#include "skf/exports/OpenedSKFApplication.h"
#include "skf/exports/PKCS11Signer.h"
#include "support/ChildProcess.h"
#include "support/FullSharedMemory.h"
#include "support/SleepingChild.h"
#include "support/StopWhileHolding.h"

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
    return GM_EXPORT(gm, SKF_VerifyPIN)(hApp, USER_TYPE, const_cast<LPSTR>("USER-6789"), &tries) ==
               SAR_OK &&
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
    if (GM_EXPORT(gm, SKF_ExportPublicKey)(signer->hContainer, TRUE, reinterpret_cast<BYTE*>(&blob),
                                           &length) != SAR_OK)
        return 35;
    signer->point = Sm2PointOf(blob);
    signer->verifier = asym::Sm2PublicKey(signer->point);
    return 0;
}

// Connects, opens application app, logs in and makes container with an SM2 signing pair of
// its own: 0, or the step that failed.
int OpenNewSM2Signer(const LoadedModule& gm, const char* app, const char* container,
                     SKFSigner* signer) {
    if (!gm.Loaded()) return 20;
    ECCPUBLICKEYBLOB blob{};
    if (GM_EXPORT(gm, SKF_ConnectDev)(const_cast<LPSTR>("/dev/hidraw0"), &signer->hDev) != SAR_OK ||
        GM_EXPORT(gm, SKF_OpenApplication)(signer->hDev, const_cast<LPSTR>(app), &signer->hApp) !=
            SAR_OK ||
        !MakeSM2Container(gm, signer->hApp, container, &signer->hContainer, &blob))
        return 21;
    signer->point = Sm2PointOf(blob);
    signer->verifier = asym::Sm2PublicKey(signer->point);
    return 0;
}

// One SM2 signature of a random message: the library's answer, and whether OpenSSL verifies
// the signature under the signer's public key.
ULONG SignAndCheck(const LoadedModule& gm, const SKFSigner& signer, bool* verifies) {
    const Bytes message = RandomBytes(50);
    Bytes digest = asym::Sm2MessageHash(signer.point, message);
    ECCSIGNATUREBLOB signature{};
    const ULONG result =
        GM_EXPORT(gm, SKF_ECCSignData)(signer.hContainer, digest.data(), 32, &signature);
    *verifies = result == SAR_OK &&
                asym::Sm2MessageVerifies(signer.verifier.get(), message, RawSignatureOf(signature));
    return result;
}

// One SM2 signature of a random message, which OpenSSL verifies.
bool SignsOnce(const LoadedModule& gm, const SKFSigner& signer) {
    bool verifies = false;
    return SignAndCheck(gm, signer, &verifies) == SAR_OK && verifies;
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
    const int result = SignUntilStopped(
        ready, stop, [&] { return SignsOnce(gm, signer); }, 36);
    CloseSKFSigner(gm, signer);
    return result;
}

// Signs through the PKCS#11 module in the application it shares until told to stop.
int SignInThePKCS11Application(SignalPipe& ready, SignalPipe& stop) {
    LoadedModule module(QXK_P11_MODULE);
    PKCS11Signer signer;
    if (const int failed = OpenPKCS11Signer(module, &signer)) return failed;
    const int result = SignUntilStopped(
        ready, stop, [&] { return SignsOnce(signer); }, 16);
    signer.p11->C_Finalize(nullptr);
    return result;
}

// Signs with an SM2 pair of its own in application "APP" until told to stop: 0 when every
// signature was made and verifies under the pair's public key; 37 at a signature that does not
// (one made with another application's key), 38 at a signature the library refused.
int SignInTheSharedApplication(SignalPipe& ready, SignalPipe& stop) {
    LoadedModule gm(QXK_GM_LIBRARY);
    SKFSigner signer;
    if (const int failed = OpenNewSM2Signer(gm, "APP", "FIRST", &signer)) return failed;
    ready.Signal();
    int result = 0;
    while (result == 0 && !stop.Signalled()) {
        bool verifies = false;
        if (SignAndCheck(gm, signer, &verifies) != SAR_OK)
            result = 38;
        else if (!verifies)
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

// A threaded program signs through the PKCS#11 module, forks a child that sleeps on without
// exec, and ends in the middle of a signature, killed while its thread holds the key: with the
// child alive, processes new to the key sign through each library well within the wait of a
// call for the key.
TEST_F(SharedSigningTest, AProgramThatEndsInACallLeavesTheKeyToNoChildOfIts) {
    constexpr auto kFreshBound = std::chrono::seconds(5);
    // Only against a hang.
    constexpr auto kHangGuard = std::chrono::seconds(120);
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
    ASSERT_EQ(ChildProcess(MakeSecondApplication).Wait(), 0);
    SleepingChild child;
    SignalPipe signing;
    ChildProcess program([&] {
        LoadedModule module(QXK_P11_MODULE);
        PKCS11Signer signer;
        if (const int failed = OpenPKCS11Signer(module, &signer)) return failed;
        std::thread([&] {
            for (bool told = false; SignsOnce(signer); told = true)
                if (!told) signing.Signal();
        }).detach();
        if (!signing.WaitForSignal() || !child.Fork()) return 50;
        for (;;) ::pause();
    });
    ASSERT_GT(child.Pid(), 0) << "the program ended with " << program.Kill();
    ASSERT_TRUE(StopWhileHolding(program.Pid(), "/dev/hidraw0"));
    program.Kill();

    const auto timed = [&](const std::function<int()>& signs) {
        const auto start = std::chrono::steady_clock::now();
        const int failed = signs();
        return std::chrono::steady_clock::now() - start < kFreshBound ? failed : 60;
    };
    ChildProcess pkcs11([&] {
        return timed([] {
            LoadedModule module(QXK_P11_MODULE);
            PKCS11Signer signer;
            if (const int failed = FindPKCS11Signer(module, &signer)) return failed;
            return SignsOnce(signer) ? 0 : 16;
        });
    });
    EXPECT_EQ(pkcs11.WaitAtMost(kHangGuard), 0) << "the fresh PKCS#11 program (60: too late)";
    ChildProcess skf([&] { return timed(SignAsANewCaller); });
    EXPECT_EQ(skf.WaitAtMost(kHangGuard), 0) << "the fresh SKF program (60: too late)";
    EXPECT_TRUE(child.Lives());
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
class SmallSharedMemoryTest : public OpenedSKFApplication {
protected:
    void TearDown() override {
        OpenedSKFApplication::TearDown();
        if (m_bMounted) ::umount2("/dev/shm", MNT_DETACH);
    }

    bool m_bMounted = false;
};

class FactsLossTest : public SmallSharedMemoryTest,
                      public testing::WithParamInterface<FactsLossRow> {};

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

namespace {

// The signatures each signer tries while its card facts are gone and those at their name are
// out of reach.
constexpr int kCallsOutOfReach = 3;

// Between the test and the signers whose card facts it removes and puts out of reach: the
// test signals removed and reached once for each signer, and stop once for all.
struct FactsOutOfReach {
    static constexpr int kSigners = 3;
    SignalPipe ready;  // a signer signed once with the facts
    SignalPipe removed;
    SignalPipe triedOutOfReach;
    SignalPipe reached;
    SignalPipe stop;
};

enum class Signed { Verified, NotVerified, NoRoom, Refused };

Signed SignedBy(const LoadedModule& gm, const SKFSigner& signer) {
    bool verifies = false;
    const ULONG answer = SignAndCheck(gm, signer, &verifies);
    if (answer == SAR_MEMORYERR) return Signed::NoRoom;
    if (answer != SAR_OK) return Signed::Refused;
    return verifies ? Signed::Verified : Signed::NotVerified;
}

Signed SignedBy(const PKCS11Signer& signer) {
    Bytes message = RandomBytes(50);
    Bytes signature(128);
    CK_ULONG length = signature.size();
    CK_MECHANISM signing{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_RV answer = signer.p11->C_SignInit(signer.session, &signing, signer.privateKey);
    if (answer == CKR_OK)
        answer = signer.p11->C_Sign(signer.session, message.data(), message.size(),
                                    signature.data(), &length);
    if (answer == CKR_HOST_MEMORY) return Signed::NoRoom;
    if (answer != CKR_OK) return Signed::Refused;
    return length == signature.size() && asym::RsaVerifies(signer.verifier.get(), EVP_sha256(),
                                                           Sha256(message), signature)
               ? Signed::Verified
               : Signed::NotVerified;
}

// A signer whose card facts are removed while those at their name are out of reach: each of its
// signatures is refused (with the library's memory code where there is no room for them) until
// they can be had, and made with its own key after it. It signs on until stopped whatever it
// met, so that a signer working on the key unseen comes in the way of the others. 0, else at
// the first fault: 39 a first signature that failed, 50 a signature made while the facts were
// out of reach, 51 another refusal then, 36 a signature refused once they could be had, 37 one
// that does not verify.
int SignAcrossTheLoss(FactsOutOfReach& loss, Signed refusal,
                      const std::function<Signed()>& signOnce) {
    if (signOnce() != Signed::Verified) return 39;
    loss.ready.Signal();
    if (!loss.removed.WaitForSignal()) return 52;
    int result = 0;
    for (int call = 0; call < kCallsOutOfReach; ++call) {
        const Signed outcome = signOnce();
        if (outcome != refusal && result == 0)
            result = outcome == Signed::NoRoom || outcome == Signed::Refused ? 51 : 50;
    }
    loss.triedOutOfReach.Signal();
    if (!loss.reached.WaitForSignal()) return result != 0 ? result : 53;
    while (!loss.stop.Signalled()) {
        const Signed outcome = signOnce();
        if (result == 0 && outcome != Signed::Verified)
            result = outcome == Signed::NotVerified ? 37 : 36;
    }
    return result;
}

// With an SM2 pair of its own in application "APP", through the SKF library.
int SignInTheSharedApplicationAcrossTheLoss(FactsOutOfReach& loss, Signed refusal) {
    LoadedModule gm(QXK_GM_LIBRARY);
    SKFSigner signer;
    if (const int failed = OpenNewSM2Signer(gm, "APP", "FIRST", &signer)) return failed;
    const int result = SignAcrossTheLoss(loss, refusal, [&] { return SignedBy(gm, signer); });
    CloseSKFSigner(gm, signer);
    return result;
}

// With the SM2 pair of application "SECOND", through the SKF library.
int SignInTheSecondApplicationAcrossTheLoss(FactsOutOfReach& loss, Signed refusal) {
    LoadedModule gm(QXK_GM_LIBRARY);
    SKFSigner signer;
    if (const int failed = OpenSKFSigner(gm, &signer)) return failed;
    const int result = SignAcrossTheLoss(loss, refusal, [&] { return SignedBy(gm, signer); });
    CloseSKFSigner(gm, signer);
    return result;
}

// With an RSA pair of its own, through the PKCS#11 module.
int SignThroughPKCS11AcrossTheLoss(FactsOutOfReach& loss, Signed refusal) {
    LoadedModule module(QXK_P11_MODULE);
    PKCS11Signer signer;
    if (const int failed = OpenPKCS11Signer(module, &signer)) return failed;
    const int result = SignAcrossTheLoss(loss, refusal, [&] { return SignedBy(signer); });
    signer.p11->C_Finalize(nullptr);
    return result;
}

// A process new to the key once the facts could be had again: kRounds signatures with a pair
// of its own in application "APP". 0 when each verifies under that pair's key, else the signatures
// that do not (made with another application's key) plus 100, or 38 at one the library refused.
int SignInTheSharedApplicationOnceTheFactsReturned() {
    LoadedModule gm(QXK_GM_LIBRARY);
    SKFSigner signer;
    if (const int failed = OpenNewSM2Signer(gm, "APP", "THIRD", &signer)) return failed;
    int others = 0;
    for (int round = 0; round < kRounds; ++round) {
        const Signed outcome = SignedBy(gm, signer);
        if (outcome == Signed::NoRoom || outcome == Signed::Refused) return 38;
        if (outcome == Signed::NotVerified) ++others;
    }
    CloseSKFSigner(gm, signer);
    return others == 0 ? 0 : 100 + others;
}

// What keeps the card facts at their name out of reach once they were removed, and how the
// libraries refuse a signature then.
enum class OutOfReach { NoRoom, AnotherLayout };

struct OutOfReachRow {
    const char* name;
    OutOfReach cause;
    Signed refusal;
};

void PrintTo(const OutOfReachRow& row, std::ostream* out) { *out << row.name; }

const OutOfReachRow kOutOfReach[] = {
    {"NoRoom", OutOfReach::NoRoom, Signed::NoRoom},
    {"AnotherLayout", OutOfReach::AnotherLayout, Signed::Refused},
};

class FactsOutOfReachTest : public SmallSharedMemoryTest,
                            public testing::WithParamInterface<OutOfReachRow> {};

}  // namespace

// Signers in "APP" through both libraries and one in "SECOND" whose card facts are removed
// while those at their name are out of reach (/dev/shm full, a program still using the removed
// ones keeping their room; or a program of another build holding them in its layout): each is
// refused until the facts can be had and then signs again on the facts at their name, so that
// a process new to the key that signs in "APP" then makes each signature with its own
// application's key.
TEST_P(FactsOutOfReachTest, SignersAreRefusedUntilTheFactsCanBeHadAndNoneSignsUnseen) {
    const OutOfReachRow& row = GetParam();
    m_bMounted = MountSmallSharedMemory();
    ASSERT_TRUE(m_bMounted);
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
    ASSERT_EQ(ChildProcess(MakeSecondApplication).Wait(), 0);
    FactsOutOfReach loss;
    ChildProcess shared([&] { return SignInTheSharedApplicationAcrossTheLoss(loss, row.refusal); });
    ChildProcess second([&] { return SignInTheSecondApplicationAcrossTheLoss(loss, row.refusal); });
    ChildProcess pkcs11([&] { return SignThroughPKCS11AcrossTheLoss(loss, row.refusal); });
    const auto ended = [&] {
        std::ostringstream text;
        text << "the SKF signer in APP ended with " << shared.Kill() << ", the one in SECOND with "
             << second.Kill() << ", the PKCS#11 signer with " << pkcs11.Kill();
        return text.str();
    };
    bool ready = true;
    for (int signer = 0; signer < FactsOutOfReach::kSigners; ++signer)
        ready = ready && loss.ready.WaitForSignal();
    ASSERT_TRUE(ready) << ended();

    const int filler = row.cause == OutOfReach::NoRoom ? FillSharedMemory() : -1;
    const int removedFacts = row.cause == OutOfReach::NoRoom ? OpenFacts("/dev/hidraw0") : -1;
    bool removed = row.cause != OutOfReach::NoRoom || (filler >= 0 && removedFacts >= 0);
    removed = removed && RemoveFacts("/dev/hidraw0");
    std::unique_ptr<CSharedHints> anotherBuilds;
    if (removed && row.cause == OutOfReach::AnotherLayout) {
        anotherBuilds = HoldFactsOfAnotherLayout("/dev/hidraw0");
        removed = anotherBuilds != nullptr;
    }
    bool tried = removed;
    for (int signer = 0; removed && signer < FactsOutOfReach::kSigners; ++signer)
        loss.removed.Signal();
    for (int signer = 0; tried && signer < FactsOutOfReach::kSigners; ++signer)
        tried = loss.triedOutOfReach.WaitForSignal();
    const bool freed = filler < 0 || FreeSharedMemory(filler);
    for (int fd : {filler, removedFacts})
        if (fd >= 0) ::close(fd);
    anotherBuilds.reset();
    ASSERT_TRUE(removed);
    ASSERT_TRUE(tried) << ended();
    ASSERT_TRUE(freed);
    for (int signer = 0; signer < FactsOutOfReach::kSigners; ++signer) loss.reached.Signal();

    const int newSigner = ChildProcess(SignInTheSharedApplicationOnceTheFactsReturned).Wait();
    loss.stop.Signal();
    EXPECT_EQ(newSigner, 0) << "100 + the signatures made with another application's key";
    for (ChildProcess* signer : {&shared, &second, &pkcs11})
        EXPECT_EQ(signer->Wait(), 0) << "50: a signature made while the facts were out of reach";
}

INSTANTIATE_TEST_SUITE_P(Causes, FactsOutOfReachTest, testing::ValuesIn(kOutOfReach),
                         [](const testing::TestParamInfo<OutOfReachRow>& info) {
                             return info.param.name;
                         });

namespace {

// What a PKCS#11 program started while the card facts are in another build's layout answers.
struct ListedAcrossTheLayout {
    CK_RV listedWhileHeld = CKR_GENERAL_ERROR;
    CK_ULONG slotsWhileHeld = 0;
    CK_ULONG slotsOnceGone = 0;
    CK_RV tokenInfoOnceGone = CKR_GENERAL_ERROR;
};

constexpr int kLooksWhileHeld = 4;

// In a child started before the other layout is held, so that it shares nothing of its
// holder's: once it is held, the module initialised and the slots listed kLooksWhileHeld
// times; once it is gone, the slots listed again and the token's information asked for. The
// answers go to the pipe; 0, 1 when the module did not start, 3 when no hold came.
int ListAcrossTheOtherLayout(SignalPipe& held, SignalPipe& listed, SignalPipe& gone, int answers) {
    if (!held.WaitForSignal()) return 3;
    LoadedModule module(QXK_P11_MODULE);
    CK_FUNCTION_LIST* p11 = module.Loaded() ? module.Functions() : nullptr;
    if (!p11 || p11->C_Initialize(nullptr) != CKR_OK) return 1;
    ListedAcrossTheLayout seen;
    for (int look = 0; look < kLooksWhileHeld && seen.slotsWhileHeld == 0; ++look)
        seen.listedWhileHeld = p11->C_GetSlotList(CK_TRUE, nullptr, &seen.slotsWhileHeld);
    listed.Signal();
    CK_SLOT_ID slot = 0;
    seen.slotsOnceGone = 1;
    if (!gone.WaitForSignal() || p11->C_GetSlotList(CK_TRUE, &slot, &seen.slotsOnceGone) != CKR_OK)
        seen.slotsOnceGone = 0;
    CK_TOKEN_INFO info{};
    if (seen.slotsOnceGone == 1) seen.tokenInfoOnceGone = p11->C_GetTokenInfo(slot, &info);
    p11->C_Finalize(nullptr);
    return ::write(answers, &seen, sizeof seen) == static_cast<ssize_t>(sizeof seen) ? 0 : 2;
}

// The same through the SKF library: 0 when no listing failed, none listed the key while the
// other layout was held and the first once it was gone did; 1 when the library did not load,
// 3 when no hold came, 4 at a failed listing, 5 when the key was listed while held, 6 when
// not once gone.
int EnumAcrossTheOtherLayout(SignalPipe& held, SignalPipe& listed, SignalPipe& gone) {
    if (!held.WaitForSignal()) return 3;
    LoadedModule gm(QXK_GM_LIBRARY);
    if (!gm.Loaded()) return 1;
    const auto listsTheKey = [&gm](bool* listsKey) {
        char names[256] = {};
        ULONG size = sizeof names;
        *listsKey = false;
        if (GM_EXPORT(gm, SKF_EnumDev)(TRUE, names, &size) != SAR_OK) return false;
        *listsKey = names[0] != '\0';
        return true;
    };
    int result = 0;
    for (int look = 0; look < kLooksWhileHeld && result == 0; ++look) {
        bool listsKey = false;
        if (!listsTheKey(&listsKey)) result = 4;
        if (listsKey) result = 5;
    }
    listed.Signal();
    bool listsKey = false;
    if (!gone.WaitForSignal() || result != 0) return result != 0 ? result : 3;
    if (!listsTheKey(&listsKey)) return 4;
    return listsKey ? 0 : 6;
}

// The lines of a program's log at its default level, which writes errors only.
std::vector<std::string> LogLines(const std::filesystem::path& folder, const std::string& file) {
    std::ifstream log(folder / "tmp" / ("QXK40652Log-" + std::to_string(::geteuid())) / file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
}

// The program in between: the facts are held in another build's layout until it listed the
// key, then let go; whether it listed while they were held.
bool HoldTheOtherLayoutWhileItLists(SignalPipe& held, SignalPipe& listed, SignalPipe& gone) {
    std::unique_ptr<CSharedHints> anotherBuilds = HoldFactsOfAnotherLayout("/dev/hidraw0");
    if (anotherBuilds) held.Signal();
    const bool listedWhileHeld = anotherBuilds && listed.WaitForSignal();
    anotherBuilds.reset();
    gone.Signal();
    return listedWhileHeld;
}

// The program's log holds one line, the one that names the other layout.
void ExpectOnlyTheLayoutNamed(const std::filesystem::path& folder, const std::string& file) {
    const std::vector<std::string> lines = LogLines(folder, file);
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("another build's layout"), std::string::npos) << lines[0];
}

using OtherLayoutTest = SmallSharedMemoryTest;

}  // namespace

// A PKCS#11 program started while a program of another build holds the key's card facts in
// its layout does not list the key then; its first listing once that program ended lists the
// key, as SKF programs' does, without any device change, and its token answers. Its log
// names the other layout at the error level once.
TEST_F(OtherLayoutTest, APKCS11ProgramListsTheKeyOnceTheOtherBuildsProgramEnded) {
    m_bMounted = MountSmallSharedMemory();
    ASSERT_TRUE(m_bMounted);
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
    RemoveFacts("/dev/hidraw0");  // where the serving left any
    int answers[2] = {-1, -1};
    ASSERT_EQ(::pipe(answers), 0);
    SignalPipe held, listed, gone;
    ChildProcess program([&] { return ListAcrossTheOtherLayout(held, listed, gone, answers[1]); });
    const bool listedWhileHeld = HoldTheOtherLayoutWhileItLists(held, listed, gone);
    const int ended = program.Wait();
    ListedAcrossTheLayout seen;
    const bool read = ::read(answers[0], &seen, sizeof seen) == static_cast<ssize_t>(sizeof seen);
    for (int fd : answers) ::close(fd);
    ASSERT_TRUE(listedWhileHeld) << "the program ended with " << ended;
    ASSERT_EQ(ended, 0);
    ASSERT_TRUE(read);
    EXPECT_EQ(seen.listedWhileHeld, CKR_OK);
    EXPECT_EQ(seen.slotsWhileHeld, 0u) << "the key listed while its facts could not be had";
    EXPECT_EQ(seen.slotsOnceGone, 1u) << "the key not listed once the facts could be had";
    EXPECT_EQ(seen.tokenInfoOnceGone, CKR_OK);

    // The program's log has one error line however often the program looked at the key: the
    // one that names the other layout.
    ExpectOnlyTheLayoutNamed(m_environment.Folder(), "QXK40652_P11_0.log");
}

// An SKF program's listings while the other layout is held leave the key out and write one
// error line, which names the layout; its first listing once that program ended lists the key.
TEST_F(OtherLayoutTest, AnSKFProgramNamesTheOtherLayoutOnceHoweverOftenItLooks) {
    m_bMounted = MountSmallSharedMemory();
    ASSERT_TRUE(m_bMounted);
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
    RemoveFacts("/dev/hidraw0");  // where the serving left any
    SignalPipe held, listed, gone;
    ChildProcess program([&] { return EnumAcrossTheOtherLayout(held, listed, gone); });
    const bool listedWhileHeld = HoldTheOtherLayoutWhileItLists(held, listed, gone);
    const int ended = program.Wait();
    ASSERT_TRUE(listedWhileHeld) << "the program ended with " << ended;
    EXPECT_EQ(ended, 0);
    ExpectOnlyTheLayoutNamed(m_environment.Folder(), "QXK40652_GM_0.log");
}
