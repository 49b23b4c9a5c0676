// What tells one device node from another made at the same path: a node made anew (the key
// plugged in again) differs in inode, device number or change time.
#pragma once

#include <cstdint>
#include <string>

struct NodeIdentity {
    std::uint64_t inode = 0;
    std::uint64_t rdev = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;
    bool operator==(const NodeIdentity&) const = default;
};

// All zero when the path names no node.
NodeIdentity NodeIdentityOf(const std::string& path);
