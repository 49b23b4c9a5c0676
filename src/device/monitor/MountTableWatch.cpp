#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "device/monitor/DeviceEventSource.h"
#include "device/transports/MountTable.h"

namespace {

constexpr char kMountTable[] = "/proc/self/mounts";

// The kernel marks the table with POLLPRI and POLLERR after each change; the lines then
// read tell what changed. A mount is its device and mount point, so a remount with other
// options is no change.
class CMountTableWatch final : public IDeviceEventSource {
public:
    explicit CMountTableWatch(int fd) : m_fd(fd) { m_mounts = _ReadMounts(); }
    ~CMountTableWatch() override { ::close(m_fd); }
    CMountTableWatch(const CMountTableWatch&) = delete;
    CMountTableWatch& operator=(const CMountTableWatch&) = delete;

    int Fd() const override { return m_fd; }
    short Events() const override { return POLLPRI; }

    void Collect(std::vector<std::uint32_t>* notices) override {
        std::vector<MountEntry> mounts = _ReadMounts();
        if (_AnyMissingFrom(mounts, m_mounts)) notices->push_back(DBT_DEVICEARRIVAL);
        if (_AnyMissingFrom(m_mounts, mounts)) notices->push_back(DBT_DEVICEREMOVECOMPLETE);
        m_mounts = std::move(mounts);
    }

private:
    // Sorted.
    std::vector<MountEntry> _ReadMounts() const {
        std::string table;
        char buffer[4096];
        ssize_t length = 0;
        if (::lseek(m_fd, 0, SEEK_SET) == 0) {
            while ((length = ::read(m_fd, buffer, sizeof(buffer))) > 0)
                table.append(buffer, length);
        }
        std::vector<MountEntry> mounts = ParseMountTable(table);
        std::sort(mounts.begin(), mounts.end());
        return mounts;
    }

    // Whether some mount of these is not in those.
    static bool _AnyMissingFrom(const std::vector<MountEntry>& these,
                                const std::vector<MountEntry>& those) {
        std::vector<MountEntry> missing;
        std::set_difference(these.begin(), these.end(), those.begin(), those.end(),
                            std::back_inserter(missing));
        return !missing.empty();
    }

    int m_fd;
    std::vector<MountEntry> m_mounts;
};

}  // namespace

std::unique_ptr<IDeviceEventSource> WatchMountTable() {
    const int fd = ::open(kMountTable, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<CMountTableWatch>(fd);
}
