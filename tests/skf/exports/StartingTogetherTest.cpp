// Processes that start at the same moment on an idle key served as /dev/hidraw0, round after
// round: three SKF callers, or an SKF caller and a PKCS#11 caller. Each loads its library
// afresh, lists the key and signs once, OpenSSL checking the signature; every one of them does
// so in every round, well before the waits for the key (10 s, 60 s) that processes waiting on
// each other through a record cache's lock and the key ran into. And SKF callers whose threads
// all sign at once, waiting for each other at the key: every signature is made, also when one
// of them runs in a PID namespace of its own, as a sandbox given the key runs it.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "skf/exports/OpenedSKFApplication.h"
#include "skf/exports/PKCS11Signer.h"
#include "support/ChildProcess.h"
#include "support/FutexSleeper.h"
#include "support/PidNamespaceChild.h"

namespace {

using asym::Bytes;
using namespace gmblob;

constexpr int kRounds = 24;
// Below the shortest of those waits, far above what a process's steps take on a loaded
// machine.
constexpr auto kProcessBound = std::chrono::seconds(8);
// Only against a hang.
constexpr unsigned kHangGuardSeconds = 150;
constexpr char kContainer[] = "TOGETHER";
// The SKF callers that sign from several threads: rounds, threads and each one's signatures.
constexpr int kThreadRounds = 4;
constexpr int kSigningThreads = 4;
constexpr int kThreadSignatures = 6;
// The programs of two sandboxes: each signer's signatures, each SKF program's holds.
constexpr int kSandboxSignatures = 60;
constexpr int kSandboxLocks = 600;

enum class Caller { SKF, PKCS11, SKFThreads, SKFThreadsInOwnPidNamespace };

#define GM_CALL(module, name) reinterpret_cast<decltype(&::name)>((module).Symbol(#name))

// The key as SKF_EnumDev lists it, connected: 0, or the step that failed.
int ConnectThroughSKF(const LoadedModule& gm, DEVHANDLE* hDev) {
    if (!gm.Loaded()) return 30;
    char names[512] = {};
    ULONG size = sizeof names;
    if (GM_CALL(gm, SKF_EnumDev)(TRUE, names, &size) != SAR_OK || names[0] == '\0') return 31;
    return GM_CALL(gm, SKF_ConnectDev)(names, hDev) == SAR_OK ? 0 : 32;
}

// Signatures in the container through SKF with the key as SKF_EnumDev lists it, by threads
// that sign at once, each signatures times: 0 when OpenSSL verifies them all, else the step
// that failed. With whileHeld, the key is held (SKF_LockDev) while whileHeld runs, first.
int SignThroughSKF(const Bytes& point, int threads = 1, int signatures = 1,
                   const std::function<bool()>& whileHeld = nullptr) {
    LoadedModule gm(QXK_GM_LIBRARY);
    DEVHANDLE hDev = nullptr;
    if (const int failed = ConnectThroughSKF(gm, &hDev)) return failed;
    if (whileHeld && (GM_CALL(gm, SKF_LockDev)(hDev, 60000) != SAR_OK || !whileHeld() ||
                      GM_CALL(gm, SKF_UnlockDev)(hDev) != SAR_OK))
        return 36;
    HAPPLICATION hApp = nullptr;
    HCONTAINER hContainer = nullptr;
    ULONG tries = 0;
    if (GM_CALL(gm, SKF_OpenApplication)(hDev, const_cast<LPSTR>("APP"), &hApp) != SAR_OK)
        return 33;
    if (GM_CALL(gm, SKF_VerifyPIN)(hApp, USER_TYPE, const_cast<LPSTR>("USER-6789"), &tries) !=
            SAR_OK ||
        GM_CALL(gm, SKF_OpenContainer)(hApp, const_cast<LPSTR>(kContainer), &hContainer) != SAR_OK)
        return 34;
    std::atomic<int> verified{0};
    auto sign = [&] {
        for (int i = 0; i < signatures; ++i) {
            const Bytes message = RandomBytes(50);
            Bytes digest = asym::Sm2MessageHash(point, message);
            ECCSIGNATUREBLOB signature{};
            if (GM_CALL(gm, SKF_ECCSignData)(hContainer, digest.data(), 32, &signature) == SAR_OK &&
                asym::Sm2MessageVerifies(asym::Sm2PublicKey(point).get(), message,
                                         RawSignatureOf(signature)))
                ++verified;
        }
    };
    std::vector<std::thread> signers;
    for (int i = 0; i < threads; ++i) signers.emplace_back(sign);
    for (std::thread& signer : signers) signer.join();
    GM_CALL(gm, SKF_CloseContainer)(hContainer);
    GM_CALL(gm, SKF_CloseApplication)(hApp);
    GM_CALL(gm, SKF_DisConnectDev)(hDev);
    return verified == threads * signatures ? 0 : 35;
}

// Signatures with the RSA pair through PKCS#11: 0 when OpenSSL verifies them all, else the
// step that failed.
int SignThroughPKCS11(int signatures = 1) {
    LoadedModule module(QXK_P11_MODULE);
    PKCS11Signer signer;
    if (const int failed = FindPKCS11Signer(module, &signer)) return failed;
    bool verified = true;
    for (int i = 0; i < signatures && verified; ++i) verified = SignsOnce(signer);
    signer.p11->C_Finalize(nullptr);
    return verified ? 0 : 16;
}

// Holds the key through SKF_LockDev and lets it go, rounds times: 0 when every call answers
// SAR_OK, else the step that failed.
int LockThroughSKF(int rounds) {
    LoadedModule gm(QXK_GM_LIBRARY);
    DEVHANDLE hDev = nullptr;
    if (const int failed = ConnectThroughSKF(gm, &hDev)) return failed;
    for (int i = 0; i < rounds; ++i)
        if (GM_CALL(gm, SKF_LockDev)(hDev, 60000) != SAR_OK ||
            GM_CALL(gm, SKF_UnlockDev)(hDev) != SAR_OK)
            return 37;
    return GM_CALL(gm, SKF_DisConnectDev)(hDev) == SAR_OK ? 0 : 38;
}

// In a sandbox's first process: runs program on the first thread the sandbox's second process
// starts, its memory laid out apart from other sandboxes' by a reservation of reservedMb
// before the program loads anything, as a program started there from its own file has it.
int AsSecondOfASandbox(const std::function<int()>& program, std::size_t reservedMb) {
    ChildProcess second([&program, reservedMb] {
        if (::getpid() != 2) return 9;
        if (::mmap(nullptr, reservedMb << 20, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) == MAP_FAILED)
            return 8;
        int result = 7;
        std::thread([&] { result = program(); }).join();
        return result;
    });
    return second.Wait();
}

class StartingTogetherTest : public OpenedSKFApplication {
protected:
    // The RSA pair and the SM2 container are made by processes of their own, which end
    // before the rounds: every round starts on an idle key with its user's tables afresh.
    void SetUp() override {
        OpenedSKFApplication::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
        ChildProcess pairMaker([] {
            LoadedModule module(QXK_P11_MODULE);
            PKCS11Signer signer;
            const int failed = OpenPKCS11Signer(module, &signer);
            if (signer.p11) signer.p11->C_Finalize(nullptr);
            return failed;
        });
        ASSERT_EQ(pairMaker.Wait(), 0);
        ChildProcess containerMaker([this] { return MakeContainer(); });
        ASSERT_EQ(containerMaker.Wait(), 0);
        std::ifstream file(PointFile(), std::ios::binary);
        m_point.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        ASSERT_FALSE(m_point.empty());
    }

    std::string PointFile() const { return m_environment.Folder().string() + "/sm2.point"; }

    // In a child: the container with its SM2 pair, whose public point goes to PointFile().
    int MakeContainer() {
        m_pLibrary = std::make_unique<LoadedModule>(QXK_GM_LIBRARY);
        if (!m_pLibrary->Loaded() ||
            SKF_EXPORT(SKF_ConnectDev)(const_cast<LPSTR>("/dev/hidraw0"), &m_hDev) != SAR_OK)
            return 40;
        const HAPPLICATION hApp = Open();
        ECCPUBLICKEYBLOB blob{};
        if (Login(hApp) != SAR_OK ||
            SKF_EXPORT(SKF_GenECCKeyPair)(CreateContainer(hApp, kContainer), SGD_SM2_1, &blob) !=
                SAR_OK)
            return 41;
        const Bytes point = Sm2PointOf(blob);
        std::ofstream(PointFile(), std::ios::binary)
            .write(reinterpret_cast<const char*>(point.data()),
                   static_cast<std::streamsize>(point.size()));
        return HasFailure() ? 42 : 0;
    }

    // The callers of each round are let go at once; each answers 0, the step that failed, or
    // 2 when a single signer took longer than the bound.
    void RunRounds(const std::vector<Caller>& callers, int rounds = kRounds) {
        for (int round = 0; round < rounds; ++round) {
            SignalPipe go;
            std::vector<std::unique_ptr<ChildProcess>> processes;
            for (Caller caller : callers) {
                processes.push_back(std::make_unique<ChildProcess>([&go, this, caller] {
                    ::alarm(kHangGuardSeconds);
                    if (!go.WaitForSignal()) return 1;
                    const auto start = std::chrono::steady_clock::now();
                    if (caller == Caller::SKFThreads)
                        return SignThroughSKF(m_point, kSigningThreads, kThreadSignatures);
                    if (caller == Caller::SKFThreadsInOwnPidNamespace) {
                        PidNamespaceChild inside(true, [this] {
                            return SignThroughSKF(m_point, kSigningThreads, kThreadSignatures);
                        });
                        return inside.Wait();
                    }
                    const int failed =
                        caller == Caller::SKF ? SignThroughSKF(m_point) : SignThroughPKCS11();
                    if (failed != 0) return failed;
                    return std::chrono::steady_clock::now() - start < kProcessBound ? 0 : 2;
                }));
            }
            for (std::size_t i = 0; i < callers.size(); ++i) go.Signal();
            for (std::size_t i = 0; i < processes.size(); ++i)
                EXPECT_EQ(processes[i]->Wait(), 0) << "round " << round << ", process " << i;
        }
    }

    Bytes m_point;
};

TEST_F(StartingTogetherTest, ThreeSKFCallersEachListTheKeyAndSign) {
    RunRounds({Caller::SKF, Caller::SKF, Caller::SKF});
}

TEST_F(StartingTogetherTest, AnSKFAndAPKCS11CallerEachListTheKeyAndSign) {
    RunRounds({Caller::SKF, Caller::PKCS11});
}

TEST_F(StartingTogetherTest, EveryThreadOfThreeSKFCallersSigningAtOnceSignsEveryTime) {
    RunRounds({Caller::SKFThreads, Caller::SKFThreads, Caller::SKFThreads}, kThreadRounds);
}

TEST_F(StartingTogetherTest, EveryThreadOfSKFCallersInTwoPidNamespacesSigningAtOnceSigns) {
    RunRounds({Caller::SKFThreads, Caller::SKFThreadsInOwnPidNamespace}, kThreadRounds);
}

// A program that holds the key through SKF_LockDev and one that waits for it, in two PID
// namespaces: the waiter goes on once the holder lets go, and each signs, whichever of the
// two is inside.
TEST_F(StartingTogetherTest, AnSKFHolderAndItsWaiterInTwoPidNamespacesEachSign) {
    for (const bool bHolderInside : {true, false}) {
        SCOPED_TRACE(bHolderInside ? "holder inside" : "waiter inside");
        SignalPipe held, letGo;
        PidNamespaceChild holder(bHolderInside, [&] {
            return SignThroughSKF(m_point, 1, 1, [&] {
                held.Signal();
                return letGo.WaitForSignal();
            });
        });
        if (!held.WaitForSignal()) {
            if (holder.Wait() == PidNamespaceChild::kNoNamespace) GTEST_SKIP() << "needs root";
            FAIL() << "the holder did not hold the key";
        }
        PidNamespaceChild waiter(!bHolderInside, [this] { return SignThroughSKF(m_point); });
        // The waiter's library may sleep in a futex of its own on the way to the key's: the
        // key stays held a while longer.
        ASSERT_TRUE(SleepsInFutex(waiter.BodyPid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        letGo.Signal();
        EXPECT_EQ(holder.Wait(), 0);
        EXPECT_EQ(waiter.Wait(), 0);
    }
}

// Two sandboxes given the key, each running one program as its second process, so that the
// threads that call bear the same id: two PKCS#11 signers, or two SKF programs that hold and
// let go of the key in a loop. Every call answers 0, OpenSSL verifies every signature, and a
// program started after them signs through each library.
TEST_F(StartingTogetherTest, ProgramsOfTwoSandboxesWhoseThreadIdsAreEqualShareTheKey) {
    for (const Caller caller : {Caller::PKCS11, Caller::SKF}) {
        SCOPED_TRACE(caller == Caller::PKCS11 ? "PKCS#11 signers" : "SKF lock loops");
        SignalPipe go;
        const std::function<int()> program = [&go, caller] {
            ::alarm(kHangGuardSeconds);
            if (!go.WaitForSignal()) return 1;
            return caller == Caller::PKCS11 ? SignThroughPKCS11(kSandboxSignatures)
                                            : LockThroughSKF(kSandboxLocks);
        };
        PidNamespaceChild first(true, [&program] { return AsSecondOfASandbox(program, 256); });
        PidNamespaceChild second(true, [&program] { return AsSecondOfASandbox(program, 1024); });
        go.Signal();
        go.Signal();
        const int firstEnded = first.Wait();
        if (firstEnded == PidNamespaceChild::kNoNamespace) GTEST_SKIP() << "needs root";
        EXPECT_EQ(firstEnded, 0);
        EXPECT_EQ(second.Wait(), 0);
        EXPECT_EQ(ChildProcess([this] { return SignThroughSKF(m_point); }).Wait(), 0);
        EXPECT_EQ(ChildProcess([] { return SignThroughPKCS11(); }).Wait(), 0);
    }
}

// A program holds the key through SKF_LockDev while two threads of another each try
// SKF_LockDev for 100 ms twenty times; as the holder lets go, a third program disconnects
// within a second: the tries that gave up left nothing in the key's line. All three connect
// while the key is free.
TEST_F(StartingTogetherTest, SKFCallersThatGaveUpWaitingLeaveNothingToWaitFor) {
    SignalPipe held, letGo, unlocked, connected, tryToLock, disconnect;
    ChildProcess leaving([&] {
        ::alarm(kHangGuardSeconds);
        LoadedModule gm(QXK_GM_LIBRARY);
        DEVHANDLE hDev = nullptr;
        if (const int failed = ConnectThroughSKF(gm, &hDev)) return failed;
        connected.Signal();
        if (!disconnect.WaitForSignal()) return 2;
        const auto start = std::chrono::steady_clock::now();
        if (GM_CALL(gm, SKF_DisConnectDev)(hDev) != SAR_OK) return 3;
        return std::chrono::steady_clock::now() - start < std::chrono::seconds(1) ? 0 : 4;
    });
    ChildProcess givingUp([&] {
        ::alarm(kHangGuardSeconds);
        LoadedModule gm(QXK_GM_LIBRARY);
        DEVHANDLE hDev = nullptr;
        if (const int failed = ConnectThroughSKF(gm, &hDev)) return failed;
        connected.Signal();
        if (!tryToLock.WaitForSignal()) return 3;
        std::atomic<int> refused{0};
        const auto tryTwentyTimes = [&] {
            for (int i = 0; i < 20; ++i) refused += GM_CALL(gm, SKF_LockDev)(hDev, 100) != SAR_OK;
        };
        std::thread first(tryTwentyTimes);
        std::thread second(tryTwentyTimes);
        first.join();
        second.join();
        return refused == 40 ? 0 : 2;
    });
    ASSERT_TRUE(connected.WaitForSignal() && connected.WaitForSignal());
    ChildProcess holder([&] {
        ::alarm(kHangGuardSeconds);
        LoadedModule gm(QXK_GM_LIBRARY);
        DEVHANDLE hDev = nullptr;
        if (const int failed = ConnectThroughSKF(gm, &hDev)) return failed;
        if (GM_CALL(gm, SKF_LockDev)(hDev, 60000) != SAR_OK) return 2;
        held.Signal();
        if (!letGo.WaitForSignal() || GM_CALL(gm, SKF_UnlockDev)(hDev) != SAR_OK) return 3;
        unlocked.Signal();
        return GM_CALL(gm, SKF_DisConnectDev)(hDev) == SAR_OK ? 0 : 4;
    });
    ASSERT_TRUE(held.WaitForSignal());
    tryToLock.Signal();
    EXPECT_EQ(givingUp.Wait(), 0);
    letGo.Signal();
    ASSERT_TRUE(unlocked.WaitForSignal());
    disconnect.Signal();
    EXPECT_EQ(leaving.Wait(), 0);
    EXPECT_EQ(holder.Wait(), 0);
}

}  // namespace
