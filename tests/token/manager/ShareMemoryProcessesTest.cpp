/*
 * Tests how the slot-info table behaves when several processes map it. The cases are: a fresh
 * mapping holds a layout header and zero bytes, and forked children see and extend the parent's
 * entries. Concurrent AddDevice calls from many children leave distinct entries, and the contents
 * reset once no process holds the mapping. A mutex object owned by another user keeps the table
 * unmapped and its bytes untouched, and a held table of another layout is replaced rather than
 * reused. Each test runs under a scoped name prefix with no openable keys. TearDown removes the
 * named memory and mutex so the next test finds no object under those names. RawBytes opens the
 * memory separately, without attaching, so it can inspect the bytes without changing who holds the
 * table.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/NamedObjects.h"
#include "platform/SharedObjectName.h"
#include "support/ChildProcess.h"
#include "token/TestKeys.h"
#include "token/manager/PKCSObjectChangeEventShareMemory.h"
#include "token/manager/SlotInfoShareMemory.h"

namespace {

using Paths = std::vector<std::string>;

// The whole mapping is the header followed by the slot table; RawBytes, the layout checks and the
// foreign tables in the last test all use this size.
constexpr std::size_t kSlotMappingSize = sizeof(ShareTableHeader) + sizeof(SlotInfoTable);

class ShareMemoryProcessesTest : public testing::Test {
protected:
    // The shared memory and mutex names outlive the processes that use them, so they are removed
    // by name after every test.
    void TearDown() override {
        CNamedSharedMemory::Remove(m_names.GetName());
        CNamedMutex::Remove(m_names.GetMutexName());
    }

    // The mapping's bytes as they are, without attaching.
    static std::vector<std::uint8_t> RawBytes() {
        // This object is never initialised; it is used only for the shared-memory name.
        CSlotInfoShareMemory names;
        std::unique_ptr<CNamedSharedMemory> memory;
        // Returns an empty vector when the memory cannot be opened, which callers detect through
        // size() or empty().
        if (CNamedSharedMemory::Open(names.GetName(), kSlotMappingSize, &memory) != QXR_OK)
            return {};
        auto* bytes = static_cast<const std::uint8_t*>(memory->Data());
        // The bytes are copied because the memory object is released when the function returns.
        return {bytes, bytes + kSlotMappingSize};
    }

    // The result of GetDevNames is ignored; on failure the returned list is simply empty.
    static Paths DevNames(CSlotInfoShareMemory* slots) {
        Paths names;
        slots->GetDevNames(&names);
        return names;
    }

    // A child that maps the table, signals, and keeps it until it is killed.
    static std::unique_ptr<ChildProcess> StartHolder() {
        // The parent blocks on this pipe until the child's Init has finished, so the caller knows
        // a second holder is attached before it goes on.
        SignalPipe attached;
        auto child = std::make_unique<ChildProcess>([&] {
            CSlotInfoShareMemory slots;
            if (slots.Init() != 1) return 1;
            attached.Signal();
            // The child never exits on its own and keeps the mapping attached until the parent
            // kills it.
            for (;;) ::pause();
        });
        // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in
        // functions returning void.
        EXPECT_TRUE(attached.WaitForSignal());
        return child;
    }

    ScopedNamePrefix m_prefix;
    ScopedTestKeys m_keys;         // none: no key can be opened
    CSlotInfoShareMemory m_names;  // never mapped: names only
};

}  // namespace

TEST_F(ShareMemoryProcessesTest, ANewMappingIsZeroAndASecondProcessKeepsIt) {
    auto slots = std::make_unique<CSlotInfoShareMemory>();
    ASSERT_EQ(slots->Init(), 1);
    std::vector<std::uint8_t> bytes = RawBytes();
    ASSERT_EQ(bytes.size(), kSlotMappingSize);
    ShareTableHeader header{};
    std::memcpy(&header, bytes.data(), sizeof header);
    // The header records the layout version and the total mapping size in bytes.
    EXPECT_EQ(header.layoutVersion, kShareTableLayoutVersion);
    EXPECT_EQ(header.layoutSize, kSlotMappingSize);
    // Every byte after the header must be zero in a freshly made table.
    EXPECT_TRUE(std::all_of(bytes.begin() + sizeof header, bytes.end(), [](auto b) { return !b; }));

    ASSERT_TRUE(slots->InitSlotInfos({"/dev/hidraw4"}));
    // The child's exit code tells which step failed: 1 for attaching, 2 for not seeing the
    // parent's initialised table with hidraw4.
    ChildProcess child([] {
        CSlotInfoShareMemory seen;
        if (seen.Init() != 1) return 1;
        if (!seen.IsSlotInfosInited() || DevNames(&seen) != Paths{"/dev/hidraw4"}) return 2;
        seen.AddDevice("/dev/hidraw5");
        return 0;
    });
    EXPECT_EQ(child.Wait(), 0);
    // The parent sees the device the child added, since both map the same memory.
    EXPECT_EQ(DevNames(slots.get()), (Paths{"/dev/hidraw4", "/dev/hidraw5"}));

    // Byte offsets of the shared format: slot 2's path, in-use and fill values.
    bytes = RawBytes();
    // The header size plus 4 plus 336 puts slot 2's path 340 bytes past the header. Its in-use and
    // fill values are checked at 328 and 332 bytes into that entry.
    const std::size_t slot2 = sizeof(ShareTableHeader) + 4 + 336;
    EXPECT_STREQ(reinterpret_cast<const char*>(&bytes[slot2]), "/dev/hidraw5");
    EXPECT_EQ(bytes[slot2 + 328], 1);
    EXPECT_EQ(bytes[slot2 + 332], 1);
}

TEST_F(ShareMemoryProcessesTest, ConcurrentAddDeviceNeitherDoublesNorLosesAnEntry) {
    constexpr int kProcesses = 10;
    CSlotInfoShareMemory slots;
    ASSERT_EQ(slots.Init(), 1);
    // Initialising with no devices is needed because AddDevice does nothing on a table that was
    // never initialised.
    ASSERT_TRUE(slots.InitSlotInfos({}));

    SignalPipe go;
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int i = 0; i < kProcesses; ++i) {
        children.push_back(std::make_unique<ChildProcess>([&go, i] {
            // Opening the key takes a while, as a real key does, and fails.
            SetTokenDeviceOpener([](const char*, std::uint32_t, std::uint32_t, IDevice**) {
                ::usleep(2000);
                return QXR_DEVICE_REMOVED;
            });
            CSlotInfoShareMemory mine;
            if (mine.Init() != 1) return 1;
            // All children block on one pipe, and the parent writes one signal per child, so they
            // start adding at about the same time.
            if (!go.WaitForSignal()) return 2;
            mine.AddDevice(("/dev/hidraw" + std::to_string(i)).c_str());
            return 0;
        }));
    }
    for (int i = 0; i < kProcesses; ++i) go.Signal();
    for (auto& child : children) EXPECT_EQ(child->Wait(), 0);

    Paths names = DevNames(&slots);
    // Ten children race for kSlotCount slots; the table must end with exactly that many names, and
    // sort plus unique must find no duplicate.
    ASSERT_EQ(names.size(), kSlotCount);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
}

TEST_F(ShareMemoryProcessesTest, AfterEveryProcessHasLeftTheNextStartsFromZero) {
    {
        CSlotInfoShareMemory slots;
        ASSERT_EQ(slots.Init(), 1);
        ASSERT_TRUE(slots.InitSlotInfos({"/dev/hidraw0"}));
    }
    // The mapping outlived us, but nobody holds it: what it held is gone for the next one.
    ASSERT_FALSE(RawBytes().empty());
    {
        CSlotInfoShareMemory slots;
        ASSERT_EQ(slots.Init(), 1);
        // The earlier entries were discarded on attach, so the table reports itself uninitialised.
        EXPECT_EQ(slots.IsSlotInfosInited(), 0u);
        ASSERT_TRUE(slots.InitSlotInfos({"/dev/hidraw1"}));
    }
    // While another process holds it, it is kept.
    auto holder = StartHolder();
    CSlotInfoShareMemory slots;
    ASSERT_EQ(slots.Init(), 1);
    // The holder was the first to attach after the earlier users left, so the table was reset
    // again.
    EXPECT_EQ(slots.IsSlotInfosInited(), 0u);
    ASSERT_TRUE(slots.InitSlotInfos({"/dev/hidraw2"}));
    {
        CSlotInfoShareMemory again;
        ASSERT_EQ(again.Init(), 1);
        // A third attach while slots and the holder are both attached sees the same entries.
        EXPECT_EQ(DevNames(&again), Paths{"/dev/hidraw2"});
    }
    // The test expects Kill to report death by SIGKILL as 128 plus the signal number.
    EXPECT_EQ(holder->Kill(), 128 + SIGKILL);
    // Killing the holder leaves the contents intact, because this process still has the table
    // mapped.
    EXPECT_EQ(DevNames(&slots), Paths{"/dev/hidraw2"});
}

TEST_F(ShareMemoryProcessesTest, ATableWhoseMutexCannotBeHadIsNeitherMappedNorWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // The uid and gid under which the child acts, and to which the mutex object is given.
    constexpr uid_t kOtherUser = 65534;
    std::string mutexPosixName;
    // Converts the mutex's logical name into the name that ::open uses below.
    ASSERT_EQ(SharedObjectName(SharedObjectKind::Mutex, m_names.GetMutexName(), &mutexPosixName),
              QXR_OK);
    // Bytes left by someone before us.
    std::unique_ptr<CNamedSharedMemory> left;
    bool created = false;
    ASSERT_EQ(
        CNamedSharedMemory::OpenOrCreate(m_names.GetName(), kSlotMappingSize, &left, &created),
        QXR_OK);
    // Fills the memory with 0xA5 so that any write made by the table afterwards is visible.
    std::memset(left->Data(), 0xA5, kSlotMappingSize);
    left.reset();

    // Another user cannot make the name; an administrator may have left such an object.
    ChildProcess other([&] {
        // Groups and gid are dropped before uid, since a process that is no longer root could not
        // change them afterwards.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0)
            return 1;
        // Exits 0 only if creating the mutex name is refused with EACCES.
        return ::open(mutexPosixName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666) < 0 && errno == EACCES
                   ? 0
                   : 2;
    });
    ASSERT_EQ(other.Wait(), 0);
    // As root, the test creates the mutex object exclusively, hands it to the other user and sizes
    // it.
    const int fd = ::open(mutexPosixName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchown(fd, kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::ftruncate(fd, 4096), 0);
    ::close(fd);

    CSlotInfoShareMemory slots;
    // With the mutex unobtainable, Init returns 0 and every later call is refused or has no
    // effect.
    EXPECT_EQ(slots.Init(), 0);
    EXPECT_FALSE(slots.InitSlotInfos({"/dev/hidraw0"}));
    slots.AddDevice("/dev/hidraw0");
    EXPECT_EQ(slots.Lock(), QXR_FAILED);
    const std::vector<std::uint8_t> bytes = RawBytes();
    ASSERT_EQ(bytes.size(), kSlotMappingSize);
    // Every byte must still be 0xA5, so nothing wrote to the table.
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](auto b) { return b == 0xA5; }));
}

TEST_F(ShareMemoryProcessesTest, ATableOfAnotherLayoutStillInUseIsMadeAnew) {
    struct Case {
        std::uint32_t version;
        std::size_t size;
    } cases[] = {{kShareTableLayoutVersion + 1, kSlotMappingSize},
                 {kShareTableLayoutVersion, kSlotMappingSize - 4}};
    for (const Case& c : cases) {
        // Another build holds its own table under the name.
        std::unique_ptr<CNamedSharedMemory> foreign;
        // OpenAttached runs this on the new view: it fills the whole size with 0x5A and writes the
        // foreign version and size into the header.
        auto foreignHeader = [&](void* view) {
            std::memset(view, 0x5A, c.size);
            auto* header = static_cast<ShareTableHeader*>(view);
            header->layoutVersion = c.version;
            header->layoutSize = static_cast<std::uint32_t>(c.size);
        };
        ASSERT_EQ(
            CNamedSharedMemory::OpenAttached(m_names.GetName(), c.size, foreignHeader, &foreign),
            QXR_OK);

        CSlotInfoShareMemory slots;
        // The mapping's size is streamed so a failure shows which case it was.
        ASSERT_EQ(slots.Init(), 1) << c.size;
        EXPECT_EQ(slots.IsSlotInfosInited(), 0u);
        ASSERT_TRUE(slots.InitSlotInfos({"/dev/hidraw0"}));
        // The foreign view's last byte is still 0x5A, so the new table was made elsewhere rather
        // than written over the held one.
        EXPECT_EQ(static_cast<std::uint8_t*>(foreign->Data())[c.size - 1], 0x5A);
        // The name is removed so that the next case creates its foreign table from scratch.
        CNamedSharedMemory::Remove(m_names.GetName());
    }
}
