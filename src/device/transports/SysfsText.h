// What the enumerations read of sysfs: attribute texts, and the names under class/block
// that a device's node leads to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// An attribute's text as the device gave it: its first line without the spaces that pad it
// (SCSI vendor and model names are padded to their field).
std::string SysfsAttributeText(std::string_view contents);

// Whether a flag attribute such as "removable" is set.
bool IsSysfsFlagSet(std::string_view contents);

// The entry under sysfs's class/block of the block device whose node is at devicePath:
// its file name. False when the path ends in no name of an entry ("", "." or "..") or
// holds a zero byte.
bool BlockEntryName(std::string_view devicePath, std::string* name);

// The identity of a USB disk (DEVICE_TYPE_USB_DISK) or CD-ROM as Windows writes it, from
// the attribute texts of its SCSI device:
// "USBSTOR#DISK&VEN_<vendor>&PROD_<model>&REV_<rev>", spaces as underscores.
std::string UsbStorageIdentityText(std::uint32_t deviceType, std::string_view vendor,
                                   std::string_view model, std::string_view rev);
