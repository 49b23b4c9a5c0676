#include "device/NodeIdentity.h"

#include <sys/stat.h>

// A file that stands for a key (the virtual key's node, served from a file system of its
// own) is told apart by that file system in place of a device number.
NodeIdentity NodeIdentityOf(const std::string& path) {
    struct stat node {};
    if (::stat(path.c_str(), &node) != 0) return {};
    const dev_t device = S_ISCHR(node.st_mode) ? node.st_rdev : node.st_dev;
    return {static_cast<std::uint64_t>(node.st_ino), static_cast<std::uint64_t>(device),
            static_cast<std::int64_t>(node.st_ctim.tv_sec),
            static_cast<std::int64_t>(node.st_ctim.tv_nsec)};
}
