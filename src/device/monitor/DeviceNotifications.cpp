/*
 * Keeps each HID-folder watch in a heap entry tied to the loop that polls it. Registering adds the
 * watch to that loop. Unregistering removes the watch before deleting the entry, which destroys
 * the watch.
 */
#include "device/monitor/DevChangeMonHelper.h"
#include "device/monitor/MonitorEventLoop.h"
#include "device/transports/HidEnumeration.h"

struct DeviceNotification {
    CMonitorEventLoop* recipient;
    std::unique_ptr<IDeviceEventSource> watch;
};

QXR RegisterDeviceNotifications(CMonitorEventLoop* recipient, DeviceNotification** entries,
                                std::uint32_t* count) {
    if (!count) return QXR_INVALID_PARAM;
    if (!entries || *count == 0) {
        const bool sized = entries != nullptr;
        *count = 1;
        return sized ? QXR_BUFFER_TOO_SMALL : QXR_OK;
    }
    *count = 0;
    // With a null recipient, the entry holds no watch. AddSource ignores the null watch returned
    // for a folder that cannot be watched.
    auto* entry = new DeviceNotification{recipient, nullptr};
    if (recipient) {
        entry->watch = WatchHidFolder(HidDeviceFolder());
        recipient->AddSource(entry->watch.get());
    }
    entries[0] = entry;
    *count = 1;
    return QXR_OK;
}

QXR UnregisterDeviceNotifications(DeviceNotification** entries, std::uint32_t count) {
    if (!entries) return QXR_INVALID_HANDLE;
    for (std::uint32_t i = 0; i < count; ++i) {
        DeviceNotification* entry = entries[i];
        if (!entry) continue;
        // The watch leaves the loop's list before delete destroys it, so the loop never polls a
        // freed source.
        if (entry->recipient) entry->recipient->RemoveSource(entry->watch.get());
        delete entry;
        entries[i] = nullptr;
    }
    return QXR_OK;
}
