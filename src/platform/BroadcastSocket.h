// The Unix datagram sockets of the channel and their files.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A non-blocking, close-on-exec datagram socket; -1 on failure.
int OpenChannelSocket();

// The longest file name a socket address reaches in any folder.
inline constexpr std::size_t kMaxSocketFileNameLength =
    sizeof(sockaddr_un::sun_path) - sizeof "/proc/self/fd/2147483647/";

// The address of the socket file at path, wherever its folder lies: a path too long for an
// address is reached through the folder, opened, as "/proc/self/fd/<n>/<file name>", and the
// folder is kept open while the address lives.
class CSocketAddress {
public:
    CSocketAddress() = default;
    ~CSocketAddress();
    CSocketAddress(const CSocketAddress&) = delete;
    CSocketAddress& operator=(const CSocketAddress&) = delete;

    // False when the file name is longer than kMaxSocketFileNameLength or the folder of a
    // long path cannot be opened.
    bool Set(const std::string& path);

    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&m_address); }
    socklen_t Length() const { return m_length; }

private:
    void _Clear();

    sockaddr_un m_address{};
    socklen_t m_length = 0;
    int m_folder = -1;
};

// True when path is a socket file (links are not followed); its identity goes to device and
// inode.
bool SocketFileIdentity(const std::string& path, dev_t* device, ino_t* inode);

// Sends the datagram to the socket at path without waiting, vouching for the effective user.
// Answers 0 or the errno (EAGAIN: the receiver is full; ECONNREFUSED: nobody receives).
int SendChannelDatagram(int fd, const std::string& path, const std::vector<std::uint8_t>& datagram);

// Removes the socket file at path when it is still the one that refused, so a receiver that
// has taken the name meanwhile keeps it.
void RemoveStaleSocketFile(const std::string& path, dev_t device, ino_t inode);
