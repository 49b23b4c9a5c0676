// An access list on a file that lets one user in beside its owner, as a seat's udev rule
// grants a key's node: the mode's group bits then show the list's mask.
#pragma once

#include <sys/types.h>
#include <sys/xattr.h>

#include <array>
#include <cstdint>
#include <string>

inline bool GrantUser(const std::string& path, uid_t user) {
    struct Entry {
        std::uint16_t tag;
        std::uint16_t perm;
        std::uint32_t id;
    };
    struct List {
        std::uint32_t version = 2;
        std::array<Entry, 5> entries;
    } list;
    constexpr std::uint32_t kNoId = 0xFFFFFFFF;
    list.entries = {Entry{0x01, 6, kNoId}, Entry{0x02, 6, user}, Entry{0x04, 0, kNoId},
                    Entry{0x10, 6, kNoId}, Entry{0x20, 0, kNoId}};
    return ::setxattr(path.c_str(), "system.posix_acl_access", &list, sizeof(list), 0) == 0;
}
