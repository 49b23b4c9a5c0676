// A named mutex whose waiters take it in turn: the holder that lets it go cannot take it back
// before the thread that waited, a waiter whose process is stopped leaves the line, waiters
// that give up leave nothing that later waiters wait for, holders and waiters may run in
// different PID namespaces, and a mutex made before waiters were served in turn is shared
// with the builds that made it.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/NamedObjects.h"
#include "platform/SharedObjectFile.h"
#include "platform/SharedObjectName.h"
#include "support/ChildProcess.h"
#include "support/FutexSleeper.h"
#include "support/PidNamespaceChild.h"

namespace {

// Names of the test's own objects, removed when it ends; the process id keeps apart test
// cases that run in parallel processes.
class InTurnMutexTest : public testing::Test {
protected:
    void TearDown() override { CNamedMutex::Remove(m_name); }

    std::unique_ptr<CNamedMutex> MakeMutex() const {
        std::unique_ptr<CNamedMutex> mutex;
        EXPECT_EQ(CNamedMutex::Create(m_name, &mutex, MutexOrder::InTurn), QXR_OK);
        return mutex;
    }

    // A child that waits for the mutex, says so on got once it has it, holds it until told
    // on letGo, and lets it go.
    std::unique_ptr<ChildProcess> StartWaiter(SignalPipe& got, SignalPipe& letGo) const {
        return std::make_unique<ChildProcess>([&] {
            std::unique_ptr<CNamedMutex> mutex;
            if (CNamedMutex::Create(m_name, &mutex, MutexOrder::InTurn) != QXR_OK) return 1;
            if (mutex->Wait(60000) != WaitResult::Acquired) return 2;
            got.Signal();
            if (!letGo.WaitForSignal()) return 3;
            return mutex->Release() == QXR_OK ? 0 : 4;
        });
    }

    // A child that takes the mutex, says so on held, holds it until told on letGo, and lets
    // it go.
    std::function<int()> Holder(SignalPipe& held, SignalPipe& letGo) const {
        return [this, &held, &letGo] {
            std::unique_ptr<CNamedMutex> mutex;
            if (CNamedMutex::Create(m_name, &mutex, MutexOrder::InTurn) != QXR_OK) return 1;
            if (mutex->Wait(0) != WaitResult::Acquired) return 2;
            held.Signal();
            if (!letGo.WaitForSignal()) return 3;
            return mutex->Release() == QXR_OK ? 0 : 4;
        };
    }

    std::string m_name =
        std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
        std::to_string(::getpid());
};

}  // namespace

TEST_F(InTurnMutexTest, TheHolderThatLetsGoCannotTakeItBackBeforeItsWaiter) {
    auto mutex = MakeMutex();
    ASSERT_TRUE(mutex);
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(mutex->Wait(0), WaitResult::Acquired);
        SignalPipe got, letGo;
        auto waiter = StartWaiter(got, letGo);
        ASSERT_TRUE(SleepsInFutex(waiter->Pid()));
        ASSERT_EQ(mutex->Release(), QXR_OK);
        EXPECT_EQ(mutex->Wait(0), WaitResult::Timeout) << "round " << round;
        EXPECT_TRUE(got.WaitForSignal());
        letGo.Signal();
        EXPECT_EQ(waiter->Wait(), 0);
    }
}

TEST_F(InTurnMutexTest, AStoppedWaiterLeavesTheLineUntilItGoesOn) {
    auto mutex = MakeMutex();
    ASSERT_TRUE(mutex);
    ASSERT_EQ(mutex->Wait(0), WaitResult::Acquired);
    SignalPipe stoppedGot, stoppedLetGo, nextGot, nextLetGo;
    auto stopped = StartWaiter(stoppedGot, stoppedLetGo);
    ASSERT_TRUE(SleepsInFutex(stopped->Pid()));
    ASSERT_EQ(::kill(stopped->Pid(), SIGSTOP), 0);
    auto next = StartWaiter(nextGot, nextLetGo);
    ASSERT_TRUE(SleepsInFutex(next->Pid()));

    ASSERT_EQ(mutex->Release(), QXR_OK);
    EXPECT_TRUE(nextGot.WaitForSignal());
    ASSERT_EQ(::kill(stopped->Pid(), SIGCONT), 0);
    nextLetGo.Signal();
    EXPECT_EQ(next->Wait(), 0);
    EXPECT_TRUE(stoppedGot.WaitForSignal());
    stoppedLetGo.Signal();
    EXPECT_EQ(stopped->Wait(), 0);
}

TEST_F(InTurnMutexTest, TheWaiterOfAKilledHolderHasItAbandoned) {
    auto mutex = MakeMutex();
    ASSERT_TRUE(mutex);
    SignalPipe held;
    ChildProcess holder([&] {
        auto own = MakeMutex();
        if (!own || own->Wait(0) != WaitResult::Acquired) return 1;
        held.Signal();
        for (;;) ::pause();
    });
    ASSERT_TRUE(held.WaitForSignal());
    EXPECT_EQ(mutex->Wait(0), WaitResult::Timeout);
    EXPECT_EQ(holder.Kill(), 128 + SIGKILL);
    EXPECT_EQ(mutex->Wait(60000), WaitResult::Abandoned);
    EXPECT_EQ(mutex->Release(), QXR_OK);
}

// One program in a PID namespace of its own, as a sandbox given the key runs it: the waiter
// takes the mutex as the holder lets it go, whichever of the two is inside.
TEST_F(InTurnMutexTest, AHolderAndItsWaiterInTwoPidNamespacesTakeItInTurn) {
    for (const bool bHolderInside : {true, false}) {
        SCOPED_TRACE(bHolderInside ? "holder inside" : "waiter inside");
        SignalPipe held, letGo, got, waiterLetGo;
        PidNamespaceChild holder(bHolderInside, Holder(held, letGo));
        if (!held.WaitForSignal()) {
            if (holder.Wait() == PidNamespaceChild::kNoNamespace) GTEST_SKIP() << "needs root";
            FAIL() << "the holder did not take the mutex";
        }
        PidNamespaceChild waiter(!bHolderInside, [&] {
            std::unique_ptr<CNamedMutex> mutex;
            if (CNamedMutex::Create(m_name, &mutex, MutexOrder::InTurn) != QXR_OK) return 1;
            if (mutex->Wait(60000) != WaitResult::Acquired) return 2;
            got.Signal();
            if (!waiterLetGo.WaitForSignal()) return 3;
            return mutex->Release() == QXR_OK ? 0 : 4;
        });
        ASSERT_TRUE(SleepsInFutex(waiter.BodyPid()));
        letGo.Signal();
        EXPECT_EQ(holder.Wait(), 0);
        EXPECT_TRUE(got.WaitForSignal());
        waiterLetGo.Signal();
        EXPECT_EQ(waiter.Wait(), 0);
        CNamedMutex::Remove(m_name);
    }
}

namespace {

// Who else stands in the line while waiters give up: no one, or a waiter that is killed or
// stopped there; the first comer after the release pays at most one grace (0.25 s) for it.
enum class InLine { NoOneElse, AKilledWaiter, AStoppedWaiter };

}  // namespace

// A holder keeps the mutex while two threads of another process each wait 100 ms twenty
// times; a process that waits 5 s once the holder let go takes the mutex within 0.5 s, beside
// a killed or stopped waiter within 0.75 s, and the line is not held up by the tickets of the
// waits that gave up.
TEST_F(InTurnMutexTest, WaitersThatGaveUpCostTheNextComerNothing) {
    for (const InLine inLine : {InLine::NoOneElse, InLine::AKilledWaiter, InLine::AStoppedWaiter}) {
        SCOPED_TRACE(static_cast<int>(inLine));
        auto mutex = MakeMutex();
        ASSERT_TRUE(mutex);
        ASSERT_EQ(mutex->Wait(0), WaitResult::Acquired);
        SignalPipe otherGot, otherLetGo;
        std::unique_ptr<ChildProcess> other;
        if (inLine != InLine::NoOneElse) {
            other = StartWaiter(otherGot, otherLetGo);
            ASSERT_TRUE(SleepsInFutex(other->Pid()));
            ASSERT_EQ(::kill(other->Pid(), inLine == InLine::AKilledWaiter ? SIGKILL : SIGSTOP), 0);
        }
        ChildProcess givingUp([this] {
            std::atomic<int> timedOut{0};
            const auto giveUpTwentyTimes = [&] {
                std::unique_ptr<CNamedMutex> own;
                if (CNamedMutex::Create(m_name, &own, MutexOrder::InTurn) != QXR_OK) return;
                for (int i = 0; i < 20; ++i) timedOut += own->Wait(100) == WaitResult::Timeout;
            };
            std::thread first(giveUpTwentyTimes);
            std::thread second(giveUpTwentyTimes);
            first.join();
            second.join();
            return timedOut == 40 ? 0 : 1;
        });
        ASSERT_EQ(givingUp.Wait(), 0);
        ASSERT_EQ(mutex->Release(), QXR_OK);

        const auto bound = std::chrono::milliseconds(inLine == InLine::NoOneElse ? 500 : 750);
        ChildProcess nextComer([&] {
            std::unique_ptr<CNamedMutex> own;
            if (CNamedMutex::Create(m_name, &own, MutexOrder::InTurn) != QXR_OK) return 1;
            const auto start = std::chrono::steady_clock::now();
            if (own->Wait(5000) != WaitResult::Acquired) return 2;
            const bool bInTime = std::chrono::steady_clock::now() - start < bound;
            return own->Release() == QXR_OK && bInTime ? 0 : 3;
        });
        EXPECT_EQ(nextComer.Wait(), 0);
        if (inLine == InLine::AStoppedWaiter) {
            ASSERT_EQ(::kill(other->Pid(), SIGCONT), 0);
            EXPECT_TRUE(otherGot.WaitForSignal());
            otherLetGo.Signal();
            EXPECT_EQ(other->Wait(), 0);
        }
        other.reset();
        mutex.reset();
        CNamedMutex::Remove(m_name);
    }
}

namespace {

constexpr std::uint32_t kMutexMagic = 0x584D5851;  // "QXMX"

// The layout of a named mutex before waiters were served in turn, all that such a build
// knows and checks: magic, size and the mutex. Its mutex was robust and recursive, and the
// build before this one made it priority-inheriting for the SKF device.
struct MutexOnlyLayout {
    std::uint32_t magic;
    std::uint32_t size;
    pthread_mutex_t mutex;
};

bool InitialiseMutexOnly(void* view, bool bPriorityInheriting) {
    auto* layout = static_cast<MutexOnlyLayout*>(view);
    pthread_mutexattr_t attributes;
    ::pthread_mutexattr_init(&attributes);
    ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    ::pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    if (bPriorityInheriting) ::pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    const bool initialised = ::pthread_mutex_init(&layout->mutex, &attributes) == 0;
    ::pthread_mutexattr_destroy(&attributes);
    layout->magic = kMutexMagic;
    layout->size = sizeof(MutexOnlyLayout);
    return initialised;
}

// In a child, as such a build opens and tries the mutex at path: the try's answer, or -1 when
// that build would refuse the object.
int TryAsTheBuildBefore(const std::string& path) {
    CSharedObjectFile file;
    if (file.Open(path, sizeof(MutexOnlyLayout)) != QXR_OK) return -1;
    auto* layout = static_cast<MutexOnlyLayout*>(file.Map(sizeof(MutexOnlyLayout)));
    if (!layout || layout->magic != kMutexMagic || layout->size != sizeof(MutexOnlyLayout))
        return -1;
    const int tried = ::pthread_mutex_trylock(&layout->mutex);
    if (tried == 0) ::pthread_mutex_unlock(&layout->mutex);
    return tried;
}

}  // namespace

// Both ways: a mutex the build before made (priority-inheriting or not) is used by this one,
// and a mutex this one made is used by the build before; neither takes it while the other
// holds it.
TEST_F(InTurnMutexTest, AMutexIsSharedWithTheBuildThatKnewOnlyTheMutex) {
    std::string path;
    ASSERT_EQ(SharedObjectName(SharedObjectKind::Mutex, m_name, &path), QXR_OK);
    for (const char* madeBy : {"build before", "build before, priority-inheriting", "this build"}) {
        SCOPED_TRACE(madeBy);
        const std::string made = madeBy;
        if (made != "this build") {
            const bool bPriorityInheriting = made.find("priority") != std::string::npos;
            CSharedObjectFile file;
            ASSERT_EQ(file.Create(path, sizeof(MutexOnlyLayout),
                                  [bPriorityInheriting](void* view) {
                                      return InitialiseMutexOnly(view, bPriorityInheriting);
                                  }),
                      QXR_OK);
        }
        auto mutex = MakeMutex();
        ASSERT_TRUE(mutex);
        ASSERT_EQ(mutex->Wait(0), WaitResult::Acquired);
        ASSERT_EQ(mutex->Wait(0), WaitResult::Acquired);
        EXPECT_EQ(ChildProcess([&] { return TryAsTheBuildBefore(path); }).Wait(), EBUSY);
        EXPECT_EQ(mutex->Release(), QXR_OK);
        EXPECT_EQ(ChildProcess([&] { return TryAsTheBuildBefore(path); }).Wait(), EBUSY);
        EXPECT_EQ(mutex->Release(), QXR_OK);
        EXPECT_EQ(ChildProcess([&] { return TryAsTheBuildBefore(path); }).Wait(), 0);

        SignalPipe held, letGo;
        ChildProcess holder([&] {
            CSharedObjectFile file;
            if (file.Open(path, sizeof(MutexOnlyLayout)) != QXR_OK) return 1;
            auto* layout = static_cast<MutexOnlyLayout*>(file.Map(sizeof(MutexOnlyLayout)));
            if (!layout || ::pthread_mutex_lock(&layout->mutex) != 0) return 2;
            held.Signal();
            if (!letGo.WaitForSignal()) return 3;
            return ::pthread_mutex_unlock(&layout->mutex);
        });
        ASSERT_TRUE(held.WaitForSignal());
        EXPECT_EQ(mutex->Wait(0), WaitResult::Timeout);
        letGo.Signal();
        EXPECT_EQ(holder.Wait(), 0);
        EXPECT_EQ(mutex->Wait(60000), WaitResult::Acquired);
        EXPECT_EQ(mutex->Release(), QXR_OK);
        mutex.reset();
        CNamedMutex::Remove(m_name);
    }
}
