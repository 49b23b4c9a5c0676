// A full or nearly full /dev/shm (any user can fill it) is an error of the named objects it
// stops, never a signal: an object is given its memory before anything is written to it, an
// object that fits is made whole, and a creation that fails leaves no file and takes no page.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "platform/NamedObjects.h"
#include "support/ChildReport.h"
#include "support/FullSharedMemory.h"
#include "support/IsolatedUserObjects.h"
#include "support/TempFolder.h"

namespace {

constexpr uid_t kUser = 4243;
constexpr std::size_t kMutexPages = 1;
constexpr std::size_t kMemoryPages = 3;
constexpr std::size_t kMemorySize = kMemoryPages * kSharedMemoryPage;

struct Case {
    const char* name;
    uid_t user;
    bool madeBeforeFull;    // the objects exist before /dev/shm fills
    std::size_t pagesLeft;  // by the filler; the mutex is made first
};

const Case kCases[] = {
    {"FreshUser", kUser, false, 0},
    {"FreshUserRoomForTheMutex", kUser, false, kMutexPages},
    {"FreshUserAPageShort", kUser, false, kMutexPages + kMemoryPages - 1},
    {"FreshUserRoomForBoth", kUser, false, kMutexPages + kMemoryPages},
    {"FreshRoot", 0, false, 0},
    {"FreshRootAPageShort", 0, false, kMutexPages + kMemoryPages - 1},
    {"UserWithObjects", kUser, true, 0},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// What the user's process got.
struct Found {
    QXR mutex;
    QXR memory;
    bool memoryWritten;
    int filesLeft;             // in the user's object folder, beyond the objects made before
    std::size_t pagesFreeAfter;
};

std::size_t FreePages() {
    struct statvfs room {};
    if (::statvfs("/dev/shm", &room) != 0) return 0;
    return room.f_bavail * room.f_frsize / kSharedMemoryPage;
}

int FilesIn(const std::string& folder) {
    int count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(folder, error);
         !error && it != std::filesystem::end(it); it.increment(error))
        ++count;
    return count;
}

std::string ObjectFolder(uid_t user) { return "/dev/shm/qxk40652." + std::to_string(user); }

// Makes the named objects of the test, writing what it maps.
Found MakeObjects() {
    Found found{};
    std::unique_ptr<CNamedMutex> mutex;
    found.mutex = CNamedMutex::Create("full", &mutex);
    if (found.mutex == QXR_OK)
        found.mutex = mutex->Lock(0) == QXR_OK ? mutex->Unlock() : QXR_FAILED;
    std::unique_ptr<CNamedSharedMemory> memory;
    bool created = false;
    found.memory = CNamedSharedMemory::OpenOrCreate("full", kMemorySize, &memory, &created);
    if (found.memory == QXR_OK) {
        std::memset(memory->Data(), 0x5A, kMemorySize);
        found.memoryWritten = true;
    }
    return found;
}

class FullSharedMemoryTest : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount and act as other users";
    }

    TempFolder m_folder;
};

}  // namespace

TEST_P(FullSharedMemoryTest, ObjectsThatFindNoRoomAreAnErrorAndLeaveNoFile) {
    const Case& c = GetParam();
    const std::string root = m_folder.Path().string();
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    const auto found = RunInChild<Found>([&] {
        Found failed{};
        failed.mutex = failed.memory = QXR_INVALID_PARAM;
        if (!IsolateUserObjects(root, {{c.user, root}}) || !MountSmallSharedMemory()) return failed;
        if (c.user != 0 &&
            (::setgroups(0, nullptr) != 0 || ::setegid(c.user) != 0 || ::seteuid(c.user) != 0))
            return failed;
        int before = 0;
        if (c.madeBeforeFull) {
            const Found made = MakeObjects();
            if (made.mutex != QXR_OK || made.memory != QXR_OK) return failed;
            before = FilesIn(ObjectFolder(c.user));
        }
        if (::seteuid(0) != 0 || FillSharedMemory(c.pagesLeft) < 0 || ::seteuid(c.user) != 0)
            return failed;
        Found found = MakeObjects();
        found.filesLeft = FilesIn(ObjectFolder(c.user)) - before;
        found.pagesFreeAfter = FreePages();
        return found;
    });
    ASSERT_TRUE(found) << "the process ended without a report (a signal?)";
    const bool mutexFits = c.madeBeforeFull || c.pagesLeft >= kMutexPages;
    const bool memoryFits = c.madeBeforeFull || c.pagesLeft >= kMutexPages + kMemoryPages;
    EXPECT_EQ(found->mutex, mutexFits ? QXR_OK : QXR_NO_MEMORY);
    EXPECT_EQ(found->memory, memoryFits ? QXR_OK : QXR_NO_MEMORY);
    EXPECT_EQ(found->memoryWritten, memoryFits);
    const int made = c.madeBeforeFull ? 0 : int{mutexFits} + int{memoryFits};
    EXPECT_EQ(found->filesLeft, made);
    const std::size_t pagesTaken = c.madeBeforeFull ? 0
                                                    : (mutexFits ? kMutexPages : 0) +
                                                          (memoryFits ? kMemoryPages : 0);
    EXPECT_EQ(found->pagesFreeAfter, c.pagesLeft - pagesTaken);
}

INSTANTIATE_TEST_SUITE_P(Users, FullSharedMemoryTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });
