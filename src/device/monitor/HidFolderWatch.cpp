#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstddef>
#include <mutex>

#include "device/monitor/DeviceEventSource.h"
#include "device/monitor/HidFolderEvents.h"

namespace {

// Closing an inotify instance waits until the kernel has retired its marks, for
// milliseconds, and a monitor stops on the caller's time. A stopped watch therefore parks
// its instance, without its watch, for the next one; what is parked is closed by the device
// layer's detach, after the library's monitors have stopped. Plain data, so that it outlives
// every static that may stop a watch.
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

// A forked child shares its parent's parked instances: a watch of the child's on one of
// them would take the parent's notices. The child lets go of its descriptors of them.
void CloseParkedInChild() {
    while (g_nParked > 0) ::close(g_parked[--g_nParked]);
    g_parkedLock.unlock();
}

void ParkInstance(int fd, int wd) {
    ::inotify_rm_watch(fd, wd);
    static const int s_forgetInChild = ::pthread_atfork(
        [] { g_parkedLock.lock(); }, [] { g_parkedLock.unlock(); }, CloseParkedInChild);
    static_cast<void>(s_forgetInChild);
    {
        std::lock_guard lock(g_parkedLock);
        if (g_nParked < kParkedMax) {
            g_parked[g_nParked++] = fd;
            return;
        }
    }
    ::close(fd);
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
            NoteHidFolderEvents(buffer, static_cast<std::size_t>(length), m_wd, notices);
        }
    }

private:
    int m_fd;
    int m_wd;
};

}  // namespace

void CloseParkedHidFolderWatches() {
    std::lock_guard lock(g_parkedLock);
    while (g_nParked > 0) ::close(g_parked[--g_nParked]);
}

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
