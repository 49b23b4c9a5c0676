// The kernel lock on a key's open node in a program that forks after it waited for another
// holder: the child's waits for other holders end as the parent's do. A child forked without
// exec keeps none of its parent's holds: the lock goes when its holder goes, and a child
// that takes the lock through its parent's port takes it as a process of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "device/transports/HidPort.h"
#include "device/transports/PortLock.h"
#include "device/transports/SdFilePort.h"
#include "support/ChildProcess.h"
#include "support/KernelLockHolder.h"
#include "support/SleepingChild.h"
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

namespace {

// Well within the wait of a call for the key (60 s), and far above a free lock's taking.
constexpr std::uint32_t kFreshWaitMs = 5000;

// A port of each kind on a file of its own.
struct PortKind {
    const char* name;
    std::function<std::unique_ptr<IHidPort>()> hid;
    std::function<std::unique_ptr<ISdFilePort>()> sd;
};

// The two ports alike: open, lock, unlock.
class AnyPort {
public:
    AnyPort(const PortKind& kind, const std::string& path) {
        if (kind.hid) {
            m_hid = kind.hid();
            m_error = m_hid->Open(path.c_str());
        } else {
            m_sd = kind.sd();
            m_error = m_sd->Open(path.c_str());
        }
    }
    int OpenError() const { return m_error; }
    int Lock(std::uint32_t timeoutMs) {
        return m_hid ? m_hid->Lock(timeoutMs) : m_sd->Lock(timeoutMs);
    }
    void Unlock() { m_hid ? m_hid->Unlock() : m_sd->Unlock(); }

private:
    std::unique_ptr<IHidPort> m_hid;
    std::unique_ptr<ISdFilePort> m_sd;
    int m_error = 0;
};

const PortKind kPortKinds[] = {
    {"hidraw node", [] { return std::make_unique<CHidrawPort>(); }, nullptr},
    {"SD communication file", nullptr, [] { return std::make_unique<CSdDirectFile>(); }},
};

class PortLockOfAForkingProgram : public testing::Test {
protected:
    void SetUp() override {
        m_path = (m_folder.Path() / "node").string();
        std::ofstream(m_path).write(std::string(4096, '\0').data(), 4096);
    }

    TempFolder m_folder;
    std::string m_path;
};

}  // namespace

// The program opened its port, forks a child that sleeps on, before its thread locks the port
// or while the thread holds it, and ends with the thread still holding: another process takes
// the lock at once, the child alive.
TEST_F(PortLockOfAForkingProgram, TheLockGoesWithTheProgramNotWithItsChild) {
    for (const PortKind& kind : kPortKinds) {
        for (ForkAt forkAt : {ForkAt::BeforeTheHold, ForkAt::WhileHolding}) {
            SCOPED_TRACE(std::string(kind.name) + (forkAt == ForkAt::BeforeTheHold
                                                       ? ", forked before the hold"
                                                       : ", forked while holding"));
            SleepingChild child;
            ChildProcess program([&] {
                auto* port = new AnyPort(kind, m_path);
                if (port->OpenError()) return 2;
                return EndWhileAThreadHolds(forkAt, &child,
                                            [port] { return port->Lock(kFreshWaitMs) == 0; });
            });
            ASSERT_GT(child.Pid(), 0) << "the program ended with " << program.Wait();
            ASSERT_EQ(program.Wait(), 0);

            const int fd = ::open(m_path.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(LockOpenFile(fd, kFreshWaitMs), 0);
            UnlockOpenFile(fd);
            ::close(fd);
            EXPECT_TRUE(child.Lives());
        }
    }
}

// A child of a program whose port is open locks it: its parent, through the same port, is
// kept out until the child lets go, and the child's own calls go on through the port.
TEST_F(PortLockOfAForkingProgram, AChildLocksThePortAsAProcessOfItsOwn) {
    for (const PortKind& kind : kPortKinds) {
        SCOPED_TRACE(kind.name);
        AnyPort port(kind, m_path);
        ASSERT_EQ(port.OpenError(), 0);
        SignalPipe locked, checked;
        ChildProcess child([&] {
            if (port.Lock(kFreshWaitMs) != 0) return 1;
            locked.Signal();
            if (!checked.WaitForSignal()) return 2;
            port.Unlock();
            return port.Lock(kFreshWaitMs) == 0 ? 0 : 3;
        });
        ASSERT_TRUE(locked.WaitForSignal()) << "the child ended: " << child.Wait();
        EXPECT_EQ(port.Lock(100), ETIMEDOUT);
        checked.Signal();
        EXPECT_EQ(child.Wait(), 0);
        EXPECT_EQ(port.Lock(kFreshWaitMs), 0);
        port.Unlock();
    }
}
