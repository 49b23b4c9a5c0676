// The HID transport's device object: opening a hidraw node and reading its feature
// reports.
#include "device/transports/DevHID.h"

#include "platform/SecureMemory.h"

namespace {

// The largest APDU data length that GetMaxAPDUDataLen reports.
constexpr std::uint32_t kHidMaxApduDataLength = 1536;

}  // namespace

CDevHID::CDevHID() : CDevHID(std::make_unique<CHidrawPort>(), std::make_shared<CHidSleeper>()) {}

CDevHID::CDevHID(std::unique_ptr<IHidPort> port, std::shared_ptr<IHidWaiter> waiter)
    : m_pPort(std::move(port)), m_pWaiter(std::move(waiter)) {}

// The report buffers held commands and answers, PINs among them.
CDevHID::~CDevHID() {
    // The port is closed before the report buffers are wiped.
    m_pPort->Close();
    SecureZeroMemory(m_sendReport.data(), m_sendReport.size());
    SecureZeroMemory(m_recvReport.data(), m_recvReport.size());
}

std::uint32_t CDevHID::GetDevType() { return DEVICE_TYPE_HID; }

std::uint32_t CDevHID::GetMaxAPDUDataLen() { return kHidMaxApduDataLength; }

QXR CDevHID::__Open(const char* path) {
    if (m_pPort->Open(path) != 0) return QXR_DEVICE_ERROR;
    // Open fails when no report table can be built, because Send and _ReadReport choose their
    // reports from it.
    return GetReportCaps() ? QXR_OK : QXR_DEVICE_ERROR;
}

QXR CDevHID::__LockPort(std::uint32_t timeoutMs) {
    return m_pPort->Lock(timeoutMs) == 0 ? QXR_OK : QXR_FAILED;
}

void CDevHID::__UnlockPort() { m_pPort->Unlock(); }

QXR CDevHID::__Close() {
    m_pPort->Close();
    return QXR_OK;
}

bool CDevHID::GetReportCaps() {
    std::vector<std::uint8_t> descriptor;
    const bool bRead = m_pPort->ReadReportDescriptor(&descriptor) == 0 &&
                       m_reportTable.Parse(descriptor.data(), descriptor.size());
    // Both report buffers are cleared after each parse, whether or not it succeeded.
    m_sendReport.fill(0);
    m_recvReport.fill(0);
    return bRead;
}
