// The SCSI pass-through of a virtual key in this process: the USB-disk transport's vendor
// commands go straight to the key's card side, and the test sees every command and can
// spoil either of them.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "device/transports/ScsiPort.h"
#include "virtualkey/doors/UsbDiskKeyDevice.h"

struct UsbDiskMedium {
    struct Command {
        std::vector<std::uint8_t> cdb;
        ScsiDirection direction;
        std::vector<std::uint8_t> data;  // what went out, or the room for what comes in
        std::uint32_t timeoutSeconds;
    };

    CVirtualCard card{CardProfile::G3};
    CUsbDiskKeyDevice device{card};
    std::vector<Command> commands;
    int openError = 0;
    int passThroughError = 0;
    bool bSenseOnWrite = false;
    bool bSenseOnRead = false;
    std::optional<std::vector<std::uint8_t>> answer;  // read in place of the key's block
};

class CVirtualUsbDisk : public IScsiPort {
public:
    explicit CVirtualUsbDisk(std::shared_ptr<UsbDiskMedium> medium) : m_medium(std::move(medium)) {}

    int Open(const char*) override {
        m_bOpen = m_medium->openError == 0;
        return m_medium->openError;
    }
    void Close() override { m_bOpen = false; }
    bool IsOpen() const override { return m_bOpen; }
    int Execute(const std::uint8_t* cdb, std::size_t cdbLength, ScsiDirection direction,
                std::uint8_t* data, std::uint32_t length, std::uint32_t timeoutSeconds,
                bool* bSense) override {
        m_medium->commands.push_back(
            {{cdb, cdb + cdbLength}, direction, {data, data + length}, timeoutSeconds});
        if (m_medium->passThroughError) return m_medium->passThroughError;
        const bool bRead = direction == ScsiDirection::FromDevice;
        const bool bDone = m_medium->device.Execute({cdb, cdbLength}, {data, length});
        if (bRead && m_medium->answer)
            std::copy(m_medium->answer->begin(), m_medium->answer->end(), data);
        *bSense = !bDone || (bRead ? m_medium->bSenseOnRead : m_medium->bSenseOnWrite);
        return 0;
    }

private:
    std::shared_ptr<UsbDiskMedium> m_medium;
    bool m_bOpen = false;
};
