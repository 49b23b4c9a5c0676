#include "device/NodeIdentity.h"

#include <sys/stat.h>

NodeIdentity NodeIdentityOf(const std::string& path) {
    struct stat node {};
    if (::stat(path.c_str(), &node) != 0) return {};
    return {static_cast<std::uint64_t>(node.st_ino), static_cast<std::uint64_t>(node.st_rdev),
            static_cast<std::int64_t>(node.st_ctim.tv_sec),
            static_cast<std::int64_t>(node.st_ctim.tv_nsec)};
}
