// The smart-card watch against a PC/SC service of this test's own: pcscd with a virtual
// reader (vpcd) in the private namespace, and a card that is put in by connecting to the
// reader's port and taken out by closing the connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "device/monitor/DeviceEventSource.h"
#include "support/PrivateNamespace.h"
#include "support/TempFolder.h"

namespace {

constexpr char kReaderName[] = "Watch Test Reader";
constexpr char kVpcdDriver[] = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
constexpr char kServiceFolder[] = "/run/pcscd";
constexpr auto kPatience = std::chrono::seconds(30);

// pcscd in the foreground on a private /run/pcscd, with one vpcd reader on a free port.
class CPrivatePcscd {
public:
    ~CPrivatePcscd() { Stop(); }

    bool Start(const std::filesystem::path& folder, std::string* fault) {
        m_port = _FreePort();
        const std::filesystem::path config = folder / "reader.conf.d";
        std::filesystem::create_directories(config);
        std::ofstream(config / "vpcd") << "FRIENDLYNAME \"" << kReaderName << "\"\n"
                                       << "DEVICENAME /dev/null:" << m_port << "\n"
                                       << "LIBPATH " << kVpcdDriver << "\n";
        std::filesystem::create_directories(kServiceFolder);
        if (::mount("tmpfs", kServiceFolder, "tmpfs", 0, nullptr) != 0) {
            *fault = "cannot mount a private " + std::string(kServiceFolder);
            return false;
        }
        m_bMounted = true;
        const std::string configPath = config.string();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::execl("/usr/sbin/pcscd", "pcscd", "-f", "-c", configPath.c_str(), nullptr);
            ::_exit(127);
        }
        if (m_pid < 0 || !_WaitForReader()) {
            *fault = "pcscd did not offer the reader";
            return false;
        }
        return true;
    }

    void Stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        if (m_bMounted) ::umount2(kServiceFolder, MNT_DETACH);
        m_bMounted = false;
    }

    int Port() const { return m_port; }

private:
    static int _FreePort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);
        return ntohs(address.sin_port);
    }

    static bool _WaitForReader() {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            SCARDCONTEXT context = 0;
            if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) ==
                SCARD_S_SUCCESS) {
                char names[1024];
                DWORD size = sizeof(names);
                const bool listed =
                    SCardListReaders(context, nullptr, names, &size) == SCARD_S_SUCCESS &&
                    std::string(names).starts_with(kReaderName);
                SCardReleaseContext(context);
                if (listed) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    int m_port = 0;
    pid_t m_pid = -1;
    bool m_bMounted = false;
};

// A card in the vpcd reader: it answers the reader's ATR requests for as long as it is
// connected.
class CVirtualReaderCard {
public:
    ~CVirtualReaderCard() { Remove(); }

    bool Insert(int port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            return false;
        m_bRunning = true;
        m_thread = std::thread([this] { _Serve(); });
        return true;
    }

    void Remove() {
        m_bRunning = false;
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    void _Serve() {
        static const std::vector<std::uint8_t> kAtr = {0x3B, 0x80, 0x80, 0x01, 0x01};
        while (m_bRunning) {
            pollfd readable{m_fd, POLLIN, 0};
            if (::poll(&readable, 1, 20) != 1) continue;
            std::uint8_t header[2];
            if (::recv(m_fd, header, 2, MSG_WAITALL) != 2) return;
            std::vector<std::uint8_t> message(header[0] << 8 | header[1]);
            if (!message.empty() && ::recv(m_fd, message.data(), message.size(), MSG_WAITALL) !=
                                        static_cast<ssize_t>(message.size())) {
                return;
            }
            std::vector<std::uint8_t> answer;
            if (message.size() == 1 && message[0] == 0x04) {
                answer = kAtr;
            } else if (message.size() > 1) {
                answer = {0x6D, 0x00};
            } else {
                continue;  // power on, off or reset: no answer
            }
            std::vector<std::uint8_t> reply = {static_cast<std::uint8_t>(answer.size() >> 8),
                                               static_cast<std::uint8_t>(answer.size())};
            reply.insert(reply.end(), answer.begin(), answer.end());
            ::send(m_fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    }

    int m_fd = -1;
    std::atomic<bool> m_bRunning{false};
    std::thread m_thread;
};

// Collects the watch's notices until one of the kind comes.
bool WaitForNotice(IDeviceEventSource* watch, std::uint32_t wanted,
                   std::vector<std::uint32_t>* seen) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{watch->Fd(), watch->Events(), 0};
        if (::poll(&ready, 1, 100) != 1) continue;
        const std::size_t before = seen->size();
        watch->Collect(seen);
        for (std::size_t i = before; i < seen->size(); ++i)
            if ((*seen)[i] == wanted) return true;
    }
    return false;
}

TEST(SmartCardReaderWatch, CardPutInAndTakenOutAreAnArrivalAndARemoval) {
    if (const char* reason = PrivateNamespaceUnavailable()) GTEST_SKIP() << reason;
    TempFolder folder;
    CPrivatePcscd service;
    std::string fault;
    ASSERT_TRUE(service.Start(folder.Path(), &fault)) << fault;

    std::unique_ptr<IDeviceEventSource> watch = WatchSmartCardReaders();
    ASSERT_NE(watch, nullptr);
    CVirtualReaderCard card;
    std::vector<std::uint32_t> seen;
    // The empty reader is where the watch starts from, once its thread has asked the service;
    // a card put in before that would be part of the start.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(card.Insert(service.Port()));
    ASSERT_TRUE(WaitForNotice(watch.get(), DBT_DEVICEARRIVAL, &seen));
    EXPECT_EQ(seen, std::vector<std::uint32_t>{DBT_DEVICEARRIVAL});
    card.Remove();
    ASSERT_TRUE(WaitForNotice(watch.get(), DBT_DEVICEREMOVECOMPLETE, &seen));
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE}));

    // The service going away ends no more than the watch's wait; dropping the watch then
    // stops its thread.
    service.Stop();
    watch.reset();
}

}  // namespace
