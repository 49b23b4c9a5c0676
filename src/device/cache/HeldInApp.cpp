#include "device/cache/HeldInApp.h"

namespace {

// A device object that was never opened has no lock to take and shares its card with no one:
// it sends as it is.
QXR EnteredStatus(IDevice* device, const CScopedLock<IDevice>& held, std::uint16_t appId) {
    if (!device) return QXR_INVALID_PARAM;
    if (held.Status() == QXR_INVALID_HANDLE) return QXR_OK;
    if (!held.Held()) return held.Status() == QXR_NO_MEMORY ? QXR_NO_MEMORY : QXR_FAILED;
    return device->EnterDF(appId);
}

}  // namespace

CHeldInApp::CHeldInApp(IDevice* device, std::uint16_t appId, std::uint32_t waitMs)
    : m_held(device, waitMs), m_status(EnteredStatus(device, m_held, appId)) {}
