// An access list on a file that lets users in beside its owner, as a seat's udev rule
// grants a key's node (and an administrator may add to it): the mode's group bits then
// show the list's mask.
#pragma once

#include <sys/types.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

inline bool GrantUsers(const std::string& path, std::initializer_list<uid_t> users) {
    struct Entry {
        std::uint16_t tag;
        std::uint16_t perm;
        std::uint32_t id;
    };
    constexpr std::uint32_t kNoId = 0xFFFFFFFF;
    std::vector<uid_t> sorted(users);
    std::ranges::sort(sorted);
    std::vector<unsigned char> list;
    const auto add = [&list](const auto& value) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
        list.insert(list.end(), bytes, bytes + sizeof value);
    };
    add(std::uint32_t{2});
    add(Entry{0x01, 6, kNoId});
    for (const uid_t user : sorted) add(Entry{0x02, 6, user});
    add(Entry{0x04, 0, kNoId});
    add(Entry{0x10, 6, kNoId});
    add(Entry{0x20, 0, kNoId});
    return ::setxattr(path.c_str(), "system.posix_acl_access", list.data(), list.size(), 0) == 0;
}

inline bool GrantUser(const std::string& path, uid_t user) { return GrantUsers(path, {user}); }
