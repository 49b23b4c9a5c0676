/*
 * Serves a virtual key loaded from a state file to HID feature-report calls within the process.
 * Load builds the card and, given a trace file, traces its commands there. The key's two feature
 * calls share a mutex, so several ports or threads reach the device one report at a time.
 * CInProcessHidPort turns those results into errno-style codes and refuses every call until Open.
 */
#include "InProcessHidKey.h"

#include <algorithm>
#include <cerrno>
#include <span>

#include "virtualkey/card/CardStateFile.h"
#include "virtualkey/card/CommandTrace.h"

std::shared_ptr<CInProcessHidKey> CInProcessHidKey::Load(const std::filesystem::path& stateFile,
                                                         const std::string& traceFile,
                                                         std::string* fault) {
    CardState state;
    std::string reason;
    // A load failure becomes one message: the loader's reason for invalid data, otherwise "no such
    // file" or "read error".
    const QXR status = LoadCardState(stateFile, &state, &reason);
    if (status != QXR_OK) {
        *fault = stateFile.string() + ": " +
                 (status == QXR_INVALID_DATA     ? reason
                  : status == QXR_FILE_NOT_EXIST ? std::string("no such file")
                                                 : std::string("read error"));
        return nullptr;
    }
    auto card = std::make_unique<CVirtualCard>(std::move(state));
    if (!traceFile.empty() && !TraceCommands(*card, traceFile)) {
        *fault = traceFile + ": cannot be written";
        return nullptr;
    }
    return std::make_shared<CInProcessHidKey>(std::move(card));
}

int CInProcessHidKey::SetFeature(const std::uint8_t* report, std::size_t length) {
    std::lock_guard lock(m_deviceLock);
    return m_device.SetFeature(std::span(report, length));
}

int CInProcessHidKey::GetFeature(std::uint8_t* report, std::size_t length) {
    std::lock_guard lock(m_deviceLock);
    return m_device.GetFeature(std::span(report, length));
}

int CInProcessHidPort::Open(const char*) {
    m_bOpen = true;
    return 0;
}

int CInProcessHidPort::ReadReportDescriptor(std::vector<std::uint8_t>* descriptor) {
    if (!m_bOpen) return EBADF;
    *descriptor = m_pKey->ReportDescriptor();
    return 0;
}

int CInProcessHidPort::SetFeature(const std::uint8_t* report, std::size_t length) {
    if (!m_bOpen) return EBADF;
    const int result = m_pKey->SetFeature(report, length);
    // A negative result is taken as a negated errno, and a write of fewer bytes than given becomes
    // EIO.
    if (result < 0) return -result;
    return static_cast<std::size_t>(result) == length ? 0 : EIO;
}

int CInProcessHidPort::GetFeature(std::uint8_t* report, std::size_t length, std::size_t* received) {
    *received = 0;
    if (!m_bOpen) return EBADF;
    const int result = m_pKey->GetFeature(report, length);
    if (result < 0) return -result;
    *received = std::min(static_cast<std::size_t>(result), length);
    return 0;
}
