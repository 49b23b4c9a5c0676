#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>

#include "device/monitor/DeviceEventSource.h"

namespace {

constexpr char kHidNodePrefix[] = "hidraw";

class CHidFolderWatch final : public IDeviceEventSource {
public:
    explicit CHidFolderWatch(int fd) : m_fd(fd) {}
    ~CHidFolderWatch() override { ::close(m_fd); }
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
                _Note(*event, notices);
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
        if (event.mask & (IN_CREATE | IN_MOVED_TO)) notices->push_back(DBT_DEVICEARRIVAL);
        if (event.mask & (IN_DELETE | IN_MOVED_FROM)) notices->push_back(DBT_DEVICEREMOVECOMPLETE);
    }

    int m_fd;
};

}  // namespace

std::unique_ptr<IDeviceEventSource> WatchHidFolder(const std::string& folder) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    if (::inotify_add_watch(fd, folder.c_str(),
                            IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) < 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<CHidFolderWatch>(fd);
}
