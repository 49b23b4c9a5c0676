// Finding the attached keys and opening one by its path: every enumeration rebuilds the
// process's map from path to device type, and opening looks the path's type up there.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "device/CardDevice.h"
#include "device/DeviceLayer.h"
#include "device/transports/CcidEnumeration.h"
#include "device/transports/HidEnumeration.h"
#include "device/transports/SdEnumeration.h"
#include "device/transports/UdkEnumeration.h"
#include "platform/ForkChild.h"
#include "platform/Log.h"
#include "platform/NeverDestroyed.h"
#include "platform/ScopedLock.h"

namespace {

constexpr std::uint32_t kKnownTypes = DEVICE_TYPE_USB_DISK | DEVICE_TYPE_USB_CDROM |
                                      DEVICE_TYPE_HID | DEVICE_TYPE_READER | DEVICE_TYPE_SD;
constexpr std::uint32_t kExtendedFilterOption = 0x8F;

using DeviceProbe = QXR (*)(char (*names)[kMaxDevicePath], std::uint32_t max, std::uint32_t* count,
                            bool extended);

struct ProbeOfType {
    std::uint32_t deviceType;
    DeviceProbe probe;
};

// In the order of enumeration: USB disk, USB CD-ROM, reader, HID, SD.
constexpr ProbeOfType kProbes[] = {
    {DEVICE_TYPE_USB_DISK, EnumUsbDiskDevices},
    {DEVICE_TYPE_USB_CDROM, EnumUsbCdromDevices},
    {DEVICE_TYPE_READER, EnumCCIDReaders},
    {DEVICE_TYPE_HID, EnumHIDDevices},
    {DEVICE_TYPE_SD, EnumSDDevices},
};

// Exact paths: on Linux a path in another letter case names another file. Guarded by the
// device-layer lock; emptied at detach.
std::map<std::string, std::uint32_t>& PathTypes() {
    static CNeverDestroyed<std::map<std::string, std::uint32_t>> s_pathTypes;
    return s_pathTypes.Get();
}

// A forked child's map is made anew and empty, whatever a thread of the parent that listed
// the keys left half done.
const CForkChildReset g_forgetPathTypesInChild([](void*) {
    new (&PathTypes()) std::map<std::string, std::uint32_t>();
});

std::optional<std::uint32_t> FindDeviceType(const char* path) {
    CScopedLock lock(DeviceLayerLock(), INFINITE_WAIT);
    const auto found = PathTypes().find(path);
    if (found == PathTypes().end()) return std::nullopt;
    return found->second;
}

}  // namespace

void ForgetDevicePathTypes() {
    CScopedLock lock(DeviceLayerLock(), INFINITE_WAIT);
    PathTypes().clear();
}

QXR IDevice::EnumDevice(std::uint32_t typeMask, char (*names)[kMaxDevicePath], std::uint32_t* count,
                        bool extended) {
    if (!names) return QXR_INVALID_PARAM;
    return __EnumDevice(typeMask, names, QX_MAX_DEV_SUM, count, extended);
}

// names never gets more than max entries, whatever the probes find together, and the
// entries past the count are empty; the map records every key found.
QXR IDevice::__EnumDevice(std::uint32_t typeMask, char (*names)[kMaxDevicePath], std::uint32_t max,
                          std::uint32_t* count, bool extended) {
    if (!count) return QXR_INVALID_PARAM;
    CScopedLock lock(DeviceLayerLock(), INFINITE_WAIT);
    auto& pathTypes = PathTypes();
    pathTypes.clear();
    if (!(typeMask & kKnownTypes)) return QXR_INVALID_DEVICE_TYPE;

    *count = 0;
    if (names) std::memset(names, 0, sizeof(*names) * max);
    const auto found = std::make_unique<char[][kMaxDevicePath]>(max);
    for (const ProbeOfType& type : kProbes) {
        if (!(typeMask & type.deviceType)) continue;
        std::uint32_t probed = 0;
        if (type.probe(found.get(), max, &probed, extended) != QXR_OK) continue;
        for (std::uint32_t i = 0; i < probed; ++i) {
            if (names && *count + i < max) std::memcpy(names[*count + i], found[i], kMaxDevicePath);
            pathTypes.emplace(found[i], type.deviceType);
        }
        *count = std::min(*count + probed, max);
    }
    return QXR_OK;
}

QXR IDevice::CreateIDevice(const char* path, std::uint32_t slotId, std::uint32_t option,
                           IDevice** device) {
    if (!path || !device) return QXR_INVALID_PARAM;
    *device = nullptr;
    std::optional<std::uint32_t> deviceType = FindDeviceType(path);
    if (!deviceType) {
        std::uint32_t count = 0;
        __EnumDevice(DEVICE_TYPE_HID, nullptr, QX_MAX_DEV_SUM, &count,
                     option >> 24 == kExtendedFilterOption);
        deviceType = FindDeviceType(path);
    }
    if (!deviceType) {
        QXLOG_ERR("CreateIDevice %s is not exist.", path);
        return QXR_DEVICE_REMOVED;
    }
    return __CreateIDevice(path, *deviceType, slotId, device);
}
