// The token manager's lock between processes of the user.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>

#include <cstdint>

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
        CNamedMutex::Remove(kTokenMgrMutexName);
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

TEST_F(TokenMgrLockTest, ProcessesCountUnderTheLockWithoutLosingAnIncrement) {
    constexpr int kRounds = 500;
    SharedCounter counter;
    auto count = [&counter](CTokenMgr* manager) {
        for (int i = 0; i < kRounds; ++i) {
            if (manager->Lock(60000) != QXR_OK) return 1;
            counter.Increment();
            if (manager->Unlock() != QXR_OK) return 2;
        }
        return 0;
    };
    auto child = [&count] {
        CTokenMgr manager;
        manager.Initialize(0);
        return count(&manager);
    };
    ChildProcess first(child);
    ChildProcess second(child);
    ASSERT_TRUE(first.Started() && second.Started());
    EXPECT_EQ(count(&m_manager), 0);
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_EQ(counter.Value(), 3u * kRounds);
}

// Another process holds the lock: a wait that times out owns nothing to unlock. When that
// process ends holding it, the next Lock gets it and the caller unlocks it as usual.
TEST_F(TokenMgrLockTest, ALockLeftByADeadProcessIsTakenOver) {
    SignalPipe locked;
    SignalPipe go;
    ChildProcess child([&] {
        CTokenMgr manager;
        manager.Initialize(0);
        if (manager.Lock(0) != QXR_OK) return 1;
        locked.Signal();
        return go.WaitForSignal() ? 0 : 2;  // and ends holding the lock
    });
    ASSERT_TRUE(locked.WaitForSignal());
    EXPECT_EQ(m_manager.Lock(0), QXR_FAILED);
    EXPECT_EQ(m_manager.Lock(20), QXR_FAILED);
    EXPECT_EQ(m_manager.Unlock(), QXR_FAILED);

    go.Signal();
    EXPECT_EQ(child.Wait(), 0);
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
