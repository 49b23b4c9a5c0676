#include "virtualkey/doors/VpcdClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "virtualkey/doors/VpcdMessages.h"

namespace {

constexpr int kRetryMs = 100;
constexpr std::size_t kLengthBytes = 2;

enum class LinkEnd { Lost, Stopped };

// A signal that ends the program, read from a descriptor instead of interrupting a call.
int WatchStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
    if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return -1;
    return ::signalfd(-1, &signals, SFD_CLOEXEC);
}

// True when a stop signal arrived within timeoutMs (-1: wait for ever) or while fd
// became readable; *bReadable tells the latter.
bool WaitFor(int stopSignals, int fd, int timeoutMs, bool* bReadable) {
    pollfd watched[2] = {{stopSignals, POLLIN, 0}, {fd, POLLIN, 0}};
    const int ready = ::poll(watched, fd >= 0 ? 2 : 1, timeoutMs);
    *bReadable = ready > 0 && watched[1].revents != 0;
    return ready > 0 && watched[0].revents != 0;
}

// The connected socket, or -1 when a stop signal came first.
int ConnectToReader(std::uint16_t port, int stopSignals) {
    sockaddr_in reader{};
    reader.sin_family = AF_INET;
    reader.sin_port = htons(port);
    reader.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (;;) {
        const int link = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (link >= 0 &&
            ::connect(link, reinterpret_cast<const sockaddr*>(&reader), sizeof reader) == 0) {
            const int on = 1;
            ::setsockopt(link, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return link;
        }
        if (link >= 0) ::close(link);
        bool bReadable = false;
        if (WaitFor(stopSignals, -1, kRetryMs, &bReadable)) return -1;
    }
}

// Reads exactly length bytes. The driver sends a message's length and bytes in two
// writes: without a quick acknowledgement of each read, the second waits for the delayed
// one (40 ms a message).
bool ReadExactly(int link, std::uint8_t* bytes, std::size_t length) {
    const int on = 1;
    while (length) {
        const ssize_t got = ::recv(link, bytes, length, 0);
        if (got <= 0) return false;
        ::setsockopt(link, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        bytes += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

// The length and the answer in one write.
bool SendMessage(int link, const std::vector<std::uint8_t>& answer) {
    if (answer.size() > 0xFFFF) return false;
    std::vector<std::uint8_t> message = {static_cast<std::uint8_t>(answer.size() >> 8),
                                         static_cast<std::uint8_t>(answer.size())};
    message.insert(message.end(), answer.begin(), answer.end());
    std::size_t sent = 0;
    while (sent < message.size()) {
        const ssize_t written =
            ::send(link, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (written <= 0) return false;
        sent += static_cast<std::size_t>(written);
    }
    return true;
}

LinkEnd ServeLink(CVirtualCard& card, int link, int stopSignals) {
    std::vector<std::uint8_t> message;
    for (;;) {
        bool bReadable = false;
        if (WaitFor(stopSignals, link, -1, &bReadable)) return LinkEnd::Stopped;
        if (!bReadable) continue;
        std::uint8_t header[kLengthBytes];
        if (!ReadExactly(link, header, sizeof header)) return LinkEnd::Lost;
        message.resize(std::size_t{header[0]} << 8 | header[1]);
        if (!ReadExactly(link, message.data(), message.size())) return LinkEnd::Lost;
        const auto answer = AnswerVpcdMessage(card, message);
        if (answer && !SendMessage(link, *answer)) return LinkEnd::Lost;
    }
}

}  // namespace

int ServeVpcd(CVirtualCard& card, std::uint16_t port) {
    const int stopSignals = WatchStopSignals();
    if (stopSignals < 0) {
        std::perror("virtualkey: cannot watch the stop signals");
        return 1;
    }
    for (;;) {
        const int link = ConnectToReader(port, stopSignals);
        if (link < 0) break;
        std::printf("serving vpcd 127.0.0.1:%u\n", unsigned{port});
        std::fflush(stdout);
        const LinkEnd end = ServeLink(card, link, stopSignals);
        ::close(link);
        card.Reset();  // out of the reader
        if (end == LinkEnd::Stopped) break;
    }
    ::close(stopSignals);
    return 0;
}
