// Programs of one user in two sandboxes, each the first process of a PID namespace of its own,
// whose threads that take a shared mutex bear the same thread id: the mutex is held by one of
// them at a time, whatever kind it is and whichever build made it, also when one of them is
// killed as it waits.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "platform/NamedObjects.h"
#include "platform/SharedObjectFile.h"
#include "platform/SharedObjectName.h"
#include "support/ChildProcess.h"
#include "support/FutexSleeper.h"
#include "support/PidNamespaceChild.h"

namespace {

constexpr std::uint32_t kMutexMagic = 0x584D5851;  // "QXMX"
constexpr std::uint32_t kLineMagic = 0x4C4D5851;   // "QXML"

// A mutex as builds before this one made it: recursive, alone or with an empty line after it.
struct RecursiveMutexLayout {
    std::uint32_t magic;
    std::uint32_t size;
    pthread_mutex_t mutex;
    std::uint32_t lineMagic;
    std::uint32_t lineSize;
    std::uint32_t line[2];
};
constexpr std::size_t kMutexOnlySize = offsetof(RecursiveMutexLayout, lineMagic);

bool InitialiseRecursive(void* view, bool bLine) {
    auto* layout = static_cast<RecursiveMutexLayout*>(view);
    pthread_mutexattr_t attributes;
    ::pthread_mutexattr_init(&attributes);
    ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    ::pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    const bool initialised = ::pthread_mutex_init(&layout->mutex, &attributes) == 0;
    ::pthread_mutexattr_destroy(&attributes);
    layout->magic = kMutexMagic;
    layout->size = kMutexOnlySize;
    if (bLine) {
        layout->lineMagic = kLineMagic;
        layout->lineSize = sizeof(RecursiveMutexLayout);
    }
    return initialised;
}

// What the two sandboxes share besides the mutex: how many of them hold it now, and how
// often one took it while the other held it.
struct Holds {
    std::atomic<int> holding;
    std::atomic<int> overlaps;
};

struct MutexKind {
    const char* name;
    MutexOrder order;
    std::size_t madeBefore;  // the size of the object a build before made, 0 for this build's
};

class MutexAcrossNamespacesTest : public testing::TestWithParam<MutexKind> {
protected:
    void SetUp() override {
        void* shared = ::mmap(nullptr, sizeof(Holds), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(shared, MAP_FAILED);
        m_pHolds = new (shared) Holds{};
        if (GetParam().madeBefore == 0) return;
        std::string path;
        ASSERT_EQ(SharedObjectName(SharedObjectKind::Mutex, m_name, &path), QXR_OK);
        const bool bLine = GetParam().madeBefore == sizeof(RecursiveMutexLayout);
        CSharedObjectFile file;
        ASSERT_EQ(file.Create(path, GetParam().madeBefore,
                              [bLine](void* view) { return InitialiseRecursive(view, bLine); }),
                  QXR_OK);
    }
    void TearDown() override {
        CNamedMutex::Remove(m_name);
        if (m_pHolds) ::munmap(m_pHolds, sizeof(Holds));
    }

    // In a sandbox: takes and lets go of the mutex, by waits and by tries in turn, counting
    // holds that overlap. 0, or why not.
    int TakeInTurns(SignalPipe& ready, SignalPipe& go) const {
        if (::getpid() != 1) return 10;
        std::unique_ptr<CNamedMutex> mutex;
        if (CNamedMutex::Create(m_name, &mutex, GetParam().order) != QXR_OK) return 11;
        ready.Signal();
        if (!go.WaitForSignal()) return 12;
        for (int round = 0; round < kRounds; ++round) {
            WaitResult taken = WaitResult::Timeout;
            for (int tried = 0; round % 2 == 1 && tried < kTries && taken == WaitResult::Timeout;
                 ++tried)
                taken = mutex->Wait(0);
            if (taken == WaitResult::Timeout) taken = mutex->Wait(10000);
            if (taken != WaitResult::Acquired) return 13;
            if (m_pHolds->holding.fetch_add(1) != 0) m_pHolds->overlaps.fetch_add(1);
            for (int spin = 0; spin < 200; ++spin) __atomic_thread_fence(__ATOMIC_SEQ_CST);
            m_pHolds->holding.fetch_sub(1);
            if (mutex->Release() != QXR_OK) return 14;
        }
        return 0;
    }

    static constexpr int kRounds = 10000;
    static constexpr int kTries = 1000;
    std::string m_name = std::string("across-namespaces-") + std::to_string(::getpid());
    Holds* m_pHolds = nullptr;
};

}  // namespace

TEST_P(MutexAcrossNamespacesTest, EqualThreadIdsNeverHoldItTogether) {
    SignalPipe ready, go;
    PidNamespaceChild first(true, [&] { return TakeInTurns(ready, go); });
    PidNamespaceChild second(true, [&] { return TakeInTurns(ready, go); });
    if (!ready.WaitForSignal() || !ready.WaitForSignal()) {
        if (first.Wait() == PidNamespaceChild::kNoNamespace) GTEST_SKIP() << "needs root";
        FAIL() << "the sandboxes did not open the mutex";
    }
    go.Signal();
    go.Signal();
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_EQ(m_pHolds->overlaps.load(), 0);
}

// A program killed while it waits for the mutex beside a holder of its thread id leaves the
// mutex held: no one else takes it as abandoned, and the holder lets it go.
TEST_P(MutexAcrossNamespacesTest, AWaiterKilledBesideAHolderOfItsThreadIdLeavesItHeld) {
    SignalPipe held, letGo;
    PidNamespaceChild holder(true, [&] {
        std::unique_ptr<CNamedMutex> mutex;
        if (CNamedMutex::Create(m_name, &mutex, GetParam().order) != QXR_OK) return 1;
        if (mutex->Wait(0) != WaitResult::Acquired) return 2;
        held.Signal();
        if (!letGo.WaitForSignal()) return 3;
        return mutex->Release() == QXR_OK ? 0 : 4;
    });
    if (!held.WaitForSignal()) {
        if (holder.Wait() == PidNamespaceChild::kNoNamespace) GTEST_SKIP() << "needs root";
        FAIL() << "the holder did not take the mutex";
    }
    PidNamespaceChild waiter(true, [this] {
        std::unique_ptr<CNamedMutex> mutex;
        if (CNamedMutex::Create(m_name, &mutex, GetParam().order) != QXR_OK) return 1;
        mutex->Wait(60000);
        return 2;
    });
    ASSERT_TRUE(SleepsInFutex(waiter.BodyPid()));
    ASSERT_EQ(::kill(waiter.BodyPid(), SIGKILL), 0);
    EXPECT_EQ(waiter.Wait(), 128 + SIGKILL);

    std::unique_ptr<CNamedMutex> mutex;
    ASSERT_EQ(CNamedMutex::Create(m_name, &mutex, GetParam().order), QXR_OK);
    EXPECT_EQ(mutex->Wait(0), WaitResult::Timeout);
    letGo.Signal();
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_EQ(mutex->Wait(10000), WaitResult::Acquired);
    EXPECT_EQ(mutex->Release(), QXR_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MutexAcrossNamespacesTest,
    testing::Values(MutexKind{"Any", MutexOrder::Any, 0},
                    MutexKind{"InTurn", MutexOrder::InTurn, 0},
                    MutexKind{"RecursiveMadeBefore", MutexOrder::Any, kMutexOnlySize},
                    MutexKind{"RecursiveWithLineMadeBefore", MutexOrder::InTurn,
                              sizeof(RecursiveMutexLayout)}),
    [](const testing::TestParamInfo<MutexKind>& info) { return std::string(info.param.name); });
