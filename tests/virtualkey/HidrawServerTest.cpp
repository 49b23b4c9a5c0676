#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "CardScript.h"
#include "support/ChildProcess.h"
#include "support/PrivateNamespace.h"
#include "support/ServedHidKey.h"
#include "virtualkey/card/CardStateFile.h"

namespace {

// The virtual key served through FUSE and seen as /dev/hidraw0, as a host would see it.
class HidrawServer : public testing::Test {
protected:
    void SetUp() override {
        if (const char* reason = PrivateNamespaceUnavailable()) GTEST_SKIP() << reason;
        m_stateFile = (m_folder.Path() / "key.state").string();
        CardSetup setup;
        setup.serial = HexBytes("0102030405060708");
        std::string fault;
        ASSERT_EQ(SaveCardState(*MakeBlankCard(setup, &fault), m_stateFile), QXR_OK);
        m_nOtherKeyMounts = KeyMounts();
        Serve(m_key, "/dev/hidraw0", {});
    }

    void Serve(ServedHidKey& key, const std::string& node,
               const std::vector<std::string>& options) {
        std::string fault;
        ASSERT_TRUE(key.Start(QXK_VIRTUALKEY_PROGRAM, m_stateFile, node, options, &fault)) << fault;
    }

    static int OpenNode(const char* path) { return ::open(path, O_RDWR | O_CLOEXEC); }

    // One command through the feature reports: the answer frame's L, data and status word.
    static std::vector<std::uint8_t> Exchange(int fd, std::uint8_t reportId, std::size_t length,
                                              std::string_view apdu) {
        std::vector<std::uint8_t> report(length);
        report[0] = reportId;
        const auto bytes = HexBytes(apdu);
        report[1] = 'C';
        report[2] = static_cast<std::uint8_t>(bytes.size() >> 8);
        report[3] = static_cast<std::uint8_t>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), report.begin() + 4);
        if (::ioctl(fd, HIDIOCSFEATURE(report.size()), report.data()) != int(report.size()))
            return {};
        std::vector<std::uint8_t> answer(2047);
        answer[0] = 3;
        if (::ioctl(fd, HIDIOCGFEATURE(answer.size()), answer.data()) != int(answer.size()) ||
            answer[1] != 'R')
            return {};
        const std::size_t frameLength = 3u + (answer[2] << 8 | answer[3]);
        return {answer.begin() + 1, answer.begin() + 1 + frameLength};
    }

    // The key file systems mounted. The namespace began with a copy of the host's mounts,
    // which may hold a key served there.
    static std::size_t KeyMounts() {
        std::ifstream mounts("/proc/self/mounts");
        std::size_t count = 0;
        for (std::string line; std::getline(mounts, line);)
            if (line.find(" fuse.vkey ") != std::string::npos) ++count;
        return count;
    }

    TempFolder m_folder;
    std::string m_stateFile;
    std::size_t m_nOtherKeyMounts = 0;
    ServedHidKey m_key;
};

TEST_F(HidrawServer, EachNodeAnswersTheIdentityOfItsOwnServer) {
    ServedHidKey other;
    Serve(other, "/dev/hidraw1", {"--vendor", "1234", "--product", "ABCD", "--name", "Other"});
    const struct {
        const char* node;
        std::uint16_t vendor;
        std::uint16_t product;
        const char* name;
    } expected[] = {{"/dev/hidraw0", 0x3E5D, 0x1931, "QXK Virtual Key"},
                    {"/dev/hidraw1", 0x1234, 0xABCD, "Other"}};
    for (const auto& e : expected) {
        struct stat attributes {};
        ASSERT_EQ(::stat(e.node, &attributes), 0) << e.node;
        EXPECT_TRUE(S_ISREG(attributes.st_mode));  // what enumeration must accept
        const int fd = OpenNode(e.node);
        ASSERT_GE(fd, 0) << e.node << ": " << std::strerror(errno);
        hidraw_devinfo info{};
        EXPECT_EQ(::ioctl(fd, HIDIOCGRAWINFO, &info), 0);
        EXPECT_EQ(info.bustype, 3u);
        EXPECT_EQ(static_cast<std::uint16_t>(info.vendor), e.vendor);
        EXPECT_EQ(static_cast<std::uint16_t>(info.product), e.product);
        char name[256] = {};
        EXPECT_EQ(::ioctl(fd, HIDIOCGRAWNAME(sizeof name), name), int(std::strlen(e.name) + 1));
        EXPECT_STREQ(name, e.name);
        int size = 0;
        EXPECT_EQ(::ioctl(fd, HIDIOCGRDESCSIZE, &size), 0);
        EXPECT_EQ(size, 42);
        hidraw_report_descriptor descriptor{};
        descriptor.size = size;
        EXPECT_EQ(::ioctl(fd, HIDIOCGRDESC, &descriptor), 0);
        EXPECT_EQ(SpacedHex(std::span(descriptor.value, 9)), "06 00 FF 09 01 A1 01 15 00");
        ::close(fd);
    }
}

TEST_F(HidrawServer, FeatureReportsCarryCommandsToTheCard) {
    const int fd = OpenNode("/dev/hidraw0");
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const auto serialAnswer = Exchange(fd, 1, 65, "80 32 00 00 00");
    ASSERT_GE(serialAnswer.size(), 15u);
    EXPECT_EQ(SpacedHex(std::span(serialAnswer).subspan(3, 10)), "03 08 01 02 03 04 05 06 07 08");
    EXPECT_EQ(SpacedHex(std::span(serialAnswer).last(2)), "90 00");

    const auto random = Exchange(fd, 2, 256, "00 84 00 00 FF");
    ASSERT_EQ(random.size(), 3u + 255 + 2);
    EXPECT_EQ(SpacedHex(std::span(random).first(3)), "52 01 01");
    EXPECT_EQ(SpacedHex(std::span(random).last(2)), "90 00");

    std::vector<std::uint8_t> unknown(65);
    unknown[0] = 9;
    EXPECT_EQ(::ioctl(fd, HIDIOCSFEATURE(unknown.size()), unknown.data()), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(fd);
}

TEST_F(HidrawServer, StoppedServerLeavesANodeThatIsNotConnectedAndNothingAfterStop) {
    const int fd = OpenNode("/dev/hidraw0");
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_FALSE(Exchange(fd, 1, 65, "00 00 00 00 00").empty());
    m_key.Kill();

    std::vector<std::uint8_t> report(2047);
    report[0] = 3;
    EXPECT_EQ(::ioctl(fd, HIDIOCGFEATURE(report.size()), report.data()), -1);
    EXPECT_EQ(errno, ENOTCONN);
    ::close(fd);
    EXPECT_LT(OpenNode("/dev/hidraw0"), 0);
    EXPECT_EQ(errno, ENOTCONN);

    m_key.Stop();
    EXPECT_EQ(KeyMounts(), m_nOtherKeyMounts);
    EXPECT_FALSE(std::filesystem::exists("/dev/hidraw0"));
}

// Served as the seat's udev rule leaves a node (root's, 0600, an access list for the seat
// user), the kernel lets exactly root and the seat user open it; when the owner names another
// seat user, as a seat switch does, the node's change time moves and that user is let in
// instead.
TEST_F(HidrawServer, TheKernelLetsInExactlyTheUsersTheAccessListNames) {
    constexpr uid_t kSeatUser = 65534;
    constexpr uid_t kNextSeatUser = 4242;
    ServedHidKey seat;
    Serve(seat, "/dev/hidraw1", {"--mode", "600", "--seat-user", std::to_string(kSeatUser)});
    const auto opensAs = [](uid_t user) {
        ChildProcess child([user] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)
                return 2;
            const int fd = OpenNode("/dev/hidraw1");
            if (fd < 0) return errno == EACCES ? 1 : 3;
            ::close(fd);
            return 0;
        });
        return child.Wait();
    };
    const int fd = OpenNode("/dev/hidraw1");
    EXPECT_GE(fd, 0) << "root";
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(opensAs(kSeatUser), 0);
    EXPECT_EQ(opensAs(kNextSeatUser), 1);

    struct stat before {};
    ASSERT_EQ(::stat("/dev/hidraw1", &before), 0);
    EXPECT_EQ(before.st_mode & 0777, 0660u) << "the group bits show the list's mask";
    const struct {
        std::uint32_t version = 2;
        std::uint16_t entries[5][4] = {{0x01, 6, 0xFFFF, 0xFFFF},
                                       {0x02, 6, kNextSeatUser, 0},
                                       {0x04, 0, 0xFFFF, 0xFFFF},
                                       {0x10, 6, 0xFFFF, 0xFFFF},
                                       {0x20, 0, 0xFFFF, 0xFFFF}};
    } nextSeat;
    ASSERT_EQ(::setxattr("/dev/hidraw1", "system.posix_acl_access", &nextSeat, sizeof nextSeat, 0),
              0)
        << std::strerror(errno);
    EXPECT_EQ(opensAs(kSeatUser), 1);
    EXPECT_EQ(opensAs(kNextSeatUser), 0);
    struct stat after {};
    ASSERT_EQ(::stat("/dev/hidraw1", &after), 0);
    EXPECT_NE(after.st_ctim.tv_nsec + after.st_ctim.tv_sec * 1000000000ll,
              before.st_ctim.tv_nsec + before.st_ctim.tv_sec * 1000000000ll);
}

}  // namespace
