// Finding HID keys: the hidraw nodes of the HID device folder, each asked for its ids.
#pragma once

#include <cstdint>
#include <string>

#include "device/DeviceRecords.h"
#include "platform/StatusCode.h"

// Where hidraw nodes are looked for: QXK_HID_DEVICE_FOLDER when set, else the string
// value HidDeviceFolder under HKEY_LOCAL_MACHINE\SOFTWARE\Tavrimon\QXK40652\Device, else
// /dev.
std::string HidDeviceFolder();
inline constexpr const char* kDeviceRegistryKey = "SOFTWARE\\Tavrimon\\QXK40652\\Device";

// The HID probe of the enumeration: zeroes names (max entries) and fills it with the paths
// of the folder's hidraw nodes, in the order of their numbers, that the filter accepts.
// QXR_INVALID_PARAM without names, QXR_NOT_SUPPORTED when the folder cannot be listed.
QXR EnumHIDDevices(char (*names)[kMaxDevicePath], std::uint32_t max, std::uint32_t* count,
                   bool extended);
