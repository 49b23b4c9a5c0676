// The transport of keys that present themselves as USB mass-storage devices, a disk or a
// CD-ROM: each APDU is written as a command frame by one vendor SCSI command and the
// answer read as a 512-byte block by another.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "device/CardDevice.h"
#include "device/transports/ScsiPort.h"

class CDevUdk : public CDevice {
public:
    // A key of deviceType (DEVICE_TYPE_USB_DISK or DEVICE_TYPE_USB_CDROM) behind its node.
    explicit CDevUdk(std::uint32_t deviceType);
    CDevUdk(std::uint32_t deviceType, std::unique_ptr<IScsiPort> port);
    ~CDevUdk() override;

    // The type the key was found as: a node's path does not tell a disk from a CD-ROM.
    std::uint32_t GetDevType() override;

protected:
    QXR __Open(const char* path) override;
    QXR __Close() override;
    QXR __SendAPDU(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* reply,
                   std::uint32_t* replyLength, std::uint32_t timeMode) override;

private:
    static constexpr std::size_t kBlockSize = 512;

    std::uint32_t m_dwDeviceType;
    std::unique_ptr<IScsiPort> m_pPort;
    std::array<std::uint8_t, kBlockSize> m_frame{};
    std::array<std::uint8_t, kBlockSize> m_answer{};
};
