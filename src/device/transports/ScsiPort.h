// The door to a USB mass-storage key: SCSI commands passed through to the device node of
// the disk or CD-ROM. Results are errno values (0: the command ran).
#pragma once

#include <cstddef>
#include <cstdint>

enum class ScsiDirection { ToDevice, FromDevice };

struct sg_io_hdr;

class IScsiPort {
public:
    virtual ~IScsiPort() = default;

    virtual int Open(const char* path) = 0;
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    // Runs one command with length data bytes going direction. *bSense: the device ended
    // the command with sense data, not with success.
    virtual int Execute(const std::uint8_t* cdb, std::size_t cdbLength, ScsiDirection direction,
                        std::uint8_t* data, std::uint32_t length, std::uint32_t timeoutSeconds,
                        bool* bSense) = 0;
};

// The node's SCSI generic pass-through (SG_IO), which block and sg nodes of SCSI disks and
// CD-ROMs both take.
class CSgIoPort : public IScsiPort {
public:
    CSgIoPort() = default;
    ~CSgIoPort() override { Close(); }
    CSgIoPort(const CSgIoPort&) = delete;
    CSgIoPort& operator=(const CSgIoPort&) = delete;

    int Open(const char* path) override;
    void Close() override;
    bool IsOpen() const override { return m_fd >= 0; }
    int Execute(const std::uint8_t* cdb, std::size_t cdbLength, ScsiDirection direction,
                std::uint8_t* data, std::uint32_t length, std::uint32_t timeoutSeconds,
                bool* bSense) override;

private:
    int m_fd = -1;
};

// What a pass-through command that came back from the kernel came to, read from the
// status fields of its block: EIO when it did not reach the device or the host adapter lost
// it, else 0 with *bSense: the device ended it with sense data or a status other than GOOD.
int SgIoOutcome(const sg_io_hdr& command, bool* bSense);
