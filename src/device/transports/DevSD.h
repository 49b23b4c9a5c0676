// The transport of keys built into an SD card: the device path is the card's mount point,
// and each APDU travels in a request block written into the file "PlaceHolder.key" in
// the card's root; the answer is read back from the same place until the key has it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "device/CardDevice.h"
#include "device/transports/SdFilePort.h"

// How the transport waits between polls; tests count the waits instead.
using SdSleep = std::function<void(std::uint32_t milliseconds)>;

class CDevSD : public CDevice {
public:
    // A key behind its communication file, waiting with real sleeps.
    CDevSD();
    CDevSD(std::unique_ptr<ISdFilePort> port, SdSleep sleep);
    ~CDevSD() override;

    std::uint32_t GetDevType() override;

    // Reads the placeholder header of the drive's communication file and hands out its
    // communication offset. QXR_INVALID_PARAM for a drive name too long for a device path,
    // QXR_FILE_NOT_EXIST, QXR_DEVICE_ERROR (no header), QXR_RECV_FAILED or
    // QXR_SD_PLACEHOLDER_INVALID.
    static QXR CheckPHFileAndLoadCommOffset(const char* drive, std::uint32_t* commOffset);

protected:
    QXR __Open(const char* path) override;
    QXR __Close() override;
    QXR __SendAPDU(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* reply,
                   std::uint32_t* replyLength, std::uint32_t timeMode) override;
    QXR __LockPort(std::uint32_t timeoutMs) override;
    void __UnlockPort() override;

private:
    // What an opened object talks through; none while closed.
    struct CommRecord {
        std::string drive;
        std::uint32_t commOffset = 0;
        SdBlock block;
    };

    // Polls until the key's answer is in the record's block.
    QXR _ReadAnswer(std::uint32_t timeLimitMs);
    // Reads the block at the communication offset, asking the key to present its answer
    // again after a read that found none; up to five reads.
    QXR _ReadAnswerBlock();
    QXR SendReloadResponseCmd();

    std::unique_ptr<ISdFilePort> m_pPort;
    SdSleep m_sleep;
    std::unique_ptr<CommRecord> m_pRecord;
};
