/*
 * Tests named mutexes and named shared memory that are shared between processes. It covers
 * exclusion among child workers, abandonment after a holder is killed, timeouts, per-thread
 * ownership, sizes and file modes, the mapping from logical names to POSIX paths, refusal of
 * objects another user made, and attach-aware memory. The fixture builds each test's object name
 * from the test name and the process id. At teardown it removes the mutex, the memory and a
 * "-squatted" memory under that name. StartHolder gives several tests a second process that owns
 * the mutex until the test kills it.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/NamedObjects.h"
#include "platform/ScopedLock.h"
#include "platform/SharedObjectName.h"
#include "support/ChildProcess.h"

namespace {

// This user and group id is what the child switches to when it acts as another user, and it is
// also the owner given to the files planted under the parent's names.
constexpr uid_t kOtherUser = 65534;

// Names of the test's own objects, removed when it ends. Test cases of one binary may run
// in parallel processes that share QXK_NAME_PREFIX, so the names carry the process id.
class NamedObjectsTest : public testing::Test {
protected:
    // Each Remove result is ignored, because most tests create only some of these three objects.
    void TearDown() override {
        CNamedMutex::Remove(m_name);
        CNamedSharedMemory::Remove(m_name);
        CNamedSharedMemory::Remove(m_name + "-squatted");
    }

    // For example, a test named Foo run by process 4242 uses "Foo-4242", so parallel test
    // processes never meet on one name.
    std::string m_name =
        std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
        std::to_string(::getpid());
};

std::unique_ptr<CNamedMutex> MakeMutex(const std::string& name) {
    std::unique_ptr<CNamedMutex> mutex;
    // On failure the EXPECT records it and an empty pointer is returned; callers that keep the
    // mutex check it with ASSERT_TRUE before use.
    EXPECT_EQ(CNamedMutex::Create(name, &mutex), QXR_OK);
    return mutex;
}

// A child that takes the mutex, says so, and waits to be killed.
std::unique_ptr<ChildProcess> StartHolder(const std::string& name) {
    // The child signals held only after its Wait reports Acquired, so once WaitForSignal returns
    // true another process owns the mutex.
    SignalPipe held;
    auto child = std::make_unique<ChildProcess>([&] {
        std::unique_ptr<CNamedMutex> mutex;
        if (CNamedMutex::Create(name, &mutex) != QXR_OK) return 1;
        if (mutex->Wait(INFINITE_WAIT) != WaitResult::Acquired) return 2;
        held.Signal();
        // The child never returns after signalling, so the mutex stays owned until the test kills
        // the child, and then its owner is dead.
        for (;;) ::pause();
    });
    EXPECT_TRUE(child->Started());
    EXPECT_TRUE(held.WaitForSignal());
    return child;
}

}  // namespace

TEST_F(NamedObjectsTest, MutexExcludesProcessesExactly) {
    constexpr int kProcesses = 4;
    constexpr int kRounds = 20000;
    std::unique_ptr<CNamedSharedMemory> memory;
    bool created = false;
    // One int of shared memory holds the counter the workers increment; created must be true
    // because the name carries this process id and is new.
    ASSERT_EQ(CNamedSharedMemory::OpenOrCreate(m_name, sizeof(int), &memory, &created), QXR_OK);
    EXPECT_TRUE(created);

    auto worker = [&] {
        std::unique_ptr<CNamedMutex> mutex;
        std::unique_ptr<CNamedSharedMemory> shared;
        // Each worker opens the mutex and the memory by name on its own, so exclusion is tested
        // between separate openings of the same objects.
        if (CNamedMutex::Create(m_name, &mutex) != QXR_OK) return 1;
        if (CNamedSharedMemory::Open(m_name, sizeof(int), &shared) != QXR_OK) return 2;
        volatile int* counter = static_cast<int*>(shared->Data());
        for (int i = 0; i < kRounds; ++i) {
            CScopedLock outer(mutex.get(), INFINITE_WAIT);
            // Each round holds the mutex twice, once through the guard and once through Wait. The
            // explicit Release undoes only the inner hold, and the guard releases the outer one at
            // the end of the iteration.
            if (outer.Status() != QXR_OK || mutex->Wait(2000) != WaitResult::Acquired) return 3;
            int seen = *counter;
            // Reading into seen, sometimes yielding and then writing back widens the window in
            // which an unexcluded worker would lose an update. Four processes times 20000 rounds
            // must give exactly 80000.
            if (i % 64 == 0) ::sched_yield();
            *counter = seen + 1;
            if (mutex->Release() != QXR_OK) return 4;
        }
        return 0;
    };
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int p = 0; p < kProcesses; ++p) children.push_back(std::make_unique<ChildProcess>(worker));
    for (auto& child : children) EXPECT_EQ(child->Wait(), 0);
    EXPECT_EQ(*static_cast<int*>(memory->Data()), kProcesses * kRounds);
}

TEST_F(NamedObjectsTest, MutexOfAKilledOwnerIsAcquiredAsAbandoned) {
    auto mutex = MakeMutex(m_name);
    ASSERT_TRUE(mutex);
    EXPECT_EQ(StartHolder(m_name)->Kill(), 128 + SIGKILL);
    // The first wait after the owner dies returns Abandoned and already owns the mutex. The next
    // Wait(0) therefore succeeds recursively, and two Releases are needed.
    EXPECT_EQ(mutex->Wait(INFINITE_WAIT), WaitResult::Abandoned);
    EXPECT_EQ(mutex->Wait(0), WaitResult::Acquired);  // held, recursively
    EXPECT_EQ(mutex->Release(), QXR_OK);
    EXPECT_EQ(mutex->Release(), QXR_OK);

    // Through the guard: reported as its own result, held, and released at the end.
    EXPECT_EQ(StartHolder(m_name)->Kill(), 128 + SIGKILL);
    {
        CScopedLock guard(mutex.get(), 5000);
        // The guard turns abandonment into QXR_LOCK_ABANDONED while still holding the mutex, so a
        // separate handle on another thread cannot take it at the same time.
        EXPECT_EQ(guard.Status(), QXR_LOCK_ABANDONED);
        std::thread([&] { EXPECT_EQ(MakeMutex(m_name)->Wait(0), WaitResult::Timeout); }).join();
    }
    std::thread([&] {
        auto other = MakeMutex(m_name);
        // Once the guard released it, another handle takes the mutex as plainly Acquired, so
        // taking it as abandoned also made it consistent again.
        EXPECT_EQ(other->Wait(0), WaitResult::Acquired);  // consistent again, not abandoned
        EXPECT_EQ(other->Release(), QXR_OK);
    }).join();
}

TEST_F(NamedObjectsTest, WaitOnAMutexHeldElsewhereTimesOut) {
    auto mutex = MakeMutex(m_name);
    ASSERT_TRUE(mutex);
    auto holder = StartHolder(m_name);
    EXPECT_EQ(mutex->Wait(50), WaitResult::Timeout);
    EXPECT_EQ(mutex->Wait(0), WaitResult::Timeout);
    // Lock and the guard report the same timeout as QXR_FAILED rather than as a WaitResult.
    EXPECT_EQ(mutex->Lock(20), QXR_FAILED);
    {
        CScopedLock guard(mutex.get(), 20);
        EXPECT_EQ(guard.Status(), QXR_FAILED);
    }
    EXPECT_EQ(mutex->Release(), QXR_FAILED);  // never owned here
}

// A process keeps the views of the mutexes it closed: one opened again is still the object
// its name names, and one removed and made anew elsewhere is the new object.
TEST_F(NamedObjectsTest, AMutexOpenedAgainIsTheObjectItsNameNamesNow) {
    ASSERT_TRUE(MakeMutex(m_name));
    auto holder = StartHolder(m_name);
    EXPECT_EQ(MakeMutex(m_name)->Wait(0), WaitResult::Timeout);
    // After the kill, the first object is left with a dead owner. Removing its name next means the
    // following holder creates a new object, and a fresh open must see that holder's ownership.
    holder->Kill();

    ASSERT_EQ(CNamedMutex::Remove(m_name), QXR_OK);
    holder = StartHolder(m_name);
    EXPECT_EQ(MakeMutex(m_name)->Wait(0), WaitResult::Timeout);
}

TEST_F(NamedObjectsTest, OnlyTheOwningThreadReleases) {
    // The "Global\\" prefix names the same object as the bare name, so the handle opened on the
    // other thread reaches the mutex held here.
    auto mutex = MakeMutex("Global\\" + m_name);
    ASSERT_TRUE(mutex);
    ASSERT_EQ(mutex->Wait(INFINITE_WAIT), WaitResult::Acquired);
    std::thread([&] {
        auto sameObject = MakeMutex(m_name);
        EXPECT_EQ(sameObject->Wait(0), WaitResult::Timeout);
        EXPECT_EQ(sameObject->Release(), QXR_FAILED);
        // Neither a new handle nor the owner's own handle may release the mutex from another
        // thread, because ownership belongs to the thread that waited.
        EXPECT_EQ(mutex->Release(), QXR_FAILED);
    }).join();
    EXPECT_EQ(mutex->Release(), QXR_OK);
    // One Wait balances one Release; the second Release finds the mutex no longer owned.
    EXPECT_EQ(mutex->Release(), QXR_FAILED);
}

TEST_F(NamedObjectsTest, SharedMemoryIsSeenByTwoProcesses) {
    constexpr std::size_t kSize = 10000;
    std::unique_ptr<CNamedSharedMemory> memory;
    bool created = false;
    ASSERT_EQ(CNamedSharedMemory::OpenOrCreate("Global\\" + m_name, kSize, &memory, &created),
              QXR_OK);
    ASSERT_TRUE(created);
    ASSERT_EQ(memory->Size(), kSize);
    auto* bytes = static_cast<unsigned char*>(memory->Data());
    // Newly created memory reads as all zeros across its whole 10000 bytes.
    EXPECT_EQ(std::count(bytes, bytes + kSize, 0), static_cast<long>(kSize));
    std::memcpy(bytes + kSize - 6, "parent", 6);

    ChildProcess child([&] {
        std::unique_ptr<CNamedSharedMemory> shared;
        bool made = true;
        // made starts as true so that a call that leaves it untouched also fails; the child must
        // open the parent's object, not create one.
        if (CNamedSharedMemory::OpenOrCreate(m_name, kSize, &shared, &made) != QXR_OK || made)
            return 1;
        auto* seen = static_cast<unsigned char*>(shared->Data());
        if (std::memcmp(seen + kSize - 6, "parent", 6) != 0) return 2;
        std::memcpy(seen, "child", 5);
        return 0;
    });
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(std::memcmp(bytes, "child", 5), 0);
}

TEST_F(NamedObjectsTest, SharedMemoryOpeningAndSizes) {
    std::unique_ptr<CNamedSharedMemory> memory;
    bool created = true;
    EXPECT_EQ(CNamedSharedMemory::Open(m_name, 64, &memory), QXR_FILE_NOT_EXIST);
    ASSERT_EQ(CNamedSharedMemory::OpenOrCreate(m_name, 64, &memory, &created), QXR_OK);
    std::unique_ptr<CNamedSharedMemory> other;
    // A size larger than the existing object is refused by both OpenOrCreate and Open, and other
    // stays empty after the refusal.
    EXPECT_EQ(CNamedSharedMemory::OpenOrCreate(m_name, 65, &other, &created), QXR_DATA_LEN_RANGE);
    EXPECT_EQ(CNamedSharedMemory::Open(m_name, 4096, &other), QXR_DATA_LEN_RANGE);
    EXPECT_FALSE(other);
    // A smaller size is accepted and gives a view of just 32 bytes.
    ASSERT_EQ(CNamedSharedMemory::Open(m_name, 32, &other), QXR_OK);
    EXPECT_EQ(other->Size(), 32u);

    std::string posixName;
    ASSERT_EQ(SharedObjectName(SharedObjectKind::Memory, m_name, &posixName), QXR_OK);
    struct stat status {};
    ASSERT_EQ(::stat(posixName.c_str(), &status), 0);
    // The object's file under its POSIX name has mode 0600 and belongs to the effective user.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(status.st_uid, ::geteuid());

    ASSERT_EQ(CNamedSharedMemory::Remove(m_name), QXR_OK);
    // A second Remove finds nothing, and so does a later Open.
    EXPECT_EQ(CNamedSharedMemory::Remove(m_name), QXR_FILE_NOT_EXIST);
    EXPECT_EQ(CNamedSharedMemory::Open(m_name, 32, &other), QXR_FILE_NOT_EXIST);
}

TEST(SharedObjectName, NamesMapOneToOnePerUserAndKind) {
    auto name = [](SharedObjectKind kind, const std::string& logical) {
        std::string posixName;
        EXPECT_EQ(SharedObjectName(kind, logical, &posixName), QXR_OK) << logical;
        return posixName;
    };
    const SharedObjectKind mutex = SharedObjectKind::Mutex;
    // The "Global\\" and "Local\\" prefixes map to the bare name, while a different kind gives a
    // different path.
    EXPECT_EQ(name(mutex, "Global\\LogMutex"), name(mutex, "LogMutex"));
    EXPECT_EQ(name(mutex, "Local\\LogMutex"), name(mutex, "LogMutex"));
    EXPECT_NE(name(mutex, "LogMutex"), name(SharedObjectKind::Memory, "LogMutex"));
    // '/', '%' and '\\' in logical names are escaped so that distinct names stay distinct, and the
    // escaped last component contains neither '/' nor '~'.
    EXPECT_NE(name(mutex, "a/b"), name(mutex, "a%2Fb"));
    EXPECT_NE(name(mutex, "a\\b"), name(mutex, "a/b"));
    const std::string escaped = name(mutex, "x/~");
    EXPECT_EQ(escaped.find_first_of("/~", escaped.rfind('/') + 1), std::string::npos);
    // Every path starts with the per-user folder built from the effective uid.
    EXPECT_EQ(name(mutex, "x").rfind("/dev/shm/qxk40652." + std::to_string(::geteuid()) + "/", 0), 0u);

    std::string posixName;
    // An empty name, a name of only the prefix, and a 300-character name are each rejected as
    // QXR_INVALID_PARAM.
    for (const std::string& bad : {std::string(), std::string("Global\\"), std::string(300, 'x')})
        EXPECT_EQ(SharedObjectName(mutex, bad, &posixName), QXR_INVALID_PARAM) << bad;
}

TEST_F(NamedObjectsTest, ObjectsOfAnotherUserAreNeitherSharedNorOpened) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    std::unique_ptr<CNamedSharedMemory> memory;
    bool created = false;
    ASSERT_EQ(CNamedSharedMemory::OpenOrCreate(m_name, 64, &memory, &created), QXR_OK);
    std::string ourMemory, ourMutex, squatted;
    ASSERT_EQ(SharedObjectName(SharedObjectKind::Memory, m_name, &ourMemory), QXR_OK);
    ASSERT_EQ(SharedObjectName(SharedObjectKind::Mutex, m_name, &ourMutex), QXR_OK);
    ASSERT_EQ(SharedObjectName(SharedObjectKind::Memory, m_name + "-squatted", &squatted), QXR_OK);

    ChildProcess other([&] {
        // The child drops its supplementary groups, its group and then its user, in that order,
        // because after setuid it could no longer change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0)
            return 1;
        // The parent's memory file must be unreadable to the other user, with EACCES rather than
        // any other error.
        if (::open(ourMemory.c_str(), O_RDWR) >= 0 || errno != EACCES) return 2;
        // The same logical name is an object of this user's own.
        std::unique_ptr<CNamedSharedMemory> own;
        bool made = false;
        // The same logical name resolves under the other user's own folder, so made must be true
        // and the parent's bytes stay untouched.
        if (CNamedSharedMemory::OpenOrCreate(m_name, 64, &own, &made) != QXR_OK || !made) return 3;
        std::memcpy(own->Data(), "other", 5);
        CNamedSharedMemory::Remove(m_name);
        // The names of the parent's user cannot be made.
        for (const std::string& planted : {ourMutex, squatted}) {
            // The other user cannot create files under the parent's names, so it cannot place
            // objects there for the parent to open.
            if (::open(planted.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666) >= 0 || errno != EACCES)
                return 4;
        }
        return 0;
    });
    ASSERT_EQ(other.Wait(), 0);
    EXPECT_NE(std::memcmp(memory->Data(), "other", 5), 0);

    // Objects of the other user's that an administrator left under those names.
    for (const std::string& planted : {ourMutex, squatted}) {
        // As root, the test itself creates files under those names owned by the other user,
        // standing in for objects left there. O_EXCL works because neither name exists yet.
        const int fd = ::open(planted.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fchown(fd, kOtherUser, kOtherUser), 0);
        ASSERT_EQ(::ftruncate(fd, 4096), 0);
        ::close(fd);
    }

    std::unique_ptr<CNamedMutex> mutex;
    // Opening or creating over an object owned by another user is refused with QXR_ACCESS_DENIED,
    // and no handle is returned.
    EXPECT_EQ(CNamedMutex::Create(m_name, &mutex), QXR_ACCESS_DENIED);
    std::unique_ptr<CNamedSharedMemory> planted;
    EXPECT_EQ(CNamedSharedMemory::Open(m_name + "-squatted", 64, &planted), QXR_ACCESS_DENIED);
    EXPECT_EQ(CNamedSharedMemory::OpenOrCreate(m_name + "-squatted", 64, &planted, &created),
              QXR_ACCESS_DENIED);
    EXPECT_FALSE(mutex);
    EXPECT_FALSE(planted);
}

TEST_F(NamedObjectsTest, AttachedMemoryStartsAfreshOnlyWithoutOtherHolders) {
    constexpr std::size_t kSize = 64;
    auto attach = [&](bool* first) {
        std::unique_ptr<CNamedSharedMemory> memory;
        *first = false;
        // attach treats itself as first only when the callback receives a non-null view; the child
        // counts any callback call as being first.
        EXPECT_EQ(CNamedSharedMemory::OpenAttached(
                      m_name, kSize, [&](void* view) { *first = view != nullptr; }, &memory),
                  QXR_OK);
        return memory;
    };
    bool first = false;
    auto memory = attach(&first);
    ASSERT_TRUE(memory);
    EXPECT_TRUE(first);
    std::memcpy(memory->Data(), "kept", 4);

    // Another process attaches while we are attached, and leaves again.
    ChildProcess child([&] {
        bool childFirst = false;
        std::unique_ptr<CNamedSharedMemory> shared;
        if (CNamedSharedMemory::OpenAttached(
                m_name, kSize, [&](void*) { childFirst = true; }, &shared) != QXR_OK)
            return 1;
        // The child attaches while the parent is still attached, so it must not be first, and it
        // must see the parent's bytes.
        if (childFirst) return 2;
        return std::memcmp(shared->Data(), "kept", 4) == 0 ? 0 : 3;
    });
    EXPECT_EQ(child.Wait(), 0);
    auto second = attach(&first);
    EXPECT_FALSE(first);

    // Once every holder has gone, the next one is first again and finds the old bytes.
    memory.reset();
    second.reset();
    // Once both holders are released, the next attach is first again, yet the earlier bytes are
    // still there, so being first does not clear the memory.
    memory = attach(&first);
    EXPECT_TRUE(first);
    EXPECT_EQ(std::memcmp(memory->Data(), "kept", 4), 0);
}
