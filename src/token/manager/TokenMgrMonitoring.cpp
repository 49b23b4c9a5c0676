// The device monitor as the token manager uses it: its start and stop, its listeners and
// its slot events; and the device notifications.
#include <vector>

#include "device/monitor/DevChangeMonHelper.h"
#include "token/manager/MonitorDev.h"
#include "token/manager/TokenMgr.h"

namespace {

// CKF_DONT_BLOCK
constexpr std::uint32_t kDontBlock = 1;
constexpr std::uint32_t kSlotEventNameSize = 260;

}  // namespace

// The first device-list query enumerates the keys, seeds the monitor's list and brings
// the slot table in line.
QXR CTokenMgr::_StartMonitoring() {
    CMonitorDev* monitor = CMonitorDev::GetInstance();
    // Without a monitor the manager runs unmonitored and still succeeds: m_dwMonitoring stays 0,
    // so the device list is rebuilt on every query.
    if (!monitor) return QXR_OK;
    if (monitor->Init() == QXR_NO_MEMORY) return QXR_NO_MEMORY;
    std::uint32_t size = 0;
    // Once Init has succeeded, a failure here must Uninit at once: _StopMonitoring finds
    // m_dwMonitoring still 0 and would leave the monitor initialised.
    if (monitor->GetDevList(nullptr, &size) == QXR_NO_MEMORY) {
        monitor->Uninit();
        return QXR_NO_MEMORY;
    }
    monitor->AddListener(this);
    // Set last: _StopMonitoring and the destructor leave the monitor alone while it is 0.
    m_dwMonitoring = 1;
    return QXR_OK;
}

void CTokenMgr::_StopMonitoring() {
    // The exchange makes a second stop, or a stop without a start, do nothing.
    if (!m_dwMonitoring.exchange(0)) return;
    CMonitorDev* monitor = CMonitorDev::GetInstance();
    if (!monitor) return;
    monitor->RemoveListener(this);
    monitor->Uninit();
}

QXR CTokenMgr::AddDevChangeListener(IDevChangeListener* listener) {
    CMonitorDev* monitor = CMonitorDev::GetInstance();
    return monitor ? monitor->AddListener(listener) : QXR_NO_MEMORY;
}

QXR CTokenMgr::RemoveDevChangeListener(IDevChangeListener* listener) {
    CMonitorDev* monitor = CMonitorDev::GetInstance();
    if (!monitor) return QXR_NO_MEMORY;
    monitor->RemoveListener(listener);
    return QXR_OK;
}

QXR CTokenMgr::WaitForSlotEvent(std::uint32_t flags, std::uint32_t* slotId) {
    if (!slotId) return QXR_INVALID_PARAM;
    CMonitorDev* monitor = CMonitorDev::GetInstance();
    if (!monitor) return QXR_FAILED;
    char name[kSlotEventNameSize] = {};
    std::uint32_t length = sizeof name;
    std::uint32_t eventSlotId = 0;
    std::uint32_t kind = 0;
    const QXR status =
        monitor->WaitForSlotEvent(name, &length, &eventSlotId, &kind, flags != kDontBlock);
    // Only the slot id is passed on, and only on success; the name and the kind are dropped.
    if (status == QXR_OK) *slotId = eventSlotId;
    return status;
}

// The window is the event loop of a device-change monitor; the entries are opaque.
QXR CTokenMgr::RegisterDevNotify(void* window, DevNotifyEntry* entries, std::uint32_t* count) {
    if (!count) return QXR_INVALID_PARAM;
    auto* recipient = static_cast<CMonitorEventLoop*>(window);
    // Without entries only the count is asked for.
    if (!entries) return RegisterDeviceNotifications(recipient, nullptr, count);
    // Sized at least 1, so data() is never null when *count is 0; *count on return says how many
    // entries to copy.
    std::vector<DeviceNotification*> made(*count > 0 ? *count : 1, nullptr);
    const QXR status = RegisterDeviceNotifications(recipient, made.data(), count);
    if (status != QXR_OK) return status;
    for (std::uint32_t i = 0; i < *count; ++i) entries[i].handle = made[i];
    return QXR_OK;
}

QXR CTokenMgr::UnregisterDevNotify(DevNotifyEntry* entries, std::uint32_t count) {
    if (!entries) return QXR_INVALID_HANDLE;
    std::vector<DeviceNotification*> made(count);
    for (std::uint32_t i = 0; i < count; ++i)
        made[i] = static_cast<DeviceNotification*>(entries[i].handle);
    const QXR status = UnregisterDeviceNotifications(made.data(), count);
    // The handles are cleared whatever the status, so the caller's entries never keep them after
    // this call.
    for (std::uint32_t i = 0; i < count; ++i) entries[i].handle = nullptr;
    return status;
}
