// The Unix datagram sockets of the channel and their files.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstdint>
#include <string>
#include <vector>

// A non-blocking, close-on-exec datagram socket; -1 on failure.
int OpenChannelSocket();

// False when path does not fit a socket address.
bool MakeSocketAddress(const std::string& path, sockaddr_un* address, socklen_t* length);

// True when path is a socket file (links are not followed); its identity goes to device and
// inode.
bool SocketFileIdentity(const std::string& path, dev_t* device, ino_t* inode);

// Sends the datagram to the socket at path without waiting, vouching for the effective user.
// Answers 0 or the errno (EAGAIN: the receiver is full; ECONNREFUSED: nobody receives).
int SendChannelDatagram(int fd, const std::string& path, const std::vector<std::uint8_t>& datagram);

// Removes the socket file at path when it is still the one that refused, so a receiver that
// has taken the name meanwhile keeps it.
void RemoveStaleSocketFile(const std::string& path, dev_t device, ino_t inode);
