/*
 * Binds a receiver socket in the channel folder, under a random or a chosen name, and reads the
 * datagrams sent to it. Only well-formed datagrams from the same effective user are kept. Open and
 * OpenNamed go through _Bind, which repeats __BindOnce. Dispatch drains the socket through
 * _ReceiveOne until nothing is waiting. The bound file's device and inode are kept so that Close
 * removes only the file this receiver made.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Broadcast.h"
#include "platform/BroadcastDatagram.h"
#include "platform/BroadcastFolder.h"
#include "platform/BroadcastSocket.h"
#include "platform/Log.h"

namespace {

constexpr int kBindAttempts = 4;

// True when a receiver is still bound to the socket file at path.
bool Alive(const std::string& path) {
    CSocketAddress address;
    const int probe = OpenChannelSocket();
    // When no probe socket can be made or the path gives no address, the file is taken as alive,
    // so it is never removed on doubt.
    if (probe < 0 || !address.Set(path)) {
        if (probe >= 0) ::close(probe);
        return true;
    }
    // Only ECONNREFUSED shows that nobody is bound. Any other failure, or a successful connect,
    // still means alive.
    const bool refused =
        ::connect(probe, address.Get(), address.Length()) != 0 && errno == ECONNREFUSED;
    ::close(probe);
    return !refused;
}

// The credentials the kernel vouches for; false when the datagram came without them.
bool SenderOf(msghdr* header, ucred* sender) {
    for (cmsghdr* item = CMSG_FIRSTHDR(header); item; item = CMSG_NXTHDR(header, item)) {
        // Only a control message of exactly one ucred is taken. Anything else leaves the datagram
        // without a sender.
        if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_CREDENTIALS &&
            item->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            std::memcpy(sender, CMSG_DATA(item), sizeof *sender);
            return true;
        }
    }
    return false;
}

}  // namespace

CBroadcastReceiver::~CBroadcastReceiver() { Close(); }

QXR CBroadcastReceiver::Open() {
    QXR status = QXR_FILE_EXISTS;
    // Each attempt draws a new random name. The loop ends on success, on any error other than a
    // name already taken, or after four names.
    for (int attempt = 0; attempt < kBindAttempts && status == QXR_FILE_EXISTS; ++attempt)
        status = _Bind(AnonymousReceiverFileName(), false);
    return status;
}

QXR CBroadcastReceiver::OpenNamed(const std::string& name) {
    std::string fileName;
    if (QXR status = NamedReceiverFileName(name, &fileName); status != QXR_OK) return status;
    // A named receiver may remove a stale file left under its name, because takeOverStale is set
    // here. Anonymous receivers never touch an existing file.
    return _Bind(fileName, true);
}

void CBroadcastReceiver::Close() {
    if (m_fd < 0) return;
    RemoveStaleSocketFile(m_path, m_device, m_inode);
    ::close(m_fd);
    m_fd = -1;
    m_path.clear();
    m_buffer.clear();
}

QXR CBroadcastReceiver::_Bind(const std::string& fileName, bool takeOverStale) {
    // Releases any socket held before, so opening again replaces the earlier binding.
    Close();
    std::string folder;
    if (QXR status = BroadcastFolder(true, &folder); status != QXR_OK) return status;
    const std::string path = folder + "/" + fileName;
    m_fd = OpenChannelSocket();
    if (m_fd < 0) return QXR_FAILED;
    QXR status = QXR_FAILED;
    // Before the socket has a name, so that no datagram arrives without credentials.
    const int on = 1;
    if (::setsockopt(m_fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0) {
        bool retry = true;
        // The bind is repeated only after a stale file was removed, and at most kBindAttempts
        // times, since another receiver may take the name in between.
        for (int attempt = 0; attempt < kBindAttempts && retry; ++attempt)
            status = __BindOnce(path, takeOverStale, &retry);
    }
    if (status != QXR_OK) {
        ::close(m_fd);
        m_fd = -1;
        return status;
    }
    m_path = path;
    // Sized to the largest well-formed datagram, so anything longer arrives truncated and is
    // dropped by _ReceiveOne.
    m_buffer.resize(kMaxDatagramSize);
    return QXR_OK;
}

// *retry is set when a stale socket file held the name and was removed.
QXR CBroadcastReceiver::__BindOnce(const std::string& path, bool takeOverStale, bool* retry) {
    *retry = false;
    CSocketAddress address;
    if (!address.Set(path)) return QXR_INVALID_PARAM;
    if (::bind(m_fd, address.Get(), address.Length()) == 0)
        return SocketFileIdentity(path, &m_device, &m_inode) ? QXR_OK : QXR_FAILED;
    if (errno == EACCES) return QXR_ACCESS_DENIED;
    if (errno != EADDRINUSE) return QXR_FAILED;
    dev_t device = 0;
    ino_t inode = 0;
    // Even after a stale file is removed, this attempt answers QXR_FILE_EXISTS. _Bind tries again
    // because retry is set.
    if (takeOverStale && SocketFileIdentity(path, &device, &inode) && !Alive(path)) {
        RemoveStaleSocketFile(path, device, inode);
        *retry = true;
    }
    return QXR_FILE_EXISTS;
}

void CBroadcastReceiver::Dispatch(const Handler& handler) {
    ChannelMessage message;
    for (;;) {
        // The same message object is filled for each datagram in turn. The loop ends only when the
        // socket is closed or nothing more can be read.
        switch (_ReceiveOne(&message)) {
            case Received::Message:
                handler(message);
                break;
            case Received::Dropped:
                break;
            case Received::Nothing:
                return;
        }
    }
}

CBroadcastReceiver::Received CBroadcastReceiver::_ReceiveOne(ChannelMessage* message) {
    if (m_fd < 0) return Received::Nothing;
    iovec payload{m_buffer.data(), m_buffer.size()};
    // Room for the credentials only: descriptors passed along are then never installed.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr header{};
    header.msg_iov = &payload;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t size = 0;
    // The call does not wait, so EAGAIN, like any error other than EINTR, ends the read with
    // nothing.
    while ((size = ::recvmsg(m_fd, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC)) < 0) {
        if (errno != EINTR) return Received::Nothing;
    }
    ucred sender{};
    // A datagram without credentials, or from another effective user, is dropped. When no
    // credentials came, sender stays zero in the log.
    if (!SenderOf(&header, &sender) || sender.uid != ::geteuid()) {
        QXLOG_WRN("Broadcast from another user dropped. uid:%d pid:%d",
                  static_cast<int>(sender.uid), static_cast<int>(sender.pid));
        return Received::Dropped;
    }
    // MSG_TRUNC marks a datagram longer than the buffer, and MSG_CTRUNC control data that did not
    // fit. Both are dropped like bytes that do not decode.
    if ((header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
        DecodeChannelDatagram(m_buffer.data(), static_cast<std::size_t>(size), message) != QXR_OK) {
        QXLOG_WRN("Malformed broadcast dropped. length:%zd pid:%d", size,
                  static_cast<int>(sender.pid));
        return Received::Dropped;
    }
    // The pid comes from the kernel's credentials, since the datagram itself carries none.
    message->senderPid = sender.pid;
    return Received::Message;
}
