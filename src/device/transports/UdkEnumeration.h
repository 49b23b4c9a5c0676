// Finding keys that present themselves as USB disks or CD-ROMs: the whole-disk block
// devices of sysfs on a USB bus whose SCSI type fits, filtered by the product words of
// their identity as Windows would write it ("USBSTOR#DISK&VEN_..&PROD_TAVRIMON_KEY&REV_..").
#pragma once

#include <cstdint>
#include <string>

#include "device/DeviceRecords.h"
#include "platform/StatusCode.h"

// The probe of deviceType (DEVICE_TYPE_USB_DISK or DEVICE_TYPE_USB_CDROM): zeroes names
// (max entries) and fills it with the device nodes (/dev/NAME) of the keys, in the order of
// their names. QXR_INVALID_PARAM without names or with another type; QXR_NOT_SUPPORTED when
// the block devices cannot be listed.
QXR EnumUDKDevices(char (*names)[kMaxDevicePath], std::uint32_t max, std::uint32_t* count,
                   std::uint32_t deviceType, bool extended);
// The same on the sysfs tree at sysfsRoot.
QXR EnumUDKDevices(const std::string& sysfsRoot, char (*names)[kMaxDevicePath], std::uint32_t max,
                   std::uint32_t* count, std::uint32_t deviceType, bool extended);

// The probes of each type as the enumeration calls them.
QXR EnumUsbDiskDevices(char (*names)[kMaxDevicePath], std::uint32_t max, std::uint32_t* count,
                       bool extended);
QXR EnumUsbCdromDevices(char (*names)[kMaxDevicePath], std::uint32_t max, std::uint32_t* count,
                        bool extended);
