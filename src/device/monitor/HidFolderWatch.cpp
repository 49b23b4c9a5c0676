#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <mutex>

#include "device/monitor/DeviceEventSource.h"
#include "device/monitor/HidFolderEvents.h"
#include "platform/ForkChild.h"
#include "platform/InProcessLock.h"

namespace {

// Closing an inotify instance waits until the kernel has retired its marks, for
// milliseconds, and a monitor stops on the caller's time. A stopped watch therefore parks
// its instance, without its watch, for the next one; what is parked is closed by the device
// layer's detach, after the library's monitors have stopped. Plain data, so that it outlives
// every static that may stop a watch. The count moves after the slot is written and before it
// is read, so a child forked meanwhile counts only instances it shares.
constexpr std::size_t kParkedMax = 4;
CInProcessMutex g_parkedLock;
constinit int g_parked[kParkedMax] = {};
constinit std::atomic<std::size_t> g_nParked{0};

void Drain(int fd) {
    alignas(inotify_event) char buffer[4096];
    while (::read(fd, buffer, sizeof(buffer)) > 0) {
    }
}

int TakeInstance() {
    {
        std::lock_guard lock(g_parkedLock);
        if (g_nParked > 0) {
            const std::size_t last = g_nParked.load() - 1;
            g_nParked.store(last);
            const int fd = g_parked[last];
            Drain(fd);
            return fd;
        }
    }
    return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

void CloseParked() {
    for (std::size_t count = g_nParked.load(); count > 0; g_nParked.store(--count))
        ::close(g_parked[count - 1]);
}

// A forked child shares its parent's parked instances: a watch of the child's on one of
// them would take the parent's notices. The child lets go of its descriptors of them.
const CForkChildReset g_closeParkedInChild([](void*) { CloseParked(); });

void ParkInstance(int fd, int wd) {
    ::inotify_rm_watch(fd, wd);
    {
        std::lock_guard lock(g_parkedLock);
        const std::size_t count = g_nParked.load();
        if (count < kParkedMax) {
            g_parked[count] = fd;
            g_nParked.store(count + 1);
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
    CloseParked();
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
