/*
 * Checks a recursive in-process mutex and the scoped guard over it. Four threads each take the
 * mutex twice per round and bump a shared counter. A guard on a null mutex reports success. A
 * scripted mutex shows that the guard calls Unlock only after a lock that returned success or
 * abandonment.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/NSMutex.h"
#include "platform/ScopedLock.h"

TEST(NSMutex, RecursiveForItsOwnerAndExclusiveAcrossThreads) {
    CNSMutexInProcess mutex;
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                CScopedLock outer(&mutex, INFINITE_WAIT);
                // The inner guard takes the mutex that the outer guard already holds on this
                // thread, so each round locks it twice and the two guards release it in reverse
                // order.
                CScopedLock inner(&mutex, 2000);
                ++counter;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Four threads times 10000 rounds gives 40000; any increment made outside the lock could be
    // lost and lower the total.
    EXPECT_EQ(counter, 40000);
}

TEST(NSMutex, AutoLockOnNullDoesNothing) {
    CScopedLock<CNSMutex> guard(nullptr, INFINITE_WAIT);
    EXPECT_EQ(guard.Status(), QXR_OK);
}

TEST(NSMutex, AutoLockUnlocksExactlyWhatItHolds) {
    class CScriptedMutex : public CNSMutex {
    public:
        explicit CScriptedMutex(QXR lockStatus) : m_lockStatus(lockStatus) {}
        QXR Lock(std::uint32_t) override { return m_lockStatus; }
        QXR Unlock() override {
            ++unlocks;
            return QXR_OK;
        }
        QXR m_lockStatus;
        int unlocks = 0;
    };
    const struct {
        QXR lockStatus;
        int unlocks;
    } cases[] = {{QXR_OK, 1}, {QXR_LOCK_ABANDONED, 1}, {QXR_FAILED, 0}, {QXR_INVALID_HANDLE, 0}};
    for (const auto& c : cases) {
        CScriptedMutex mutex(c.lockStatus);
        {
            CScopedLock guard(&mutex, 10);
            EXPECT_EQ(guard.Status(), c.lockStatus);
        }
        EXPECT_EQ(mutex.unlocks, c.unlocks) << std::hex << c.lockStatus;
    }
}
