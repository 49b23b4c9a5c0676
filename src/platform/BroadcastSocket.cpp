/*
 * Wraps the channel's Unix datagram sockets: opening one, forming an address for a path of any
 * length, and sending a datagram with explicit credentials. Also identifies socket files by device
 * and inode, so that only a known file is removed.
 */
#include "platform/BroadcastSocket.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

int OpenChannelSocket() { return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

CSocketAddress::~CSocketAddress() { _Clear(); }

bool CSocketAddress::Set(const std::string& path) {
    _Clear();
    const std::size_t slash = path.rfind('/');
    const std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
    // The file name must fit beside the longest /proc prefix. With Linux's 108-byte sun_path, the
    // limit is 108 - 26 = 82 characters.
    if (fileName.empty() || fileName.size() > kMaxSocketFileNameLength) return false;
    std::string name = path;
    // A path that leaves no room for the terminating NUL is reached through its opened folder. The
    // descriptor stays in m_folder, so the /proc name remains valid for as long as the address
    // lives.
    if (path.size() >= sizeof m_address.sun_path) {
        m_folder = ::open(path.substr(0, slash + 1).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (m_folder < 0) return false;
        name = "/proc/self/fd/" + std::to_string(m_folder) + "/" + fileName;
    }
    m_address.sun_family = AF_UNIX;
    std::memcpy(m_address.sun_path, name.c_str(), name.size() + 1);
    // The length counts the terminating NUL as well as the name.
    m_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    return true;
}

void CSocketAddress::_Clear() {
    // Closes the folder of an earlier long path, so that calling Set again on the same address
    // does not leave it open.
    if (m_folder >= 0) ::close(m_folder);
    m_folder = -1;
    m_address = sockaddr_un{};
    m_length = 0;
}

bool SocketFileIdentity(const std::string& path, dev_t* device, ino_t* inode) {
    struct stat status {};
    // lstat does not follow links, so a link under the socket's name is not taken for a socket.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
    *device = status.st_dev;
    *inode = status.st_ino;
    return true;
}

int SendChannelDatagram(int fd, const std::string& path,
                        const std::vector<std::uint8_t>& datagram) {
    CSocketAddress address;
    // Any failure to form the address, including a folder that cannot be opened, is reported as
    // ENAMETOOLONG.
    if (!address.Set(path)) return ENAMETOOLONG;

    iovec payload{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(address.Get());
    message.msg_namelen = address.Length();
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // Without this the kernel would vouch for the real user; the folder is the effective one's.
    cmsghdr* credentials = CMSG_FIRSTHDR(&message);
    credentials->cmsg_level = SOL_SOCKET;
    credentials->cmsg_type = SCM_CREDENTIALS;
    credentials->cmsg_len = CMSG_LEN(sizeof(ucred));
    const ucred sender{::getpid(), ::geteuid(), ::getegid()};
    std::memcpy(CMSG_DATA(credentials), &sender, sizeof sender);

    // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE. Only EINTR is retried, so a
    // full receiver answers EAGAIN at once.
    while (::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

void RemoveStaleSocketFile(const std::string& path, dev_t device, ino_t inode) {
    dev_t currentDevice = 0;
    ino_t currentInode = 0;
    // Unlinks only when the file at path is still the socket file whose identity was taken
    // earlier.
    if (SocketFileIdentity(path, &currentDevice, &currentInode) && currentDevice == device &&
        currentInode == inode)
        ::unlink(path.c_str());
}
