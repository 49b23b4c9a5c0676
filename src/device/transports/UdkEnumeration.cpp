/*
 * Lists the device nodes of keys that show up as USB disks or CD-ROMs by walking sysfs's
 * class/block. The entries are sorted by path. An entry is kept only when it is a whole disk with
 * a device link, lies on a USB bus, has the wanted SCSI type, and its identity text passes
 * IsSupportedDevicePath. Kept entries become /dev/NAME strings in names, at most max of them.
 */
#include "device/transports/UdkEnumeration.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "device/DeviceFilter.h"
#include "device/transports/SysfsText.h"

namespace fs = std::filesystem;

namespace {

// SCSI peripheral device types.
constexpr int kScsiDisk = 0;
constexpr int kScsiCdrom = 5;

// A sysfs attribute's text; its first line is all it has.
std::string ReadAttribute(const fs::path& file) {
    std::ifstream stream(file);
    std::string line;
    // A missing file gives an empty line and so an empty text; SysfsAttributeText strips the
    // padding.
    std::getline(stream, line);
    return SysfsAttributeText(line);
}

bool IsOnUsb(const fs::path& entry) {
    std::error_code error;
    const std::string device = fs::canonical(entry, error).string();
    // The resolved path of a USB device runs through a usb bus node; an entry that does not
    // resolve counts as not on USB.
    return !error && device.find("/usb") != std::string::npos;
}

// The identity of a USB block device of the wanted SCSI type; empty for any other.
std::string UsbStorageIdentity(const fs::path& entry, std::uint32_t deviceType) {
    std::error_code error;
    // Partitions are skipped so that each disk is listed once, and entries without a device link
    // have no SCSI attributes to read.
    if (fs::exists(entry / "partition", error) || !fs::exists(entry / "device", error) ||
        !IsOnUsb(entry))
        return {};
    const std::string type = ReadAttribute(entry / "device" / "type");
    const int wanted = deviceType == DEVICE_TYPE_USB_DISK ? kScsiDisk : kScsiCdrom;
    // The type is compared as text: "0" for a disk, "5" for a CD-ROM.
    if (type != std::to_string(wanted)) return {};
    return UsbStorageIdentityText(deviceType, ReadAttribute(entry / "device" / "vendor"),
                                  ReadAttribute(entry / "device" / "model"),
                                  ReadAttribute(entry / "device" / "rev"));
}

}  // namespace

QXR EnumUDKDevices(char (*names)[kMaxDevicePath], std::uint32_t max, std::uint32_t* count,
                   std::uint32_t deviceType, bool extended) {
    return EnumUDKDevices("/sys", names, max, count, deviceType, extended);
}

QXR EnumUDKDevices(const std::string& sysfsRoot, char (*names)[kMaxDevicePath], std::uint32_t max,
                   std::uint32_t* count, std::uint32_t deviceType, bool extended) {
    if (!names || !count ||
        (deviceType != DEVICE_TYPE_USB_DISK && deviceType != DEVICE_TYPE_USB_CDROM))
        return QXR_INVALID_PARAM;
    // names must hold max slots; they are zeroed first so that unused slots read empty, even when
    // listing then fails.
    std::memset(names, 0, sizeof(*names) * max);
    *count = 0;
    std::vector<fs::path> entries;
    std::error_code error;
    // The error_code form makes an unreadable folder, or a failure part-way, end the walk instead
    // of throwing.
    for (auto it = fs::directory_iterator(fs::path(sysfsRoot) / "class" / "block", error);
         !error && it != fs::end(it); it.increment(error))
        entries.push_back(it->path());
    // Any listing failure gives QXR_NOT_SUPPORTED, with names zeroed and *count 0.
    if (error) return QXR_NOT_SUPPORTED;
    // Directory order is unspecified; sorting makes the result follow the names, e.g. sda before
    // sdb.
    std::sort(entries.begin(), entries.end());
    for (const fs::path& entry : entries) {
        if (*count == max) break;
        const std::string identity = UsbStorageIdentity(entry, deviceType);
        if (identity.empty() || !IsSupportedDevicePath(identity.c_str(), deviceType, extended))
            continue;
        const std::string node = "/dev/" + entry.filename().string();
        // A node too long for a slot with its zero byte is skipped without using a slot.
        if (node.size() >= kMaxDevicePath) continue;
        std::memcpy(names[*count], node.c_str(), node.size() + 1);
        ++*count;
    }
    return QXR_OK;
}

QXR EnumUsbDiskDevices(char (*names)[kMaxDevicePath], std::uint32_t max, std::uint32_t* count,
                       bool extended) {
    return EnumUDKDevices(names, max, count, DEVICE_TYPE_USB_DISK, extended);
}

QXR EnumUsbCdromDevices(char (*names)[kMaxDevicePath], std::uint32_t max, std::uint32_t* count,
                        bool extended) {
    return EnumUDKDevices(names, max, count, DEVICE_TYPE_USB_CDROM, extended);
}
