// The door to one HID device: its report descriptor and its feature reports. Results are
// errno values (0: done), so the transport can tell a time-out and a device that is gone
// from other failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/LockCarryingFile.h"

class IHidPort {
public:
    virtual ~IHidPort() = default;

    virtual int Open(const char* path) = 0;
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;

    virtual int ReadReportDescriptor(std::vector<std::uint8_t>* descriptor) = 0;
    // report[0] is the report id, followed by the report's data.
    virtual int SetFeature(const std::uint8_t* report, std::size_t length) = 0;
    // report[0] holds the report id on entry; *received: the bytes the device answered,
    // which hidraw counts with or without the id byte.
    virtual int GetFeature(std::uint8_t* report, std::size_t length, std::size_t* received) = 0;
    // Keeps out every other process that has the device open (PortLock.h); a port that
    // shares its device with no other process has nothing to lock.
    virtual int Lock(std::uint32_t /*timeoutMs*/) { return 0; }
    virtual void Unlock() {}
};

// A device that went away: unplugged, or its server gone.
bool IsDeviceGoneError(int error);

// The identity a HID device gives through its node, without a report being exchanged.
struct HidIdentity {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string name;
};

inline constexpr std::size_t kHidNameSize = 256;  // with the terminator

// The hidraw node at path. The node may be a regular file (a key served through FUSE):
// only the ioctls' answers count.
class CHidrawPort : public IHidPort {
public:
    CHidrawPort() = default;
    ~CHidrawPort() override { Close(); }
    CHidrawPort(const CHidrawPort&) = delete;
    CHidrawPort& operator=(const CHidrawPort&) = delete;

    int Open(const char* path) override;
    int Lock(std::uint32_t timeoutMs) override;
    void Unlock() override;
    void Close() override;
    bool IsOpen() const override { return m_file.IsOpenOrClosedInChild(); }
    int ReadReportDescriptor(std::vector<std::uint8_t>* descriptor) override;
    int SetFeature(const std::uint8_t* report, std::size_t length) override;
    int GetFeature(std::uint8_t* report, std::size_t length, std::size_t* received) override;

    // Asks the node at path who it is; an errno value when it is no hidraw node.
    static int ReadIdentity(const char* path, HidIdentity* identity);

private:
    CLockCarryingFile m_file;
};
