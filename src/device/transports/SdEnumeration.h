// Finding keys on SD cards: mounted removable media, and the mounts in a folder the
// registry names, whose root holds a valid placeholder file.
#pragma once

#include <cstdint>
#include <string>

#include "device/DeviceRecords.h"
#include "platform/StatusCode.h"

inline constexpr const char* kSdPlaceholderFileName = "PlaceHolder.key";

// True once an SD probe ran in the process; until then the SD transport refuses to work.
bool IsSdTransportSetUp();

// Mounts in this folder, or the folder itself when it is a mount, count as drives whatever
// their device: the string value SDDriveFolder under
// HKEY_LOCAL_MACHINE\SOFTWARE\Tavrimon\QXK40652\Device; empty when not set.
std::string SdDriveFolder();

// Where the probe looks: the mount table, the sysfs root that tells removable media, and
// the folder of SdDriveFolder.
struct SdDriveSources {
    std::string mountTable = "/proc/self/mounts";
    std::string sysfsRoot = "/sys";
    std::string driveFolder;
};

// The SD probe: lists the mount points of the keys into list, each closed by a zero byte
// and the whole by one more (two zero bytes with no key). *length: the list's room on
// entry, the bytes used (or needed, with list null) on return; *count: the keys. A drive
// counts when it is a directory mounted from removable media or in the drive folder, its
// file system holds more than 5 MiB and its placeholder file is valid.
// QXR_INVALID_PARAM without length, or with list but no count; QXR_SD_ENUM_FAILED when the
// mount table cannot be read; QXR_BUFFER_TOO_SMALL when the list does not fit.
QXR EnumSDDrives(char* list, std::uint32_t* length, std::uint32_t* count);
QXR EnumSDDrives(const SdDriveSources& sources, char* list, std::uint32_t* length,
                 std::uint32_t* count);

// The SD probe as the enumeration calls it: zeroes names (max entries) and fills it with
// the keys' mount points.
QXR EnumSDDevices(char (*names)[kMaxDevicePath], std::uint32_t max, std::uint32_t* count,
                  bool extended);
