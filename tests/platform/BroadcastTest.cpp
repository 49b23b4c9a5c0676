/*
 * Runs the broadcast channel end to end on real sockets and processes. CBroadcastChannel::Post
 * sends one datagram to every receiver socket in the channel's folder, and SendCopyData sends to
 * the one receiver of a name. A CBroadcastReceiver opens its socket there, anonymously with Open
 * or under a name with OpenNamed, and Dispatch hands each decoded message to a callback. Each
 * fixture test gets its own folder from ScopedBroadcastRoot, and receivers in child processes make
 * sender pids, crashes, stale socket files and other users real. Further tests cover the folder
 * itself: links, ownership, permissions and its default place under XDG_RUNTIME_DIR.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>

#include "platform/Broadcast.h"
#include "platform/BroadcastDatagram.h"
#include "platform/BroadcastFolder.h"
#include "platform/BroadcastSocket.h"
#include "support/BroadcastCapture.h"

namespace {

namespace fs = std::filesystem;

// Used as both user and group ID in the root-only cases, for a process or a folder that is not the
// receiving user's.
constexpr uid_t kOtherUser = 65534;

using Lines = std::vector<std::string>;

// The text the expected lines give for a broadcast: name, wParam and lParam in decimal, separated
// by spaces.
std::string Line(const std::string& name, std::uint64_t wParam, std::int64_t lParam) {
    return name + " " + std::to_string(wParam) + " " + std::to_string(lParam);
}

// A broadcast datagram with lParam 0, built by the channel's own codec, for tests that write to
// sockets directly.
std::vector<std::uint8_t> Datagram(const std::string& name, std::uint64_t wParam) {
    ChannelMessage message;
    message.name = name;
    message.wParam = wParam;
    std::vector<std::uint8_t> datagram;
    EXPECT_EQ(EncodeChannelDatagram(message, &datagram), QXR_OK);
    return datagram;
}

// Dispatch returns once what is queued has been handled, since the tests drain receivers that hold
// nothing and expect an empty result.
Lines Drain(CBroadcastReceiver* receiver) {
    Lines lines;
    receiver->Dispatch(
        [&](const ChannelMessage& message) { lines.push_back(DescribeMessage(message)); });
    return lines;
}

// Sends on a connected socket vouching for the credentials given; answers 0 or the errno.
int SendWithCredentials(int fd, const std::vector<std::uint8_t>& datagram, ucred credentials) {
    // alignas lets the buffer be read as a cmsghdr; CMSG_SPACE reserves room for the credentials
    // plus padding.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    iovec payload{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
    msghdr message{};
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* item = CMSG_FIRSTHDR(&message);
    item->cmsg_level = SOL_SOCKET;
    item->cmsg_type = SCM_CREDENTIALS;
    item->cmsg_len = CMSG_LEN(sizeof(ucred));
    std::memcpy(CMSG_DATA(item), &credentials, sizeof credentials);
    // MSG_DONTWAIT keeps a full receiver from blocking the caller; the kernel answers EPERM when
    // the credentials claim an ID the sender does not have.
    return ::sendmsg(fd, &message, MSG_DONTWAIT) >= 0 ? 0 : errno;
}

// A socket file left behind by a receiver that is gone.
void MakeStaleSocketFile(const fs::path& path) {
    // Binding creates the socket file, and closing without unlinking leaves a file that nothing
    // receives on, as a crashed receiver does.
    const int fd = OpenChannelSocket();
    CSocketAddress address;
    ASSERT_TRUE(address.Set(path));
    ASSERT_EQ(::bind(fd, address.Get(), address.Length()), 0);
    ::close(fd);
}

// symlink_status keeps a link to a socket from being counted as a socket.
std::size_t SocketFileCount(const fs::path& folder) {
    std::size_t count = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        count += fs::is_socket(entry.symlink_status()) ? 1 : 0;
    return count;
}

// Each call opens one descriptor for the listing itself, which cancels out when two counts taken
// this way are compared.
std::size_t OpenDescriptorCount() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

class BroadcastTest : public testing::Test {
protected:
    std::string ReceiverPath(const std::string& fileName) const {
        return (m_root.Path() / fileName).string();
    }

    // The folder in which each test's receivers put their socket files, as the file checks below
    // read it.
    ScopedBroadcastRoot m_root;
};

}  // namespace

TEST_F(BroadcastTest, EveryReceiverProcessGetsEveryPostInOrder) {
    BroadcastCaptureProcess first;
    BroadcastCaptureProcess named("QXKManager");
    ASSERT_TRUE(first.Ready());
    ASSERT_TRUE(named.Ready());

    CBroadcastChannel::Post(QXMSGTOOL_NOTIFY_MESSAGE, MSGTOOL_CONTAINERS_CHANGED, 0);
    CBroadcastChannel::Post(QXMSGTOOL_NOTIFY_MESSAGE, MSGTOOL_OBJECTS_CHANGED, 0);
    CBroadcastChannel::Post("TaskbarCreated", UINT64_MAX, -1234);

    const Lines expected = {Line(QXMSGTOOL_NOTIFY_MESSAGE, 3, 0),
                            Line(QXMSGTOOL_NOTIFY_MESSAGE, 1, 0),
                            Line("TaskbarCreated", UINT64_MAX, -1234)};
    // Both receivers get all three posts in the order sent; the expected wParams 3 and 1 are the
    // values of the two MSGTOOL constants. The empty TakeThroughMarker shows nothing followed the
    // three.
    EXPECT_EQ(first.Take(3), expected);
    EXPECT_EQ(named.Take(3), expected);
    EXPECT_EQ(first.TakeThroughMarker(), Lines{});
}

TEST_F(BroadcastTest, ReceiverKnowsTheSenderProcess) {
    // Opened before the child starts, so the child's post finds the socket.
    CBroadcastReceiver receiver;
    ASSERT_EQ(receiver.Open(), QXR_OK);
    ChildProcess poster([] {
        // The child sends its own pid as lParam, so the receiver's senderPid must equal it and
        // differ from this process.
        CBroadcastChannel::Post(QXMSGTOOL_NOTIFY_MESSAGE, 1, ::getpid());
        return 0;
    });
    // Waiting for the child first ensures the datagram is queued before Dispatch runs.
    ASSERT_EQ(poster.Wait(), 0);
    int received = 0;
    receiver.Dispatch([&](const ChannelMessage& message) {
        ++received;
        EXPECT_EQ(message.lParam, message.senderPid);
        EXPECT_NE(message.senderPid, ::getpid());
    });
    EXPECT_EQ(received, 1);
}

TEST_F(BroadcastTest, CopyDataReachesTheNamedReceiverOnly) {
    BroadcastCaptureProcess manager("QXKManager");
    BroadcastCaptureProcess other;
    ASSERT_TRUE(manager.Ready());
    ASSERT_TRUE(other.Ready());

    const std::string command = "/changepin:0123";
    EXPECT_EQ(CBroadcastChannel::SendCopyData("QXKManager", 0, command.data(), command.size()),
              QXR_OK);
    EXPECT_EQ(CBroadcastChannel::SendCopyData("QXKManager", 9, nullptr, 0), QXR_OK);

    // Copy-data is described as "copydata", then dwData, then the bytes in hex, so
    // "/changepin:0123" becomes the hex run and an empty payload leaves nothing after the space.
    EXPECT_EQ(manager.TakeThroughMarker(),
              (Lines{"copydata 0 2f6368616e676570696e3a30313233", "copydata 9 "}));
    // The other receiver gets nothing: copy-data goes only to the receiver of the name.
    EXPECT_EQ(other.TakeThroughMarker(), Lines{});
}

TEST_F(BroadcastTest, CopyDataRefusals) {
    CBroadcastReceiver receiver;
    ASSERT_EQ(receiver.OpenNamed("present"), QXR_OK);
    const std::vector<char> tooMuch(CBroadcastChannel::kMaxCopyDataSize + 1, 'x');
    // An absent name gives QXR_FILE_NOT_EXIST and data one byte over the limit gives
    // QXR_DATA_LEN_RANGE. A null pointer with size 1, an empty name, a name with a path part, or a
    // name over kMaxReceiverNameLength gives QXR_INVALID_PARAM.
    const struct {
        std::string receiver;
        const void* data;
        std::size_t size;
        QXR expected;
    } cases[] = {
        {"absent", "x", 1, QXR_FILE_NOT_EXIST},
        {"present", tooMuch.data(), tooMuch.size(), QXR_DATA_LEN_RANGE},
        {"present", nullptr, 1, QXR_INVALID_PARAM},
        {"", "x", 1, QXR_INVALID_PARAM},
        {"../present", "x", 1, QXR_INVALID_PARAM},
        {std::string(CBroadcastChannel::kMaxReceiverNameLength + 1, 'n'), "x", 1,
         QXR_INVALID_PARAM},
        {std::string(200, 'n'), "x", 1, QXR_INVALID_PARAM},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(CBroadcastChannel::SendCopyData(test.receiver, 0, test.data, test.size),
                  test.expected)
            << test.receiver;
    }
    // None of the refused calls reached the present receiver, not even those naming it.
    EXPECT_EQ(Drain(&receiver), Lines{});
}

TEST_F(BroadcastTest, NameBelongsToOneLiveReceiver) {
    CBroadcastReceiver first;
    CBroadcastReceiver second;
    ASSERT_EQ(first.OpenNamed("QXKManager"), QXR_OK);
    EXPECT_EQ(second.OpenNamed("QXKManager"), QXR_FILE_EXISTS);
    // A refused OpenNamed leaves the receiver with no socket.
    EXPECT_EQ(second.Fd(), -1);

    // A receiver that crashed leaves its socket file; the name is free all the same.
    first.Close();
    BroadcastCaptureProcess crashed("QXKManager");
    ASSERT_TRUE(crashed.Ready());
    // While the child that took the name is alive, the name stays refused.
    EXPECT_EQ(second.OpenNamed("QXKManager"), QXR_FILE_EXISTS);
    crashed.Kill();
    // The killed child left its socket file behind, yet the next OpenNamed succeeds: a file with
    // no live receiver does not hold the name.
    ASSERT_TRUE(fs::is_socket(ReceiverPath("n.QXKManager")));
    ASSERT_EQ(second.OpenNamed("QXKManager"), QXR_OK);
    EXPECT_EQ(CBroadcastChannel::SendCopyData("QXKManager", 5, "x", 1), QXR_OK);
    EXPECT_EQ(Drain(&second), Lines{"copydata 5 78"});

    second.Close();
    // Close removes the named socket file, so the name is free at once.
    EXPECT_FALSE(fs::exists(ReceiverPath("n.QXKManager")));
}

TEST_F(BroadcastTest, StaleSocketFilesAreRemovedByAPost) {
    BroadcastCaptureProcess live;
    BroadcastCaptureProcess crashed;
    ASSERT_TRUE(live.Ready());
    ASSERT_TRUE(crashed.Ready());
    crashed.Kill();
    MakeStaleSocketFile(ReceiverPath("r.stale"));
    std::ofstream(ReceiverPath("not-a-socket")) << "kept";
    fs::create_symlink(ReceiverPath("r.stale"), ReceiverPath("link"));
    // Three socket files: the live receiver's, the killed one's and r.stale; the link is not
    // counted, and the regular file is not a socket.
    ASSERT_EQ(SocketFileCount(m_root.Path()), 3u);

    CBroadcastChannel::Post(QXMSGTOOL_NOTIFY_MESSAGE, 1, 0);

    EXPECT_EQ(live.Take(1), Lines{Line(QXMSGTOOL_NOTIFY_MESSAGE, 1, 0)});
    // The post removed both files that nothing receives on, but neither the regular file nor the
    // link that points at one of them.
    EXPECT_EQ(SocketFileCount(m_root.Path()), 1u);
    EXPECT_TRUE(fs::exists(ReceiverPath("not-a-socket")));
    EXPECT_TRUE(fs::is_symlink(ReceiverPath("link")));
}

TEST_F(BroadcastTest, PostWithoutReceiversReturns) {
    CBroadcastChannel::Post(QXMSGTOOL_NOTIFY_MESSAGE, 1, 0);
    // With no receivers the post neither fails nor leaves any file behind.
    EXPECT_TRUE(fs::is_empty(m_root.Path()));

    const fs::path absent = m_root.Path() / "absent";
    ::setenv("QXK_BROADCAST_ROOT", absent.c_str(), 1);
    CBroadcastChannel::Post(QXMSGTOOL_NOTIFY_MESSAGE, 1, 0);
    EXPECT_EQ(CBroadcastChannel::SendCopyData("QXKManager", 0, "x", 1), QXR_FILE_NOT_EXIST);
    EXPECT_FALSE(fs::exists(absent));
}

TEST_F(BroadcastTest, FullReceiverDoesNotHoldUpAPost) {
    CBroadcastReceiver full;
    CBroadcastReceiver drained;
    ASSERT_EQ(full.OpenNamed("full"), QXR_OK);
    ASSERT_EQ(drained.Open(), QXR_OK);
    // Fresh senders until even a fresh one is turned away: then the receiver's queue is full,
    // not merely a sender's buffer.
    const auto filler = Datagram("filler", 0);
    CSocketAddress address;
    ASSERT_TRUE(address.Set(ReceiverPath("n.full")));
    std::size_t queued = 0;
    // A sender can fill its own send buffer before the receiver's queue fills, so each round uses
    // a fresh socket. When a fresh one cannot send even once, the queue is full, and queued counts
    // every datagram that got in.
    for (bool turnedAway = false; !turnedAway;) {
        const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(sender, 0);
        std::size_t sent = 0;
        while (::sendto(sender, filler.data(), filler.size(), MSG_DONTWAIT, address.Get(),
                        address.Length()) >= 0)
            ++sent;
        const int error = errno;
        ::close(sender);
        // Only EAGAIN, a full queue or buffer, may end a round.
        ASSERT_EQ(error, EAGAIN);
        queued += sent;
        turnedAway = sent == 0;
    }

    SignalPipe posted;
    // The sends run in a child, and its signal after both of them lets the parent see they
    // returned; the child exits 0 only if copy-data to the full receiver reports QXR_SEND_FAILED.
    ChildProcess poster([&] {
        CBroadcastChannel::Post(QXMSGTOOL_NOTIFY_MESSAGE, 4, 0);
        const QXR copyData = CBroadcastChannel::SendCopyData("full", 0, "x", 1);
        posted.Signal();
        return copyData == QXR_SEND_FAILED ? 0 : 1;
    });
    ASSERT_TRUE(posted.WaitForSignal());
    EXPECT_EQ(poster.Wait(), 0);

    EXPECT_EQ(Drain(&drained), Lines{Line(QXMSGTOOL_NOTIFY_MESSAGE, 4, 0)});
    // The post reached the drained receiver despite the full one, and the full one holds exactly
    // the fillers queued earlier, neither the post nor the copy-data.
    EXPECT_EQ(Drain(&full), Lines(queued, Line("filler", 0, 0)));
}

TEST_F(BroadcastTest, DatagramFromAnotherUserIsDropped) {
    // Only root can switch a process to another user.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
    CBroadcastReceiver receiver;
    ASSERT_EQ(receiver.OpenNamed("receiver"), QXR_OK);
    const std::string path = ReceiverPath("n.receiver");

    // The folder keeps other users out, so the child connects before it changes user.
    ChildProcess other([&] {
        const int fd = OpenChannelSocket();
        CSocketAddress address;
        if (fd < 0 || !address.Set(path) || ::connect(fd, address.Get(), address.Length()) != 0)
            return 1;
        // Supplementary groups go first and the group before the user, because after setuid the
        // child can no longer change them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0)
            return 2;
        const auto datagram = Datagram(QXMSGTOOL_NOTIFY_MESSAGE, 3);
        // The socket accepts this send; only the receiver drops it, since only the later post
        // reaches Drain.
        if (::send(fd, datagram.data(), datagram.size(), 0) !=
            static_cast<ssize_t>(datagram.size()))
            return 3;
        // Claiming the receiver's user is refused by the kernel.
        if (SendWithCredentials(fd, datagram, ucred{::getpid(), 0, 0}) != EPERM) return 4;
        return 0;
    });
    ASSERT_EQ(other.Wait(), 0);
    // A post after the child's sends gives Drain one message, showing dispatch works while the
    // other user's datagram was dropped.
    CBroadcastChannel::Post("after", 1, 0);

    EXPECT_EQ(Drain(&receiver), Lines{Line("after", 1, 0)});
}

TEST_F(BroadcastTest, MalformedDatagramsAreDropped) {
    CBroadcastReceiver receiver;
    ASSERT_EQ(receiver.OpenNamed("receiver"), QXR_OK);
    const int sender = OpenChannelSocket();
    CSocketAddress address;
    ASSERT_TRUE(address.Set(ReceiverPath("n.receiver")));
    ASSERT_EQ(::connect(sender, address.Get(), address.Length()), 0);
    // Taken before any descriptor is sent, for the check at the end.
    const std::size_t descriptors = OpenDescriptorCount();

    auto badMagic = Datagram(QXMSGTOOL_NOTIFY_MESSAGE, 1);
    badMagic[0] = 'q';
    auto oversized = Datagram(QXMSGTOOL_NOTIFY_MESSAGE, 1);
    oversized.resize(kMaxDatagramSize + 1);
    // An empty datagram, one with bad magic, and one a byte over kMaxDatagramSize are each
    // accepted by the socket, leaving the dropping to the receiver.
    for (const auto& datagram : {std::vector<std::uint8_t>{}, badMagic, oversized})
        ASSERT_EQ(::send(sender, datagram.data(), datagram.size(), 0),
                  static_cast<ssize_t>(datagram.size()));

    // A well-formed message that carries a descriptor: dropped, the descriptor never ours.
    const auto carrier = Datagram("carrier", 1);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec payload{const_cast<std::uint8_t*>(carrier.data()), carrier.size()};
    msghdr message{};
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    // The sender's own descriptor rides along as SCM_RIGHTS; had the receiver kept the one the
    // kernel installs for it, the count would rise by one.
    std::memcpy(CMSG_DATA(rights), &sender, sizeof sender);
    ASSERT_GE(::sendmsg(sender, &message, 0), 0);

    const auto valid = Datagram("valid", 7);
    ASSERT_EQ(::send(sender, valid.data(), valid.size(), 0), static_cast<ssize_t>(valid.size()));
    // Only the valid datagram is delivered, after all the dropped ones.
    EXPECT_EQ(Drain(&receiver), Lines{Line("valid", 7, 0)});
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    ::close(sender);
}

TEST_F(BroadcastTest, FolderNotTheUsersOwnIsRefused) {
    CBroadcastReceiver inside;
    ASSERT_EQ(inside.Open(), QXR_OK);
    TempFolder elsewhere;
    const fs::path link = elsewhere.Path() / "link";
    fs::create_symlink(m_root.Path(), link);
    struct Case {
        const char* what;
        fs::path root;
        bool needsRoot;
    };
    for (const Case& test : {Case{"a link to the folder", link, false},
                             Case{"another user's folder", m_root.Path(), true}}) {
        if (test.needsRoot) {
            // The other-user case needs root for the chown and is skipped otherwise.
            if (::geteuid() != 0) continue;
            ASSERT_EQ(::chown(m_root.Path().c_str(), kOtherUser, kOtherUser), 0);
        }
        ::setenv("QXK_BROADCAST_ROOT", test.root.c_str(), 1);
        // Each root is refused with QXR_ACCESS_DENIED, and a post into it does not reach the
        // receiver opened in the real folder, so Post does not go through the link either.
        CBroadcastReceiver receiver;
        EXPECT_EQ(receiver.Open(), QXR_ACCESS_DENIED) << test.what;
        CBroadcastChannel::Post(QXMSGTOOL_NOTIFY_MESSAGE, 1, 0);
        EXPECT_EQ(Drain(&inside), Lines{}) << test.what;
    }
    // Gives the folder back to this user, whichever cases ran.
    ASSERT_EQ(::chown(m_root.Path().c_str(), ::geteuid(), ::getegid()), 0);
}

TEST_F(BroadcastTest, LooseFolderIsMadePrivate) {
    // Open tightens a 0755 folder to owner-only access, 0700.
    ASSERT_EQ(::chmod(m_root.Path().c_str(), 0755), 0);
    CBroadcastReceiver receiver;
    ASSERT_EQ(receiver.Open(), QXR_OK);
    EXPECT_EQ(fs::status(m_root.Path()).permissions(), fs::perms::owner_all);
}

TEST(BroadcastFolderTest, DefaultFolderIsInTheUsersRuntimeFolder) {
    TempFolder runtime;
    // The old value is copied, since setenv may invalidate the pointer getenv returned.
    const char* savedRuntime = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = savedRuntime ? savedRuntime : "";
    ::unsetenv("QXK_BROADCAST_ROOT");
    ::setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);

    std::string folder;
    // Without creation the folder is only looked up and is missing; with it both levels are made,
    // owner-only.
    EXPECT_EQ(BroadcastFolder(false, &folder), QXR_FILE_NOT_EXIST);
    ASSERT_EQ(BroadcastFolder(true, &folder), QXR_OK);
    EXPECT_EQ(folder, (runtime.Path() / "qxk40652" / "broadcast").string());
    for (const fs::path& made : {runtime.Path() / "qxk40652", fs::path(folder)})
        EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all) << made;

    if (savedRuntime)
        ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

namespace {

// name labels the instance and is what PrintTo shows; place and minLength are handed to
// ScopedBroadcastRoot.
struct PlaceCase {
    const char* name;
    ChannelPlace place;
    std::size_t minLength;
};

// Lets googletest print a parameter by its name in failure messages instead of its raw bytes.
void PrintTo(const PlaceCase& c, std::ostream* out) { *out << c.name; }

class BroadcastPlaceTest : public testing::TestWithParam<PlaceCase> {};

}  // namespace

// However long the path of the channel's folder, receivers hear every post and the copy-data
// sent to their names, a live receiver keeps its name from another one, and the name of one
// that is gone is taken over and given up again.
TEST_P(BroadcastPlaceTest, ReceiversHearWhereverTheFolderLies) {
    // The longest receiver name gives the longest socket path each place can produce, which
    // matters because AF_UNIX addresses hold a path of fixed size.
    const ScopedBroadcastRoot root(GetParam().place, GetParam().minLength);
    const std::string longestName(CBroadcastChannel::kMaxReceiverNameLength, 'm');
    BroadcastCaptureProcess anonymous;
    BroadcastCaptureProcess named(longestName);
    ASSERT_TRUE(anonymous.Ready());
    ASSERT_TRUE(named.Ready());

    CBroadcastChannel::Post(QXMSGTOOL_NOTIFY_MESSAGE, MSGTOOL_APPS_CHANGED, 0);
    EXPECT_EQ(CBroadcastChannel::SendCopyData(longestName, 2, "x", 1), QXR_OK);
    EXPECT_EQ(anonymous.Take(1), Lines{Line(QXMSGTOOL_NOTIFY_MESSAGE, 4, 0)});
    // The named receiver hears the post and then its copy-data; MSGTOOL_APPS_CHANGED appears as 4.
    EXPECT_EQ(named.Take(2), (Lines{Line(QXMSGTOOL_NOTIFY_MESSAGE, 4, 0), "copydata 2 78"}));

    CBroadcastReceiver second;
    EXPECT_EQ(second.OpenNamed(longestName), QXR_FILE_EXISTS);
    named.Kill();
    ASSERT_EQ(second.OpenNamed(longestName), QXR_OK);
    EXPECT_EQ(CBroadcastChannel::SendCopyData(longestName, 5, "x", 1), QXR_OK);
    EXPECT_EQ(Drain(&second), Lines{"copydata 5 78"});
    std::string folder;
    // Looked up without creating, to find where the named receiver's file was.
    ASSERT_EQ(BroadcastFolder(false, &folder), QXR_OK);
    second.Close();
    EXPECT_FALSE(fs::exists(fs::path(folder) / ("n." + longestName)));
}

INSTANTIATE_TEST_SUITE_P(
    Places, BroadcastPlaceTest,
    testing::Values(PlaceCase{"Root", ChannelPlace::Root, 0},
                    PlaceCase{"LongRoot", ChannelPlace::Root, 200},
                    PlaceCase{"LongRuntimeFolder", ChannelPlace::RuntimeFolder, 60}),
    [](const testing::TestParamInfo<PlaceCase>& info) { return info.param.name; });
