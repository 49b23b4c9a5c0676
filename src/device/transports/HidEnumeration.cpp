/*
 * Lists hidraw nodes for the HID probe. HidDeviceFolder picks the folder from an environment
 * setting, then a registry value, then /dev. ListNodes gathers that folder's entries named
 * hidrawN, ordered by N. EnumHIDDevices then copies into the caller's fixed-size array each path
 * that fits and that the filter accepts for DEVICE_TYPE_HID.
 */
#include "device/transports/HidEnumeration.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "device/DeviceFilter.h"
#include "device/transports/HidNodeName.h"
#include "platform/EnvironmentPath.h"
#include "platform/Registry.h"

namespace fs = std::filesystem;

namespace {

// The folder's hidraw nodes by number. Nodes need not be character devices: a key served
// through FUSE is a regular file.
bool ListNodes(const fs::path& folder, std::vector<std::string>* paths) {
    std::vector<std::pair<unsigned long, std::string>> nodes;
    std::error_code error;
    // The error_code overloads end the loop on a missing folder or a failed step without throwing.
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::end(it);
         it.increment(error)) {
        unsigned long number = 0;
        if (HidNodeNumber(it->path().filename().string(), &number))
            nodes.emplace_back(number, it->path().string());
    }
    // A listing error drops every name found so far.
    if (error) return false;
    // Sorting by number puts hidraw2 before hidraw10, which a plain string order would not.
    std::sort(nodes.begin(), nodes.end());
    for (auto& node : nodes) paths->push_back(std::move(node.second));
    return true;
}

}  // namespace

std::string HidDeviceFolder() {
    if (const char* folder = EnvironmentPath("QXK_HID_DEVICE_FOLDER")) return folder;
    CRegKey key;
    std::string folder;
    // An empty registry value counts as unset and falls through to /dev.
    if (CRegKey::Open(RegHive::LocalMachine, kDeviceRegistryKey, &key) == ERROR_SUCCESS &&
        key.QueryString("HidDeviceFolder", &folder) == ERROR_SUCCESS && !folder.empty())
        return folder;
    return "/dev";
}

QXR EnumHIDDevices(char (*names)[kMaxDevicePath], std::uint32_t max, std::uint32_t* count,
                   bool extended) {
    if (!names || !count) return QXR_INVALID_PARAM;
    // All max entries are cleared even when fewer are filled; when max is 0, nothing is touched.
    std::memset(names, 0, sizeof(*names) * max);
    *count = 0;
    std::vector<std::string> paths;
    if (!ListNodes(HidDeviceFolder(), &paths)) return QXR_NOT_SUPPORTED;
    for (const std::string& path : paths) {
        // Nodes beyond max are ignored without an error.
        if (*count == max) break;
        // The copy includes the terminator, so a path of kMaxDevicePath characters or more is
        // skipped.
        if (path.size() >= kMaxDevicePath ||
            !IsSupportedDevicePath(path.c_str(), DEVICE_TYPE_HID, extended))
            continue;
        std::memcpy(names[*count], path.c_str(), path.size() + 1);
        ++*count;
    }
    return QXR_OK;
}
