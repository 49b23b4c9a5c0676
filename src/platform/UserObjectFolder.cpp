/*
 * Tries the per-uid folder under /dev/shm first, through PrivateFolder. Only QXR_ACCESS_DENIED
 * leads to a fallback: a fixed folder under /run for root, and for other users a folder named by
 * the boot inside ~/.cache. Any other status is returned as it is.
 */
#include "platform/UserObjectFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "platform/PrivateFolder.h"
#include "platform/UserHome.h"

namespace {

constexpr const char* kRootFallback = "/run/qxk40652";
constexpr const char* kBootIdFile = "/proc/sys/kernel/random/boot_id";

QXR HomeFallback(std::string* folder) {
    std::string home;
    if (UserHomeFolder(&home) != QXR_OK) return QXR_ACCESS_DENIED;
    if (!IsClosedFolder(home)) return QXR_ACCESS_DENIED;
    std::string bootId;
    // The kernel's boot id is read as one line; if it cannot be read, or the line is empty, the
    // call fails rather than reusing one folder across boots.
    if (!std::getline(std::ifstream(kBootIdFile), bootId) || bootId.empty()) return QXR_FAILED;
    const std::string cache = home + "/.cache";
    // An existing .cache is accepted, but it must then pass IsClosedFolder like the home itself.
    if (::mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) return QXR_FAILED;
    if (!IsClosedFolder(cache)) return QXR_ACCESS_DENIED;
    const std::string objects = cache + "/qxk40652-objects-" + bootId;
    if (QXR status = PrivateFolder(objects, true)) return status;
    *folder = objects;
    return QXR_OK;
}

}  // namespace

QXR UserObjectFolder(std::string* folder) {
    const uid_t uid = ::geteuid();
    const std::string primary =
        std::string(SharedMemoryFolder()) + "/qxk40652." + std::to_string(uid);
    const QXR status = PrivateFolder(primary, true);
    if (status == QXR_OK) *folder = primary;
    // On QXR_OK this returns with the folder set; on any other error except access denied it
    // returns without trying a fallback.
    if (status != QXR_ACCESS_DENIED) return status;
    if (uid != 0) return HomeFallback(folder);
    if (QXR fallback = PrivateFolder(kRootFallback, true)) return fallback;
    *folder = kRootFallback;
    return QXR_OK;
}

const char* SharedMemoryFolder() { return "/dev/shm"; }
