// A named mutex whose waiters take it in turn: the holder that lets it go cannot take it back
// before the thread that waited, and a waiter whose process is stopped leaves the line.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/NamedObjects.h"
#include "support/ChildProcess.h"
#include "support/FutexSleeper.h"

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
