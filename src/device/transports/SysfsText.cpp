/*
 * Turns sysfs attribute contents into plain text and builds the names the enumerations compare:
 * the first line trimmed of spaces, whether a flag reads 1, a device path's entry name under
 * class/block, and the USBSTOR identity of a USB disk or CD-ROM.
 */
#include "device/transports/SysfsText.h"

#include <algorithm>

#include "device/DeviceRecords.h"

namespace {

// Spaces become underscores, as in a Windows device identity.
std::string IdentityWord(std::string_view text) {
    std::string word(text);
    // E.g. a model "Flash Disk" becomes "Flash_Disk".
    std::replace(word.begin(), word.end(), ' ', '_');
    return word;
}

}  // namespace

std::string SysfsAttributeText(std::string_view contents) {
    // With no newline, find gives npos and substr keeps the whole text.
    const std::string_view line = contents.substr(0, contents.find('\n'));
    const std::size_t first = line.find_first_not_of(' ');
    // Only spaces are trimmed: "  ABC  \n" gives "ABC", and an empty or all-space line gives "".
    if (first == std::string_view::npos) return {};
    return std::string(line.substr(first, line.find_last_not_of(' ') - first + 1));
}

// Only exactly "1" after trimming counts as set.
bool IsSysfsFlagSet(std::string_view contents) { return SysfsAttributeText(contents) == "1"; }

bool BlockEntryName(std::string_view devicePath, std::string* name) {
    // The system calls would see a path cut at a zero byte: "..\0x" as "..".
    if (devicePath.find('\0') != std::string_view::npos) return false;
    const std::size_t slash = devicePath.rfind('/');
    const std::string_view last =
        slash == std::string_view::npos ? devicePath : devicePath.substr(slash + 1);
    // A path that ends in a slash leaves an empty last part: "/dev/sdb" gives "sdb", while "/dev/"
    // fails.
    if (last.empty() || last == "." || last == "..") return false;
    *name = last;
    return true;
}

std::string UsbStorageIdentityText(std::uint32_t deviceType, std::string_view vendor,
                                   std::string_view model, std::string_view rev) {
    // Any type other than DEVICE_TYPE_USB_DISK is written as CDROM.
    return std::string("USBSTOR#") + (deviceType == DEVICE_TYPE_USB_DISK ? "DISK" : "CDROM") +
           "&VEN_" + IdentityWord(vendor) + "&PROD_" + IdentityWord(model) + "&REV_" +
           IdentityWord(rev);
}
