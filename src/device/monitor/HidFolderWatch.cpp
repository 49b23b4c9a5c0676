#include <sys/inotify.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <mutex>

#include "device/monitor/DeviceEventSource.h"

namespace {

constexpr char kHidNodePrefix[] = "hidraw";

// Closing an inotify instance waits until the kernel has retired its marks, for
// milliseconds, and a monitor stops on the caller's time. A stopped watch therefore parks
// its instance, without its watch, for the next one; what is parked is closed when the
// library is unloaded or the process ends. Plain data, so that it outlives every static
// that may stop a watch.
constexpr std::size_t kParkedMax = 4;
constinit std::mutex g_parkedLock;
constinit int g_parked[kParkedMax] = {};
constinit std::size_t g_nParked = 0;

void Drain(int fd) {
    alignas(inotify_event) char buffer[4096];
    while (::read(fd, buffer, sizeof(buffer)) > 0) {
    }
}

int TakeInstance() {
    {
        std::lock_guard lock(g_parkedLock);
        if (g_nParked > 0) {
            const int fd = g_parked[--g_nParked];
            Drain(fd);
            return fd;
        }
    }
    return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

void ParkInstance(int fd, int wd) {
    ::inotify_rm_watch(fd, wd);
    {
        std::lock_guard lock(g_parkedLock);
        if (g_nParked < kParkedMax) {
            g_parked[g_nParked++] = fd;
            return;
        }
    }
    ::close(fd);
}

__attribute__((destructor)) void CloseParkedInstances() {
    std::lock_guard lock(g_parkedLock);
    while (g_nParked > 0) ::close(g_parked[--g_nParked]);
}

class CHidFolderWatch final : public IDeviceEventSource {
public:
    CHidFolderWatch(int fd, int wd) : m_fd(fd), m_wd(wd) {}
    ~CHidFolderWatch() override { ParkInstance(m_fd, m_wd); }
    CHidFolderWatch(const CHidFolderWatch&) = delete;
    CHidFolderWatch& operator=(const CHidFolderWatch&) = delete;

    int Fd() const override { return m_fd; }

    void Collect(std::vector<std::uint32_t>* notices) override {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t length = ::read(m_fd, buffer, sizeof(buffer));
            if (length <= 0) return;
            for (std::size_t at = 0; at + sizeof(inotify_event) <= std::size_t(length);) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                const std::size_t size = sizeof(inotify_event) + event->len;
                if (at + size > std::size_t(length)) break;
                // A parked instance may still deliver what its former watch saw.
                if (event->wd == m_wd || (event->mask & IN_Q_OVERFLOW)) _Note(*event, notices);
                at += size;
            }
        }
    }

private:
    static void _Note(const inotify_event& event, std::vector<std::uint32_t>* notices) {
        if (event.mask & IN_Q_OVERFLOW) {
            // Events were lost: anything may have come or gone.
            notices->push_back(DBT_DEVICEARRIVAL);
            notices->push_back(DBT_DEVICEREMOVECOMPLETE);
            return;
        }
        if (event.len == 0 || std::strncmp(event.name, kHidNodePrefix, sizeof(kHidNodePrefix) - 1))
            return;
        // A node is made before its permissions are set: one that could not be opened at
        // its creation may be usable once they change.
        if (event.mask & (IN_CREATE | IN_MOVED_TO | IN_ATTRIB))
            notices->push_back(DBT_DEVICEARRIVAL);
        if (event.mask & (IN_DELETE | IN_MOVED_FROM)) notices->push_back(DBT_DEVICEREMOVECOMPLETE);
    }

    int m_fd;
    int m_wd;
};

}  // namespace

std::unique_ptr<IDeviceEventSource> WatchHidFolder(const std::string& folder) {
    const int fd = TakeInstance();
    if (fd < 0) return nullptr;
    const int wd = ::inotify_add_watch(
        fd, folder.c_str(), IN_CREATE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
    if (wd < 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<CHidFolderWatch>(fd, wd);
}
