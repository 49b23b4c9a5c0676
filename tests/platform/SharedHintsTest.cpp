// Hints shared by the users of a device node: one object for exactly the users the node
// lets in, by its mode bits or its access list, and nothing another user does to the object
// crashes or stalls the process that uses it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/SharedHints.h"
#include "platform/SharedObjectName.h"
#include "support/AccessList.h"
#include "support/ChildProcess.h"

namespace {

constexpr uid_t kOtherUser = 65534;
constexpr uid_t kSeatUser = 4242;
constexpr std::size_t kSize = 64;

bool BecomeOtherUser() {
    return ::setgroups(0, nullptr) == 0 && ::setgid(kOtherUser) == 0 && ::setuid(kOtherUser) == 0;
}

class SharedHintsTest : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
        MakeNode(0600);
    }
    void TearDown() override {
        CSharedHints::Remove(m_name);
        ::unlink(m_node.c_str());
    }

    void MakeNode(mode_t mode, uid_t owner = 0) {
        ::unlink(m_node.c_str());
        ASSERT_EQ(::close(::open(m_node.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
        ASSERT_EQ(::chown(m_node.c_str(), owner, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(::chmod(m_node.c_str(), mode), 0);
    }

    std::unique_ptr<CSharedHints> OpenHints(const char* fresh = "fresh") const {
        std::array<char, kSize> bytes{};
        std::strncpy(bytes.data(), fresh, bytes.size() - 1);
        std::unique_ptr<CSharedHints> hints;
        EXPECT_EQ(CSharedHints::Open(m_name, kSize, m_node, bytes.data(), &hints), QXR_OK);
        return hints;
    }

    std::string DeviceUsersName() const {
        std::optional<CNodeUsers> users;
        std::string posixName;
        EXPECT_EQ(CSharedHints::PosixName(m_name, m_node, &users, &posixName), QXR_OK);
        return posixName;
    }

    std::string m_name = "hints-" + std::to_string(::getpid());
    std::string m_node = "/tmp/" + m_name + "-node";
};

bool Holds(const CSharedHints& hints, const char* text) {
    std::array<char, kSize> bytes{};
    return hints.Read(bytes.data(), bytes.size()) && std::strcmp(bytes.data(), text) == 0;
}

}  // namespace

// Root writes its hints; the other user opens them: both see one object exactly where the
// node lets the other user in, by its mode bits, its access list or as its owner.
TEST_F(SharedHintsTest, ReachExactlyTheUsersTheNodeLetsIn) {
    struct NodeCase {
        const char* name;
        mode_t mode;
        uid_t owner;
        bool accessList;
        bool shared;
    };
    for (const NodeCase c : {NodeCase{"every user", 0666, 0, false, true},
                             NodeCase{"root alone", 0600, 0, false, false},
                             NodeCase{"access list", 0600, 0, true, true},
                             NodeCase{"its one user", 0600, kOtherUser, false, true}}) {
        SCOPED_TRACE(c.name);
        MakeNode(c.mode, c.owner);
        if (c.accessList && !GrantUser(m_node, kOtherUser)) GTEST_SKIP() << "no access lists";
        std::unique_ptr<CSharedHints> ours = OpenHints("root");
        ASSERT_TRUE(ours);
        ChildProcess other([&] {
            if (!BecomeOtherUser()) return 1;
            std::array<char, kSize> fresh{};
            std::unique_ptr<CSharedHints> theirs;
            const QXR status = CSharedHints::Open(m_name, kSize, m_node, fresh.data(), &theirs);
            if (!c.shared) return status == QXR_ACCESS_DENIED && !theirs ? 0 : 2;
            return theirs && Holds(*theirs, "root") ? 0 : 3;
        });
        EXPECT_EQ(other.Wait(), 0);
        ours.reset();
        CSharedHints::Remove(m_name);
    }
}

// A seat's rule gives the node to another user: the hints of the node's former users are
// not the new user's. Removing the hints by name, the node gone, leaves neither.
TEST_F(SharedHintsTest, ANodeGivenToAnotherUserMeetsOtherHints) {
    if (!GrantUser(m_node, kOtherUser)) GTEST_SKIP() << "no access lists";
    const std::string before = DeviceUsersName();
    ASSERT_TRUE(OpenHints());
    ASSERT_TRUE(GrantUser(m_node, kSeatUser));
    const std::string after = DeviceUsersName();
    EXPECT_NE(after, before);
    ASSERT_TRUE(OpenHints());
    ::unlink(m_node.c_str());
    CSharedHints::Remove(m_name);
    for (const std::string& name : {before, after})
        EXPECT_FALSE(std::filesystem::exists(name)) << name;
}

// An object another user made first, which some user of the node could not open, which
// lets more users write than the node does, or whose owner the node does not let in, is
// refused rather than relied on.
TEST_F(SharedHintsTest, AnObjectAnotherUserMadeFirstIsNotTaken) {
    struct PlantCase {
        mode_t node;
        uid_t seatUser;  // named by the node's access list; 0: none
        mode_t planted;
        uid_t plantedFor;  // named by the planted object's access list; 0: none
    };
    for (const PlantCase c :
         {PlantCase{0666, 0, 0600, 0}, PlantCase{0660, 0, 0666, 0},
          PlantCase{0600, kSeatUser, 0600, kSeatUser}, PlantCase{0600, kSeatUser, 0666, 0}}) {
        SCOPED_TRACE(std::to_string(c.node) + " " + std::to_string(c.planted) + " " +
                     std::to_string(c.seatUser));
        MakeNode(c.node);
        if (c.seatUser && !GrantUser(m_node, c.seatUser)) GTEST_SKIP() << "no access lists";
        const std::string posixName = DeviceUsersName();
        ChildProcess squatter([&] {
            if (!BecomeOtherUser()) return 1;
            const int fd = ::open(posixName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            if (fd < 0 || ::fchmod(fd, c.planted) != 0 || ::ftruncate(fd, kSize) != 0) return 2;
            ::close(fd);
            if (c.plantedFor && !GrantUser(posixName, c.plantedFor)) return 3;
            return 0;
        });
        ASSERT_EQ(squatter.Wait(), 0);
        std::array<char, kSize> fresh{};
        std::unique_ptr<CSharedHints> refused;
        EXPECT_EQ(CSharedHints::Open(m_name, kSize, m_node, fresh.data(), &refused),
                  QXR_ACCESS_DENIED);
        EXPECT_FALSE(refused);
        CSharedHints::Remove(m_name);
    }
}

// The other user locks the object, cuts it short and writes over it: opening it again
// neither hangs nor fails, reading tells what is missing, and the next write mends it.
TEST_F(SharedHintsTest, AnotherUserLockingCuttingAndOverwritingStallsAndCrashesNothing) {
    MakeNode(0666);
    std::unique_ptr<CSharedHints> first = OpenHints("root");
    ASSERT_TRUE(first);
    first.reset();
    const std::string posixName = DeviceUsersName();
    SignalPipe spoiled;
    SignalPipe done;
    ChildProcess hostile([&] {
        if (!BecomeOtherUser()) return 1;
        const int fd = ::open(posixName.c_str(), O_RDWR);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::ftruncate(fd, 0) != 0) return 2;
        spoiled.Signal();
        if (!done.WaitForSignal()) return 3;
        if (::ftruncate(fd, kSize) != 0 || ::pwrite(fd, "garbage", 7, 0) != 7) return 4;
        spoiled.Signal();
        return done.WaitForSignal() ? 0 : 5;
    });
    ASSERT_TRUE(spoiled.WaitForSignal());

    std::unique_ptr<CSharedHints> hints = OpenHints("root");
    ASSERT_TRUE(hints);
    EXPECT_FALSE(Holds(*hints, "root"));
    std::array<char, kSize> bytes{};
    EXPECT_FALSE(hints->Read(bytes.data(), bytes.size()));
    std::strcpy(bytes.data(), "mended");
    EXPECT_TRUE(hints->Write(bytes.data(), bytes.size()));
    EXPECT_TRUE(Holds(*hints, "mended"));

    done.Signal();
    ASSERT_TRUE(spoiled.WaitForSignal());
    EXPECT_TRUE(Holds(*hints, "garbage"));
    done.Signal();
    EXPECT_EQ(hostile.Wait(), 0);
}
