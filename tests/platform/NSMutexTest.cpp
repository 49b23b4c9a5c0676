#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/NSMutex.h"

TEST(NSMutex, RecursiveForItsOwnerAndExclusiveAcrossThreads) {
    CNSMutexInProcess mutex;
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                CNSAutoLock outer(&mutex, INFINITE_WAIT);
                CNSAutoLock inner(&mutex, 2000);
                ++counter;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, 40000);
}

TEST(NSMutex, AutoLockOnNullDoesNothing) {
    CNSAutoLock guard(nullptr, INFINITE_WAIT);
    EXPECT_EQ(guard.Status(), QXR_OK);
}

TEST(NSMutex, AutoLockDoesNotUnlockWhatItFailedToLock) {
    class CRefusingMutex : public CNSMutex {
    public:
        QXR Lock(std::uint32_t) override { return QXR_FAILED; }
        QXR Unlock() override {
            ++unlocks;
            return QXR_OK;
        }
        int unlocks = 0;
    } refusing;
    { CNSAutoLock guard(&refusing, 10); }
    EXPECT_EQ(refusing.unlocks, 0);
}
