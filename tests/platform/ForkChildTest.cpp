// A program that forks while its other threads are inside its in-process locks, or wait on
// a condition, or are halfway through what a lock guards: the child takes every lock, signals
// the condition and finds each record as its fork-child entry left it, within the guard.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "platform/ForkChild.h"
#include "platform/Guarded.h"
#include "platform/InProcessLock.h"
#include "support/ChildProcess.h"

namespace {

// Only against a hang: a child that has not ended by then has failed.
constexpr auto kHangGuard = std::chrono::seconds(30);

// A thread that runs hold(letGo) until the object goes; hold returns once letGo() is true.
class HoldingThread {
public:
    explicit HoldingThread(const std::function<void(const std::function<bool()>&)>& hold)
        : m_thread([this, hold] {
              hold([this] {
                  m_bInside = true;
                  return m_bLetGo.load();
              });
          }) {
        while (!m_bInside.load()) std::this_thread::yield();
    }
    ~HoldingThread() {
        m_bLetGo = true;
        m_thread.join();
    }
    HoldingThread(const HoldingThread&) = delete;
    HoldingThread& operator=(const HoldingThread&) = delete;

private:
    std::atomic<bool> m_bInside{false};
    std::atomic<bool> m_bLetGo{false};
    std::thread m_thread;
};

void Spin(const std::function<bool()>& letGo) {
    while (!letGo()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

struct Locks {
    CInProcessMutex mutex;
    CInProcessRecursiveMutex recursive;
    CInProcessSharedMutex shared;
    CInProcessMutex conditionLock;
    CInProcessCondition condition;
};

struct HoldCase {
    const char* name;
    void (*hold)(Locks& locks, const std::function<bool()>& letGo);
};

const HoldCase kHolds[] = {
    {"Mutex",
     [](Locks& locks, const std::function<bool()>& letGo) {
         std::lock_guard held(locks.mutex);
         Spin(letGo);
     }},
    {"RecursiveMutexTwice",
     [](Locks& locks, const std::function<bool()>& letGo) {
         std::lock_guard held(locks.recursive);
         std::lock_guard again(locks.recursive);
         Spin(letGo);
     }},
    {"SharedMutexExclusively",
     [](Locks& locks, const std::function<bool()>& letGo) {
         std::unique_lock held(locks.shared);
         Spin(letGo);
     }},
    {"SharedMutexShared",
     [](Locks& locks, const std::function<bool()>& letGo) {
         std::shared_lock held(locks.shared);
         Spin(letGo);
     }},
    {"ConditionWaiter",
     [](Locks& locks, const std::function<bool()>& letGo) {
         std::unique_lock held(locks.conditionLock);
         while (!letGo()) locks.condition.wait_for(held, std::chrono::milliseconds(1));
     }},
};

// The child's use of every lock: 0 once it took each and signalled the condition.
int TakeEveryLock(Locks& locks) {
    {
        std::lock_guard mutex(locks.mutex);
        std::lock_guard recursive(locks.recursive);
        std::unique_lock shared(locks.shared);
    }
    std::shared_lock shared(locks.shared);
    std::unique_lock held(locks.conditionLock);
    locks.condition.notify_all();
    return locks.condition.wait_for(held, std::chrono::milliseconds(1)) == std::cv_status::timeout
               ? 0
               : 1;
}

class ForkChild : public testing::TestWithParam<HoldCase> {};

}  // namespace

TEST_P(ForkChild, TheChildTakesEveryLockAThreadOfTheParentWasInside) {
    Locks locks;
    const auto hold = GetParam().hold;
    const HoldingThread inside(
        [&locks, hold](const std::function<bool()>& letGo) { hold(locks, letGo); });
    ChildProcess child([&locks] { return TakeEveryLock(locks); });
    EXPECT_EQ(child.WaitAtMost(kHangGuard), 0);
}

INSTANTIATE_TEST_SUITE_P(Holds, ForkChild, testing::ValuesIn(kHolds),
                         [](const testing::TestParamInfo<HoldCase>& info) {
                             return std::string(info.param.name);
                         });

// A record's reset runs in the child once every lock is free, so it may read what a lock
// guarded; it runs in no parent, and not once its object is gone.
TEST(ForkChildReset, RunsInTheChildOnlyAfterTheLocksAreFreeAndWhileListed) {
    struct Record {
        CInProcessMutex lock;
        int held = 0;
        bool bLockFreeAtReset = false;
    } record;
    const CForkChildReset reset(
        [](void* context) {
            auto* held = static_cast<Record*>(context);
            held->bLockFreeAtReset = held->lock.try_lock();
            if (held->bLockFreeAtReset) held->lock.unlock();
            held->held = 0;
        },
        &record);
    int goneResets = 0;
    std::optional<CForkChildReset> gone;
    gone.emplace([](void* count) { ++*static_cast<int*>(count); }, &goneResets);
    gone.reset();

    record.lock.lock();
    record.held = 1;
    ChildProcess child([&record, &goneResets] {
        return record.bLockFreeAtReset && record.held == 0 && goneResets == 0 ? 0 : 1;
    });
    EXPECT_EQ(child.WaitAtMost(kHangGuard), 0);
    EXPECT_EQ(record.held, 1);
    EXPECT_FALSE(record.bLockFreeAtReset);
    record.lock.unlock();
}

// A parent's thread holds one guarded list halfway through a change, and reads the other, as
// the program forks. In the child the first is an empty list under a free lock, its nodes left
// where they were, and the second is as the parent had it, under a free lock too.
TEST(Guarded, TheChildForgetsTheValueAThreadWasChangingAndKeepsTheOneItRead) {
    CGuarded<std::list<int>> changing;
    CRecursiveGuarded<std::list<int>> still;
    changing.Lock()->assign({1, 2, 3});
    still.Lock()->assign({4, 5});
    const HoldingThread inside([&changing, &still](const std::function<bool()>& letGo) {
        auto values = changing.Lock();
        values->push_back(6);
        const auto read = still.Read();
        Spin(letGo);
    });
    ChildProcess child([&changing, &still] {
        auto forgotten = changing.Lock();
        auto kept = still.Lock();
        auto again = still.Lock();
        return forgotten->empty() && *kept == std::list<int>{4, 5} ? 0 : 1;
    });
    EXPECT_EQ(child.WaitAtMost(kHangGuard), 0);
}
