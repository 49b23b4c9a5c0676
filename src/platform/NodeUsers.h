// Who may read and write a file, as its mode bits and POSIX access list say: the owner, the
// users and groups the list names, the owning group and the others, each with the rights
// the list's mask leaves them. Root may open any file and is not listed.
//
// A shared object made for the users of a device node gets the node's list, so that exactly
// the users the node lets in reach it; an object found under its name is taken only when
// its owner may open the node and it lets in no one more and no one less than the node.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

class CNodeUsers {
public:
    // Of a path or an open file; nothing when it cannot be read or its list is malformed.
    static std::optional<CNodeUsers> OfPath(const std::string& path);
    static std::optional<CNodeUsers> OfFile(int fd);

    // Whether the object (these users) may stand for the node's users.
    bool StandsFor(const CNodeUsers& node) const;
    // Gives the open object fd, owned by this process, the node's users; false when the
    // file system keeps no access list the node's users need.
    bool GiveTo(int fd) const;

    // Changes whenever the users change, as a seat's rule moves a node to another user.
    std::uint64_t Fingerprint() const;
    // Whether no one but uid and root may write: no other user the list or the mode bits
    // name, no group (its members are not known here) and not the others.
    bool LetsWriteOnly(std::uint32_t uid) const;

private:
    // id: the rights left to it (read 4, write 2)
    using Rights = std::map<std::uint32_t, unsigned>;

    static std::optional<CNodeUsers> _Of(const struct stat& status, const std::string& list);
    // The rights the node's entry for the user or group leaves; nothing when none names it.
    std::optional<unsigned> _User(std::uint32_t uid) const;
    std::optional<unsigned> _Group(std::uint32_t gid) const;
    bool _OwnerMayOpen(const CNodeUsers& node) const;
    bool _ReachesEveryone(const CNodeUsers& node) const;
    bool _LetsInNoMore(const CNodeUsers& node) const;

    std::uint32_t m_owner = 0;
    unsigned m_ownerRights = 0;
    std::uint32_t m_group = 0;
    unsigned m_groupRights = 0;
    Rights m_users;
    Rights m_groups;
    unsigned m_othersRights = 0;
};
