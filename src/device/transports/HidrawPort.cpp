/*
 * Drives a Linux hidraw node through its ioctls. The port's own descriptor serves the lock, the
 * report descriptor and the feature reports, while ReadIdentity opens the path briefly on its own.
 * Every method returns 0 or an errno value, and LastError turns a zero errno into EIO so that a
 * failed call never reads as success.
 */
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "device/transports/HidPort.h"
#include "device/transports/PortLock.h"

namespace {

int LastError() { return errno ? errno : EIO; }

}  // namespace

// Only these errno values count as the device having gone away; EIO or EAGAIN, for instance, do
// not.
bool IsDeviceGoneError(int error) {
    return error == ENODEV || error == ENXIO || error == ENOTCONN || error == ECONNABORTED ||
           error == ESHUTDOWN;
}

int CHidrawPort::Open(const char* path) { return m_file.Open(path, O_RDWR); }

// A forked child talks to the node through an open of its own.
int CHidrawPort::Lock(std::uint32_t timeoutMs) {
    // The reopen comes before the lock, so the lock is set on the descriptor this process will
    // talk through; an error from the reopen skips the lock.
    if (const int error = m_file.OpenAgainInChild()) return error;
    return LockOpenFile(m_file.Fd(), timeoutMs);
}

void CHidrawPort::Unlock() { UnlockOpenFile(m_file.Fd()); }

void CHidrawPort::Close() { m_file.Close(); }

int CHidrawPort::ReadReportDescriptor(std::vector<std::uint8_t>* descriptor) {
    int size = 0;
    if (::ioctl(m_file.Fd(), HIDIOCGRDESCSIZE, &size) < 0) return LastError();
    // The size must be positive and fit the value array of hidraw_report_descriptor, whose room is
    // HID_MAX_DESCRIPTOR_SIZE; anything else is EPROTO.
    if (size <= 0 || size > HID_MAX_DESCRIPTOR_SIZE) return EPROTO;
    hidraw_report_descriptor answer{};
    answer.size = static_cast<std::uint32_t>(size);
    if (::ioctl(m_file.Fd(), HIDIOCGRDESC, &answer) < 0) return LastError();
    // A device may write back its own size field: never read past what either allows.
    const std::size_t length = std::min<std::size_t>(answer.size, static_cast<std::size_t>(size));
    descriptor->assign(answer.value, answer.value + length);
    return 0;
}

int CHidrawPort::SetFeature(const std::uint8_t* report, std::size_t length) {
    const int result = ::ioctl(m_file.Fd(), HIDIOCSFEATURE(length), report);
    if (result < 0) return LastError();
    // The ioctl returns the count of bytes sent, so a short count, say 5 of 9, is EIO.
    return static_cast<std::size_t>(result) == length ? 0 : EIO;
}

int CHidrawPort::GetFeature(std::uint8_t* report, std::size_t length, std::size_t* received) {
    *received = 0;
    const int result = ::ioctl(m_file.Fd(), HIDIOCGFEATURE(length), report);
    if (result < 0) return LastError();
    *received = std::min<std::size_t>(static_cast<std::size_t>(result), length);
    return 0;
}

int CHidrawPort::ReadIdentity(const char* path, HidIdentity* identity) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return LastError();
    hidraw_devinfo info{};
    char name[kHidNameSize] = {};
    int error = ::ioctl(fd, HIDIOCGRAWINFO, &info) < 0 ? LastError() : 0;
    // The name is cut to the buffer without a terminator when it is longer.
    if (!error && ::ioctl(fd, HIDIOCGRAWNAME(sizeof name - 1), name) < 0) error = LastError();
    ::close(fd);
    if (error) return error;
    // hidraw_devinfo holds the ids as signed 16-bit values; the cast gives their unsigned form, so
    // -1 becomes 0xFFFF.
    identity->vendorId = static_cast<std::uint16_t>(info.vendor);
    identity->productId = static_cast<std::uint16_t>(info.product);
    identity->name = name;
    return 0;
}
