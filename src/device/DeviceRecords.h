// The records that device operations fill for their callers.
#pragma once

#include <cstdint>

// Types of device, as the transports report them.
enum DeviceType : std::uint32_t {
    DEVICE_TYPE_USB_DISK = 1,
    DEVICE_TYPE_USB_CDROM = 2,
    DEVICE_TYPE_HID = 4,
    DEVICE_TYPE_READER = 8,
    DEVICE_TYPE_SD = 16,
};

// PIN types of the PIN operations; any value but 0 means the user PIN.
inline constexpr std::uint32_t PIN_TYPE_SO = 0;
inline constexpr std::uint32_t PIN_TYPE_USER = 1;

// How IDevice::GetSN reads the serial number: mode 0 takes the device's stored mode.
enum SNReadMode : std::uint32_t {
    SN_READ_MODE_DEFAULT = 0,
    SN_READ_MODE_RECORD = 1,  // the serial-number record, as hexadecimal text
    SN_READ_MODE_TEXT = 2,    // the newest COS's own serial text
};

// Transfer modes of IDevice::ReadFile and IDevice::WriteFile.
enum FileTransferMode : std::uint32_t {
    FILE_TRANSFER_PLAIN = 1,
    FILE_TRANSFER_SECURE = 2,  // enciphered under device key C, with a MAC
};

struct PINInfo {
    std::uint32_t changed = 0;  // 0 while the PIN is the one set at creation
    std::uint8_t maxTries = 0;
    std::uint8_t remainingTries = 0;
};

struct DevInfoRecord {
    std::uint8_t versionMajor;
    std::uint8_t versionMinor;
    char manufacturer[64];
    char issuer[64];
    char label[32];
    char serialNumber[32];
    std::uint8_t hardwareVersion[2];
    std::uint8_t firmwareVersion[2];
    std::uint8_t configByte;
    std::uint32_t algCapability[3];
    std::uint32_t totalRoom;
    std::uint32_t freeRoom;
    std::uint32_t maxEccDataLength;
    std::uint32_t maxBufferLength;
    std::uint8_t reserved[64];
};

// Sizes of the text and block buffers that device operations fill.
inline constexpr std::uint32_t kMaxDevicePath = 260;  // with the terminator
inline constexpr std::uint32_t kSerialTextSize = 33;  // with the terminator
inline constexpr std::uint32_t kLabelTextSize = 33;   // with the terminator
inline constexpr std::uint32_t kInfoBlockSize = 160;
