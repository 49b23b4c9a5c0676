#include <fcntl.h>
#include <scsi/scsi.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "device/transports/ScsiPort.h"

namespace {

// The sense area of the pass-through block.
constexpr unsigned char kSenseSize = 96;

int LastError() { return errno ? errno : EIO; }

}  // namespace

// Without O_NONBLOCK a CD-ROM node without a medium does not open.
int CSgIoPort::Open(const char* path) {
    Close();
    m_fd = ::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return m_fd >= 0 ? 0 : LastError();
}

void CSgIoPort::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

int CSgIoPort::Execute(const std::uint8_t* cdb, std::size_t cdbLength, ScsiDirection direction,
                       std::uint8_t* data, std::uint32_t length, std::uint32_t timeoutSeconds,
                       bool* bSense) {
    *bSense = false;
    unsigned char sense[kSenseSize] = {};
    sg_io_hdr_t command{};
    command.interface_id = 'S';
    command.dxfer_direction =
        direction == ScsiDirection::ToDevice ? SG_DXFER_TO_DEV : SG_DXFER_FROM_DEV;
    command.cmd_len = static_cast<unsigned char>(cdbLength);
    command.cmdp = const_cast<unsigned char*>(cdb);
    command.dxfer_len = length;
    command.dxferp = data;
    command.mx_sb_len = sizeof sense;
    command.sbp = sense;
    command.timeout = timeoutSeconds * 1000;
    errno = 0;
    if (::ioctl(m_fd, SG_IO, &command) < 0) return LastError();
    return SgIoOutcome(command, bSense);
}

int SgIoOutcome(const sg_io_hdr& command, bool* bSense) {
    *bSense = false;
    // The command did not reach the device, or the host adapter lost it.
    if (command.host_status != 0) return EIO;
    *bSense = command.sb_len_wr != 0 || command.masked_status != GOOD;
    return 0;
}
