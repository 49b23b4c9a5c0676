// One APDU exchange over HID: the command frame written in a feature report, a wait that
// grows with the command, then reads of the largest report until one holds the answer.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "device/transports/DevHID.h"
#include "device/transports/TransportFrame.h"
#include "platform/Log.h"
#include "platform/SecureMemory.h"

namespace {

constexpr int kWriteAttempts = 10;

bool IsAtrRequest(const std::uint8_t* apdu) {
    return apdu[0] == 0 && apdu[1] == 0 && apdu[2] == 0 && apdu[3] == 0;
}

// Wipes a frame buffer, which may hold a PIN, when the exchange ends.
class CWipedFrame {
public:
    ~CWipedFrame() { SecureZeroMemory(m_bytes.data(), m_bytes.size()); }
    std::uint8_t* Data() { return m_bytes.data(); }

private:
    std::array<std::uint8_t, kMaxFrameLength> m_bytes{};
};

}  // namespace

// The report buffers may hold a PIN or a key's answer: nothing stays there after the
// exchange.
QXR CDevHID::__SendAPDU(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* reply,
                        std::uint32_t* replyLength, std::uint32_t timeMode) {
    const QXR status = _Transfer(apdu, length, reply, replyLength, timeMode);
    SecureZeroMemory(m_sendReport.data(), m_sendReport.size());
    SecureZeroMemory(m_recvReport.data(), m_recvReport.size());
    return status;
}

QXR CDevHID::_Transfer(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* reply,
                       std::uint32_t* replyLength, std::uint32_t timeMode) {
    if (length > kMaxFrameApduLength) {
        QXLOG_ERR("CDevHID::__SendAPDU Recv failed, APDU length should less than 0x%08x",
                  kMaxFrameLength);
        return QXR_BUFFER_TOO_SMALL;
    }
    CWipedFrame frame;
    std::uint32_t frameLength = BuildCommandFrame(apdu, length, frame.Data());
    const std::uint32_t waitUnits = PreReadWaitUnits(timeMode, length);

    const SendResult sent = Send(frame.Data(), &frameLength);
    if (sent.status != QXR_OK) {
        QXLOG_ERR("CDevHID::__SendAPDU Send failed, rv = 0x%08x",
                  sent.error ? static_cast<QXR>(sent.error) : sent.status);
        return sent.status == QXR_DEVICE_REMOVED ? QXR_DEVICE_REMOVED : QXR_SEND_FAILED;
    }
    if (!sent.bAnswered) {
        if (waitUnits) m_pWaiter->Wait(waitUnits * kPreReadUnitMicroseconds);
        const QXR status = Recv(timeMode, frame.Data(), &frameLength);
        if (status != QXR_OK) {
            QXLOG_ERR("CDevHID::__SendAPDU Recv failed, rv = 0x%08x. dwTimeMode = 0x%08x", status,
                      timeMode);
            return status == QXR_DEVICE_REMOVED ? QXR_DEVICE_REMOVED : QXR_RECV_FAILED;
        }
    }
    return DecodeResponseFrame(frame.Data(), frameLength, IsAtrRequest(apdu), reply, replyLength);
}

// A write that times out may still have reached the key: when the read-back already holds
// an answer frame, that is the answer, and the command is not sent a second time.
CDevHID::SendResult CDevHID::Send(std::uint8_t* frame, std::uint32_t* frameLength) {
    if (!m_pPort->IsOpen()) return {0, QXR_DEVICE_REMOVED};
    if (*frameLength > m_reportTable.Largest().count) return {0, QXR_BUFFER_TOO_SMALL};
    const HidReportEntry* entry = m_reportTable.ChooseFor(*frameLength);
    if (!entry || entry->reportId == 0) return {0, QXR_NOT_INITIALIZED};
    const std::size_t reportLength = entry->count + 1;
    m_sendReport[0] = entry->reportId;
    std::memcpy(m_sendReport.data() + 1, frame, *frameLength);
    std::fill(m_sendReport.begin() + 1 + *frameLength, m_sendReport.begin() + reportLength, 0);

    int error = 0;
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
        error = m_pPort->SetFeature(m_sendReport.data(), reportLength);
        if (error == 0) return {};
        if (IsDeviceGoneError(error)) return {error, QXR_DEVICE_REMOVED};
        if (error != ETIMEDOUT) continue;

        m_pWaiter->Wait(kWriteTimeoutWaitMs * 1000);
        std::uint32_t available = 0;
        const int readError = _ReadReport(&available);
        const std::uint8_t* data = m_recvReport.data() + 1;
        available = std::min(available, kMaxFrameLength);
        if (readError == 0 && HoldsResponseFrame(data, available)) {
            *frameLength = ResponseFrameLength(data, available);
            std::memcpy(frame, data, *frameLength);
            return {0, QXR_OK, true};
        }
        if (IsDeviceGoneError(readError)) return {readError, QXR_DEVICE_REMOVED};
        // The key does not answer reads either: one last write.
        if (readError == ETIMEDOUT) attempt = std::max(attempt, kWriteAttempts - 2);
    }
    return {error, QXR_SEND_FAILED};
}

int CDevHID::_ReadReport(std::uint32_t* available) {
    *available = 0;
    const HidReportEntry& largest = m_reportTable.Largest();
    const std::size_t reportLength = largest.count + 1;
    std::fill_n(m_recvReport.begin(), reportLength, 0);
    m_recvReport[0] = largest.reportId;
    std::size_t received = 0;
    const int error = m_pPort->GetFeature(m_recvReport.data(), reportLength, &received);
    if (error) return error;
    // hidraw counts the id byte or leaves it out; a shorter answer is taken to count it.
    if (received + 1 >= reportLength)
        *available = largest.count;
    else if (received > 0)
        *available = static_cast<std::uint32_t>(received - 1);
    return 0;
}

QXR CDevHID::Recv(std::uint32_t timeMode, std::uint8_t* frame, std::uint32_t* frameLength) {
    if (!m_pPort->IsOpen()) return QXR_DEVICE_REMOVED;
    const std::uint32_t limit = PollTimeLimitMs(timeMode);
    std::uint32_t planned = 0;
    std::uint32_t available = 0;
    for (std::uint32_t poll = 0;; ++poll) {
        const int error = _ReadReport(&available);
        if (error == 0 && available > 0 && m_recvReport[1] == kResponseFrameTag) break;
        if (IsDeviceGoneError(error)) return QXR_DEVICE_REMOVED;
        const std::uint32_t delay =
            error == ETIMEDOUT ? kReadTimeoutDelayMs : PollDelayMs(timeMode, poll);
        planned += delay;
        if (planned >= limit) {
            QXLOG_ERR("CDevHID::Recv failed, TimeOut.");
            return QXR_RECV_FAILED;
        }
        if (delay) m_pWaiter->Wait(delay * 1000);
    }
    const std::uint8_t* data = m_recvReport.data() + 1;
    available = std::min(available, kMaxFrameLength);
    if (!HoldsResponseFrame(data, available)) return QXR_BUFFER_TOO_SMALL;
    *frameLength = ResponseFrameLength(data, available);
    std::memcpy(frame, data, *frameLength);
    return QXR_OK;
}
