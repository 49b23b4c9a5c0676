/*
 * Chooses and prepares the folder that holds the channel's socket files, making it and its parent
 * private. Also makes the two kinds of receiver file name used in that folder: random ones for
 * anonymous receivers and prefixed ones for named receivers.
 */
#include "platform/BroadcastFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <random>

#include "platform/Broadcast.h"
#include "platform/BroadcastSocket.h"
#include "platform/EnvironmentPath.h"
#include "platform/PrivateFolder.h"
#include "platform/UserObjectFolder.h"

namespace {

bool IsOwnFolder(const char* path) {
    struct stat status {};
    // stat follows links, so a link to a folder counts here when the effective user owns the
    // target.
    return ::stat(path, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid();
}

// The folder that holds the channel folder, which is made private like it.
QXR ProductRuntimeFolder(std::string* folder) {
    const char* runtime = EnvironmentPath("XDG_RUNTIME_DIR");
    // A relative path, or a folder owned by someone else, falls back to the user's object folder.
    if (runtime && runtime[0] == '/' && IsOwnFolder(runtime)) {
        *folder = std::string(runtime) + "/qxk40652";
        return QXR_OK;
    }
    return UserObjectFolder(folder);
}

bool NameCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

}  // namespace

QXR BroadcastFolder(bool create, std::string* folder) {
    if (const char* root = EnvironmentPath("QXK_BROADCAST_ROOT")) {
        *folder = root;
    } else {
        std::string parent;
        if (QXR status = ProductRuntimeFolder(&parent); status != QXR_OK) return status;
        // The parent is made private before its broadcast subfolder. An override from
        // QXK_BROADCAST_ROOT skips this step, and only the given folder is checked.
        if (QXR status = PrivateFolder(parent, create); status != QXR_OK) return status;
        *folder = parent + "/broadcast";
    }
    return PrivateFolder(*folder, create);
}

std::string AnonymousReceiverFileName() {
    std::random_device random;
    // Two 32-bit draws are joined into 64 bits and printed as 16 hex digits after the pid. A clash
    // with an existing file is left to the caller's retry.
    const std::uint64_t unique = (std::uint64_t{random()} << 32) | random();
    char name[64];
    std::snprintf(name, sizeof name, "r.%ld.%016" PRIx64, static_cast<long>(::getpid()), unique);
    return name;
}

// With the two-character prefix, the longest allowed receiver name still fits the socket file name
// limit. CSocketAddress::Set therefore never refuses a name made here for its length.
static_assert(sizeof "n." - 1 + CBroadcastChannel::kMaxReceiverNameLength <=
              kMaxSocketFileNameLength);

QXR NamedReceiverFileName(const std::string& name, std::string* fileName) {
    if (name.empty() || name.size() > CBroadcastChannel::kMaxReceiverNameLength ||
        !std::all_of(name.begin(), name.end(), NameCharacter))
        return QXR_INVALID_PARAM;
    *fileName = "n." + name;
    return QXR_OK;
}
