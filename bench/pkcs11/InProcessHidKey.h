// A virtual key in the process of its host, and a HID port onto it: the feature reports a
// HID transport writes and reads go to the key's HID side as they would through a hidraw
// node the key is served as, without the kernel or a server in between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/transports/HidPort.h"
#include "virtualkey/card/VirtualCard.h"
#include "virtualkey/doors/HidKeyDevice.h"

class CInProcessHidKey {
public:
    // The key kept in stateFile, in memory only: what it is given is not saved. With a
    // trace file, the header of every command it receives is appended there (as virtualkey
    // serve --trace does). Null with *fault set when a file cannot be read or written.
    static std::shared_ptr<CInProcessHidKey> Load(const std::filesystem::path& stateFile,
                                                  const std::string& traceFile, std::string* fault);

    explicit CInProcessHidKey(std::unique_ptr<CVirtualCard> card)
        : m_pCard(std::move(card)), m_device(*m_pCard, HidKeyIdentity{}) {}
    CInProcessHidKey(const CInProcessHidKey&) = delete;
    CInProcessHidKey& operator=(const CInProcessHidKey&) = delete;

    const std::vector<std::uint8_t>& ReportDescriptor() const {
        return m_device.ReportDescriptor();
    }
    // As the hidraw ioctls answer: the bytes of the report, or -errno.
    int SetFeature(const std::uint8_t* report, std::size_t length);
    int GetFeature(std::uint8_t* report, std::size_t length);

private:
    std::unique_ptr<CVirtualCard> m_pCard;
    std::mutex m_deviceLock;  // the HID side keeps the last answer between the two calls
    CHidKeyDevice m_device;
};

class CInProcessHidPort : public IHidPort {
public:
    explicit CInProcessHidPort(std::shared_ptr<CInProcessHidKey> key) : m_pKey(std::move(key)) {}

    int Open(const char*) override;
    void Close() override { m_bOpen = false; }
    bool IsOpen() const override { return m_bOpen; }
    int ReadReportDescriptor(std::vector<std::uint8_t>* descriptor) override;
    int SetFeature(const std::uint8_t* report, std::size_t length) override;
    int GetFeature(std::uint8_t* report, std::size_t length, std::size_t* received) override;

private:
    std::shared_ptr<CInProcessHidKey> m_pKey;
    bool m_bOpen = false;
};
