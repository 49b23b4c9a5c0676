// The kernel lock on a key's open node in a program that forks after it waited for another
// holder: the child's waits for other holders end as the parent's do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "device/transports/PortLock.h"
#include "support/ChildProcess.h"
#include "support/KernelLockHolder.h"
#include "support/TempFolder.h"

namespace {

constexpr std::uint32_t kLockWaitMs = 30000;
// Only against a hang: a child that has not ended by then has failed.
constexpr auto kHangGuard = std::chrono::seconds(60);
constexpr int kChildWaits = 3;

// One wait of an open of its own for another holder of the file's key byte: its answer.
int ContendedWait(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return kNotContended;
    const int answer = CallAgainstAHolder(path, [fd] { return LockOpenFile(fd, kLockWaitMs); });
    UnlockOpenFile(fd);
    ::close(fd);
    return answer;
}

enum class ParentAtFork { Idle, Waiting };

class PortLockFork : public testing::TestWithParam<ParentAtFork> {
protected:
    std::string NewFile(const char* name) {
        const std::string path = (m_folder.Path() / name).string();
        std::ofstream(path).put('\0');
        return path;
    }

    TempFolder m_folder;
};

}  // namespace

// The parent waited for a holder once, and forks with its waiting thread idle, or while one
// of its threads waits in the kernel for a holder that lets go only after the child ended;
// the parent's waits go on as before.
TEST_P(PortLockFork, TheChildsWaitsForAnotherHolderEnd) {
    const std::string parentsFile = NewFile("parent");
    const std::string childsFile = NewFile("child");
    ASSERT_EQ(ContendedWait(parentsFile), 0);

    const int parentsFd = ::open(parentsFile.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(parentsFd, 0);
    std::optional<KernelLockHolder> holder;
    std::thread parentsWait;
    int parentsAnswer = -1;
    if (GetParam() == ParentAtFork::Waiting) {
        holder.emplace(parentsFile);
        ASSERT_TRUE(holder->Held());
        parentsWait = std::thread([&] { parentsAnswer = LockOpenFile(parentsFd, kLockWaitMs); });
        EXPECT_TRUE(holder->WaitForAWaiter());
    }

    ChildProcess child([&] {
        for (int wait = 1; wait <= kChildWaits; ++wait)
            if (ContendedWait(childsFile) != 0) return wait;
        return 0;
    });
    EXPECT_EQ(child.WaitAtMost(kHangGuard), 0);

    if (parentsWait.joinable()) {
        holder->ReleaseOnceWaitedFor();
        parentsWait.join();
        EXPECT_EQ(parentsAnswer, 0);
        UnlockOpenFile(parentsFd);
    }
    holder.reset();
    ::close(parentsFd);
    EXPECT_EQ(ContendedWait(parentsFile), 0);
}

INSTANTIATE_TEST_SUITE_P(Fork, PortLockFork,
                         testing::Values(ParentAtFork::Idle, ParentAtFork::Waiting),
                         [](const testing::TestParamInfo<ParentAtFork>& info) {
                             return info.param == ParentAtFork::Idle ? "WaiterIdle"
                                                                     : "ParentWaiting";
                         });
