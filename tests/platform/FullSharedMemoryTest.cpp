// A full /dev/shm (any user can fill it) is an error of the named objects it stops, never a
// signal: an object is given its memory before anything is written to it, and a creation
// that fails leaves no file behind.
#include <grp.h>
#include <gtest/gtest.h>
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
constexpr std::size_t kMemorySize = 3 * 4096;

struct Case {
    const char* name;
    uid_t user;
    bool madeBeforeFull;  // the objects exist before /dev/shm fills
};

const Case kCases[] = {
    {"FreshUser", kUser, false},
    {"FreshRoot", 0, false},
    {"UserWithObjects", kUser, true},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// What the user's process got.
struct Found {
    QXR mutex;
    QXR memory;
    bool memoryWritten;
    int filesLeft;  // in the user's object folder, beyond the objects made before
};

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
        if (::seteuid(0) != 0 || !FillSharedMemory() || ::seteuid(c.user) != 0) return failed;
        Found found = MakeObjects();
        found.filesLeft = FilesIn(ObjectFolder(c.user)) - before;
        return found;
    });
    ASSERT_TRUE(found) << "the process ended without a report (a signal?)";
    if (c.madeBeforeFull) {
        EXPECT_EQ(found->mutex, QXR_OK);
        EXPECT_EQ(found->memory, QXR_OK);
        EXPECT_TRUE(found->memoryWritten);
    } else {
        EXPECT_EQ(found->mutex, QXR_NO_MEMORY);
        EXPECT_EQ(found->memory, QXR_NO_MEMORY);
        EXPECT_FALSE(found->memoryWritten);
    }
    EXPECT_EQ(found->filesLeft, 0);
}

INSTANTIATE_TEST_SUITE_P(Users, FullSharedMemoryTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });
