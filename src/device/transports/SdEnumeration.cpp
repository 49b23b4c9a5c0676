/*
 * Finds the mount points of SD keys. ListSdDrives reads the mount table, and IsKeyDrive checks
 * each mount not yet listed: first that it comes from a removable disk or sits in the registry's
 * drive folder, then that its point is a directory, then its size, then that CDevSD accepts its
 * placeholder file. EnumSDDrives packs the result as zero-terminated strings, and EnumSDDevices
 * packs it into fixed-size name slots. Both set the process-wide flag that IsSdTransportSetUp
 * reports, even when they then fail.
 */
#include "device/transports/SdEnumeration.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "device/transports/DevSD.h"
#include "device/transports/HidEnumeration.h"
#include "device/transports/MountTable.h"
#include "device/transports/SysfsText.h"
#include "platform/Registry.h"

namespace fs = std::filesystem;

namespace {

// Smaller media hold no key.
constexpr unsigned long long kMinDriveSize = 0x500000;

// Set by either probe on entry and never cleared; atomic, so that any thread may probe or ask.
std::atomic<bool> g_bSetUp{false};

// False only when the table cannot be opened; an empty table gives no mounts and no drives.
bool ReadMounts(const std::string& table, std::vector<MountEntry>* mounts) {
    std::ifstream file(table);
    if (!file) return false;
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    *mounts = ParseMountTable(text);
    return true;
}

// A partition's medium is its disk's: sysfs has the partition inside the disk's folder.
bool IsRemovableMedium(const std::string& source, const std::string& sysfsRoot) {
    // Only device nodes are looked up, so sources such as tmpfs or a network share are never
    // treated as removable.
    if (!source.starts_with("/dev/")) return false;
    std::error_code error;
    fs::path device = fs::canonical(source, error);
    // A node that does not resolve is still looked up by its own file name, e.g. /dev/sdb1 gives
    // sdb1.
    if (error) device = source;
    std::string name;
    if (!BlockEntryName(device.string(), &name)) return false;
    fs::path disk = fs::canonical(fs::path(sysfsRoot) / "class" / "block" / name, error);
    if (error) return false;
    // E.g. class/block/sdb1 resolves to a folder inside the one of sdb, and that parent carries
    // the removable flag.
    if (fs::exists(disk / "partition", error)) disk = disk.parent_path();
    std::ifstream removable(disk / "removable");
    std::string flag;
    std::getline(removable, flag);
    return IsSysfsFlagSet(flag);
}

// A trailing slash is dropped so that folder "/media/" matches "/media" and "/media/sd", while the
// "/" suffix keeps out "/mediax".
bool IsInFolder(const std::string& point, const std::string& folder) {
    if (folder.empty()) return false;
    const std::string base = folder.ends_with('/') ? folder.substr(0, folder.size() - 1) : folder;
    return point == base || point.starts_with(base + "/");
}

// Compares the total size, f_blocks times f_frsize, not the free space; 0x500000 bytes is 5 MiB.
bool HoldsEnoughRoom(const std::string& point) {
    struct statvfs status {};
    return ::statvfs(point.c_str(), &status) == 0 &&
           static_cast<unsigned long long>(status.f_blocks) * status.f_frsize >= kMinDriveSize;
}

// The mount point itself is looked at last: a mount of another kind (a network share that
// does not answer) is never touched.
bool IsKeyDrive(const MountEntry& mount, const SdDriveSources& sources) {
    if (!IsRemovableMedium(mount.source, sources.sysfsRoot) &&
        !IsInFolder(mount.point, sources.driveFolder))
        return false;
    std::error_code error;
    if (!fs::is_directory(mount.point, error)) return false;  // a file bound somewhere
    std::uint32_t commOffset = 0;
    // The short-circuit means the placeholder file is read only on file systems big enough; the
    // offset it yields is not used here.
    return HoldsEnoughRoom(mount.point) &&
           CDevSD::CheckPHFileAndLoadCommOffset(mount.point.c_str(), &commOffset) == QXR_OK;
}

QXR ListSdDrives(const SdDriveSources& sources, std::vector<std::string>* drives) {
    std::vector<MountEntry> mounts;
    if (!ReadMounts(sources.mountTable, &mounts)) return QXR_SD_ENUM_FAILED;
    for (const MountEntry& mount : mounts) {
        // A point mounted more than once is listed once.
        if (std::find(drives->begin(), drives->end(), mount.point) == drives->end() &&
            IsKeyDrive(mount, sources))
            drives->push_back(mount.point);
    }
    return QXR_OK;
}

SdDriveSources SystemSources() {
    SdDriveSources sources;
    sources.driveFolder = SdDriveFolder();
    return sources;
}

}  // namespace

bool IsSdTransportSetUp() { return g_bSetUp; }

std::string SdDriveFolder() {
    CRegKey key;
    std::string folder;
    // Any failure to open the key or read the value gives an empty folder, which IsInFolder never
    // matches.
    if (CRegKey::Open(RegHive::LocalMachine, kDeviceRegistryKey, &key) == ERROR_SUCCESS &&
        key.QueryString("SDDriveFolder", &folder) == ERROR_SUCCESS)
        return folder;
    return {};
}

QXR EnumSDDrives(char* list, std::uint32_t* length, std::uint32_t* count) {
    return EnumSDDrives(SystemSources(), list, length, count);
}

QXR EnumSDDrives(const SdDriveSources& sources, char* list, std::uint32_t* length,
                 std::uint32_t* count) {
    // Set before the arguments are checked, so even a call that fails enables the transport.
    g_bSetUp = true;
    // count is needed only with list; a size query may pass neither.
    if (!length || (list && !count)) return QXR_INVALID_PARAM;
    std::vector<std::string> drives;
    const QXR status = ListSdDrives(sources, &drives);
    if (status != QXR_OK) return status;

    std::string text;
    for (const std::string& drive : drives) text.append(drive).push_back('\0');
    // Each name already ends in a zero byte, and one more closes the list; e.g. "/m/a" and "/m/b"
    // give "/m/a\0/m/b\0\0", 11 bytes, and no drives give two zeros.
    text.resize(drives.empty() ? 2 : text.size() + 1, '\0');
    const bool bFits = text.size() <= *length;
    // The caller's room is kept before *length is overwritten with the size the list needs.
    const auto room = *length;
    *length = static_cast<std::uint32_t>(text.size());
    if (count) *count = static_cast<std::uint32_t>(drives.size());
    // With list null this is a size query: *length and *count are set and the call succeeds.
    if (!list) return QXR_OK;
    if (!bFits) return QXR_BUFFER_TOO_SMALL;
    std::memcpy(list, text.data(), std::min<std::size_t>(text.size(), room));
    return QXR_OK;
}

QXR EnumSDDevices(char (*names)[kMaxDevicePath], std::uint32_t max, std::uint32_t* count, bool) {
    g_bSetUp = true;
    if (!names || !count) return QXR_INVALID_PARAM;
    // names must hold max slots; all of them are zeroed so that unused slots read as empty
    // strings, even when the mount table then fails.
    std::memset(names, 0, sizeof(*names) * max);
    *count = 0;
    std::vector<std::string> drives;
    const QXR status = ListSdDrives(SystemSources(), &drives);
    if (status != QXR_OK) return status;
    for (const std::string& drive : drives) {
        // Drives beyond max are dropped, and a path too long for a slot with its zero byte is
        // skipped without using a slot.
        if (*count == max) break;
        if (drive.size() >= kMaxDevicePath) continue;
        std::memcpy(names[*count], drive.c_str(), drive.size() + 1);
        ++*count;
    }
    return QXR_OK;
}
