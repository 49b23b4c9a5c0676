// The token manager's lock: the calls of one process, one after another.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>

#include <cstdint>
#include <thread>

#include "platform/Log.h"
#include "platform/NamedObjects.h"
#include "support/ChildProcess.h"
#include "token/TestKeys.h"
#include "token/manager/TokenMgr.h"

namespace {

class TokenMgrLockTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(m_manager.Initialize(0), QXR_OK); }
    void TearDown() override {
        m_manager.Finalize();
        CLogger::DestroyInstance();
        CNamedMutex::Remove("LogMutex");
    }

    ScopedNamePrefix m_prefix;
    CTokenMgr m_manager;
};

// A counter in memory shared with the children, changed by plain reads and writes.
class SharedCounter {
public:
    SharedCounter()
        : m_pValue(static_cast<std::uint32_t*>(::mmap(nullptr, sizeof(std::uint32_t),
                                                      PROT_READ | PROT_WRITE,
                                                      MAP_SHARED | MAP_ANONYMOUS, -1, 0))) {}
    ~SharedCounter() { ::munmap(m_pValue, sizeof(std::uint32_t)); }
    SharedCounter(const SharedCounter&) = delete;
    SharedCounter& operator=(const SharedCounter&) = delete;

    void Increment() {
        const std::uint32_t value = *static_cast<volatile std::uint32_t*>(m_pValue);
        ::sched_yield();
        *static_cast<volatile std::uint32_t*>(m_pValue) = value + 1;
    }
    std::uint32_t Value() const { return *m_pValue; }

private:
    std::uint32_t* m_pValue;
};

}  // namespace

// Threads of a process count under the lock without losing an increment, while another
// process holds its own manager's lock all along: processes are kept apart at the key, not
// here.
TEST_F(TokenMgrLockTest, ThreadsCountUnderTheLockAndAnotherProcessKeepsNoneOut) {
    constexpr int kRounds = 500;
    SignalPipe locked;
    SignalPipe go;
    ChildProcess holder([&] {
        CTokenMgr manager;
        manager.Initialize(0);
        if (manager.Lock(0) != QXR_OK) return 1;
        locked.Signal();
        return go.WaitForSignal() ? 0 : 2;
    });
    ASSERT_TRUE(locked.WaitForSignal());
    SharedCounter counter;
    auto count = [&] {
        for (int i = 0; i < kRounds; ++i) {
            if (m_manager.Lock(60000) != QXR_OK) return;
            counter.Increment();
            m_manager.Unlock();
        }
    };
    std::thread first(count);
    std::thread second(count);
    count();
    first.join();
    second.join();
    EXPECT_EQ(counter.Value(), 3u * kRounds);
    go.Signal();
    EXPECT_EQ(holder.Wait(), 0);
}

// Another thread holds the lock: a wait that times out owns nothing to unlock; once that
// thread lets go, the lock is had, again and again by the owning thread.
TEST_F(TokenMgrLockTest, AWaitThatRunsOutOwnsNothing) {
    SignalPipe locked;
    SignalPipe go;
    std::thread holder([&] {
        if (m_manager.Lock(0) != QXR_OK) return;
        locked.Signal();
        go.WaitForSignal();
        m_manager.Unlock();
    });
    ASSERT_TRUE(locked.WaitForSignal());
    EXPECT_EQ(m_manager.Lock(0), QXR_FAILED);
    EXPECT_EQ(m_manager.Lock(20), QXR_FAILED);
    EXPECT_EQ(m_manager.Unlock(), QXR_FAILED);

    go.Signal();
    holder.join();
    EXPECT_EQ(m_manager.Lock(10000), QXR_OK);
    EXPECT_EQ(m_manager.Unlock(), QXR_OK);
    EXPECT_EQ(m_manager.Lock(0), QXR_OK);
    EXPECT_EQ(m_manager.Lock(0), QXR_OK);  // again by the owning thread
    EXPECT_EQ(m_manager.Unlock(), QXR_OK);
    EXPECT_EQ(m_manager.Unlock(), QXR_OK);
    EXPECT_EQ(m_manager.Unlock(), QXR_FAILED);
}

TEST(TokenMgrLockBeforeInitialize, FindsNoMutex) {
    CTokenMgr manager;
    EXPECT_EQ(manager.Lock(0), QXR_INVALID_HANDLE);
    EXPECT_EQ(manager.Unlock(), QXR_INVALID_HANDLE);
    EXPECT_EQ(manager.IsInitialized(), 0);
    EXPECT_EQ(manager.Finalize(), QXR_TOKENMGR_NOT_INITIALIZED);
}
