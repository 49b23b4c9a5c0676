#include "platform/BroadcastSocket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

int OpenChannelSocket() { return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

bool MakeSocketAddress(const std::string& path, sockaddr_un* address, socklen_t* length) {
    *address = sockaddr_un{};
    if (path.empty() || path.size() >= sizeof address->sun_path) return false;
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

bool SocketFileIdentity(const std::string& path, dev_t* device, ino_t* inode) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
    *device = status.st_dev;
    *inode = status.st_ino;
    return true;
}

int SendChannelDatagram(int fd, const std::string& path,
                        const std::vector<std::uint8_t>& datagram) {
    sockaddr_un address;
    socklen_t addressLength = 0;
    if (!MakeSocketAddress(path, &address, &addressLength)) return ENAMETOOLONG;

    iovec payload{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    msghdr message{};
    message.msg_name = &address;
    message.msg_namelen = addressLength;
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

    while (::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

void RemoveStaleSocketFile(const std::string& path, dev_t device, ino_t inode) {
    dev_t currentDevice = 0;
    ino_t currentInode = 0;
    if (SocketFileIdentity(path, &currentDevice, &currentInode) && currentDevice == device &&
        currentInode == inode)
        ::unlink(path.c_str());
}
