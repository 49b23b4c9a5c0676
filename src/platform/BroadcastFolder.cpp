#include "platform/BroadcastFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "platform/Broadcast.h"

namespace {

// The folder must be the user's own: opened without following a link, owned by the
// effective user, and closed to everybody else.
QXR PrivateFolder(const std::string& path, bool create) {
    if (create && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return QXR_FAILED;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return QXR_FILE_NOT_EXIST;
        return errno == ENOTDIR || errno == ELOOP || errno == EACCES ? QXR_ACCESS_DENIED
                                                                     : QXR_FAILED;
    }
    struct stat status {};
    QXR result = QXR_OK;
    if (::fstat(fd, &status) != 0) {
        result = QXR_FAILED;
    } else if (status.st_uid != ::geteuid() ||
               ((status.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)) {
        result = QXR_ACCESS_DENIED;
    }
    ::close(fd);
    return result;
}

bool IsOwnFolder(const char* path) {
    struct stat status {};
    return ::stat(path, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid();
}

// The folder that holds the channel folder, which is made private like it.
std::string ProductRuntimeFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/' && IsOwnFolder(runtime))
        return std::string(runtime) + "/qxk40652";
    return "/tmp/qxk40652-" + std::to_string(::geteuid());
}

bool NameCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

}  // namespace

QXR BroadcastFolder(bool create, std::string* folder) {
    if (const char* root = std::getenv("QXK_BROADCAST_ROOT"); root && *root) {
        *folder = root;
    } else {
        const std::string parent = ProductRuntimeFolder();
        if (QXR status = PrivateFolder(parent, create); status != QXR_OK) return status;
        *folder = parent + "/broadcast";
    }
    return PrivateFolder(*folder, create);
}

std::string AnonymousReceiverFileName() {
    std::random_device random;
    const std::uint64_t unique = (std::uint64_t{random()} << 32) | random();
    char name[64];
    std::snprintf(name, sizeof name, "r.%ld.%016" PRIx64, static_cast<long>(::getpid()), unique);
    return name;
}

QXR NamedReceiverFileName(const std::string& name, std::string* fileName) {
    if (name.empty() || name.size() > CBroadcastChannel::kMaxNameLength ||
        !std::all_of(name.begin(), name.end(), NameCharacter))
        return QXR_INVALID_PARAM;
    *fileName = "n." + name;
    return QXR_OK;
}
