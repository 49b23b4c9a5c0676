// The transport of keys that present themselves as USB HID devices: each APDU travels in
// a feature report as a command frame, and the answer is read from feature reports until
// one holds a response frame.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "device/CardDevice.h"
#include "device/transports/HidPort.h"
#include "device/transports/HidReportTable.h"
#include "device/transports/HidTiming.h"

class CDevHID : public CDevice {
public:
    // A key behind a hidraw node, waiting with real sleeps.
    CDevHID();
    // A key behind port, waiting through waiter.
    CDevHID(std::unique_ptr<IHidPort> port, std::shared_ptr<IHidWaiter> waiter);
    ~CDevHID() override;

    std::uint32_t GetDevType() override;

protected:
    QXR __Open(const char* path) override;
    QXR __Close() override;
    QXR __SendAPDU(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* reply,
                   std::uint32_t* replyLength, std::uint32_t timeMode) override;
    std::uint32_t GetMaxAPDUDataLen() override;
    QXR __LockPort(std::uint32_t timeoutMs) override;
    void __UnlockPort() override;

private:
    // What the write of a frame came to.
    struct SendResult {
        int error = 0;  // errno of the last attempt; 0: written
        QXR status = QXR_OK;
        // The write timed out but the read-back already held the answer frame.
        bool bAnswered = false;
    };

    bool GetReportCaps();
    // The exchange of __SendAPDU, which wipes the report buffers after it.
    QXR _Transfer(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* reply,
                  std::uint32_t* replyLength, std::uint32_t timeMode);
    // frame holds room for kMaxFrameLength bytes; after a timed-out write whose read-back
    // held a response frame, it holds that frame and *frameLength its length.
    SendResult Send(std::uint8_t* frame, std::uint32_t* frameLength);
    // Reads the largest report: an errno value, or 0 with the data bytes it brought in
    // *available.
    int _ReadReport(std::uint32_t* available);
    // Polls for the answer; the response frame's length in *frameLength.
    QXR Recv(std::uint32_t timeMode, std::uint8_t* frame, std::uint32_t* frameLength);

    std::unique_ptr<IHidPort> m_pPort;
    std::shared_ptr<IHidWaiter> m_pWaiter;
    CHidReportTable m_reportTable;
    std::array<std::uint8_t, kMaxHidReportCount + 1> m_sendReport{};
    std::array<std::uint8_t, kMaxHidReportCount + 1> m_recvReport{};
};
