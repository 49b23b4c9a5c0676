/*
 * Reads a file's owner, group and mode bits together with its POSIX access list, compares an
 * object's users with a device node's, and gives a new object the node's users. OfPath and OfFile
 * read stat and the raw attribute, and _Of decodes them into one CNodeUsers. StandsFor joins three
 * checks: the object's owner may open the node, everyone the node lets in reaches the object, and
 * the object lets no extra writer in. GiveTo writes either plain mode bits or a new list.
 */
#include "platform/NodeUsers.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Linux keeps the list in this attribute: a version word followed by 8-byte entries of tag,
// permission and id.
constexpr const char* kAccessListName = "system.posix_acl_access";
constexpr std::uint32_t kListVersion = 2;
constexpr std::uint16_t kUserObj = 0x01;
constexpr std::uint16_t kUser = 0x02;
constexpr std::uint16_t kGroupObj = 0x04;
constexpr std::uint16_t kGroup = 0x08;
constexpr std::uint16_t kMask = 0x10;
constexpr std::uint16_t kOther = 0x20;
constexpr std::uint32_t kNoId = 0xFFFFFFFF;
// Rights keep only read (4) and write (2); execute is dropped.
constexpr unsigned kReadWrite = 6;
constexpr unsigned kWrite = 2;

// Mirrors one entry of the attribute byte for byte; the static_assert rules out padding.
struct Entry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
};
static_assert(sizeof(Entry) == 8);

// Both bits are needed, and an absent entry (nothing) counts as no right.
bool IsReadWrite(std::optional<unsigned> rights) {
    return rights && (*rights & kReadWrite) == kReadWrite;
}
bool Writes(std::optional<unsigned> rights) { return rights && (*rights & kWrite) != 0; }

// The attribute's value; empty when the file keeps no list, nothing when it cannot be read.
template <typename Get>
std::optional<std::string> ReadList(Get get) {
    // The list can grow between asking its size and reading it, which gives ERANGE; up to four
    // tries are made before giving up.
    for (int round = 0; round < 4; ++round) {
        const ssize_t size = get(nullptr, 0);
        if (size < 0) {
            if (errno == ENODATA || errno == ENOTSUP) return std::string();
            return std::nullopt;
        }
        std::string list(static_cast<std::size_t>(size), '\0');
        const ssize_t read = get(list.data(), list.size());
        if (read >= 0) {
            list.resize(static_cast<std::size_t>(read));
            return list;
        }
        if (errno != ERANGE) return std::nullopt;
    }
    return std::nullopt;
}

// FNV-1a step over the value's four bytes, lowest first.
void Mix(std::uint64_t* hash, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        *hash ^= (value >> (8 * i)) & 0xFF;
        *hash *= 0x100000001B3ull;
    }
}

}  // namespace

std::optional<CNodeUsers> CNodeUsers::OfPath(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    const std::optional<std::string> list = ReadList([&path](char* data, std::size_t size) {
        return ::getxattr(path.c_str(), kAccessListName, data, size);
    });
    return list ? _Of(status, *list) : std::nullopt;
}

std::optional<CNodeUsers> CNodeUsers::OfFile(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::nullopt;
    const std::optional<std::string> list = ReadList([fd](char* data, std::size_t size) {
        return ::fgetxattr(fd, kAccessListName, data, size);
    });
    return list ? _Of(status, *list) : std::nullopt;
}

// Mode bits give the base: mode 0640 gives owner 6, group 4, others 0. A list's entries then
// replace them; a size that is not a version word plus whole entries, another version or an
// unknown tag makes the list malformed.
std::optional<CNodeUsers> CNodeUsers::_Of(const struct stat& status, const std::string& list) {
    CNodeUsers users;
    users.m_owner = status.st_uid;
    users.m_group = status.st_gid;
    users.m_ownerRights = (status.st_mode >> 6) & kReadWrite;
    users.m_groupRights = (status.st_mode >> 3) & kReadWrite;
    users.m_othersRights = status.st_mode & kReadWrite;
    if (list.empty()) return users;
    std::uint32_t version = 0;
    if (list.size() < sizeof(version) || (list.size() - sizeof(version)) % sizeof(Entry) != 0)
        return std::nullopt;
    std::memcpy(&version, list.data(), sizeof(version));
    if (version != kListVersion) return std::nullopt;
    // Without a mask entry nothing is masked.
    unsigned mask = kReadWrite;
    for (std::size_t at = sizeof(version); at < list.size(); at += sizeof(Entry)) {
        Entry entry{};
        std::memcpy(&entry, list.data() + at, sizeof(entry));
        const unsigned rights = entry.perm & kReadWrite;
        switch (entry.tag) {
            case kUserObj:
                users.m_ownerRights = rights;
                break;
            case kUser:
                users.m_users[entry.id] = rights;
                break;
            case kGroupObj:
                users.m_groupRights = rights;
                break;
            case kGroup:
                users.m_groups[entry.id] = rights;
                break;
            case kMask:
                mask = rights;
                break;
            case kOther:
                users.m_othersRights = rights;
                break;
            default:
                return std::nullopt;
        }
    }
    // As POSIX does, the mask limits the owning group and the named entries, but never the owner
    // or the others.
    users.m_groupRights &= mask;
    for (Rights* named : {&users.m_users, &users.m_groups})
        for (auto& [id, rights] : *named) rights &= mask;
    return users;
}

// The owner's rights win over a named entry for the same uid.
std::optional<unsigned> CNodeUsers::_User(std::uint32_t uid) const {
    if (uid == m_owner) return m_ownerRights;
    const auto found = m_users.find(uid);
    return found == m_users.end() ? std::nullopt : std::optional(found->second);
}

std::optional<unsigned> CNodeUsers::_Group(std::uint32_t gid) const {
    if (gid == m_group) return m_groupRights;
    const auto found = m_groups.find(gid);
    return found == m_groups.end() ? std::nullopt : std::optional(found->second);
}

// A file's group is one its owner belongs to, unless root gave it.
bool CNodeUsers::_OwnerMayOpen(const CNodeUsers& node) const {
    if (m_owner == ::geteuid() || m_owner == 0) return true;
    if (const std::optional<unsigned> named = node._User(m_owner)) return IsReadWrite(named);
    return IsReadWrite(node._Group(m_group)) || IsReadWrite(node.m_othersRights);
}

// Every user or group the node gives read-write, root excepted, must get read-write on the object
// through its own entries. If the node is open to others, so must the object be.
bool CNodeUsers::_ReachesEveryone(const CNodeUsers& node) const {
    if (node.m_owner != 0 && IsReadWrite(node.m_ownerRights) && !IsReadWrite(_User(node.m_owner)))
        return false;
    for (const auto& [uid, rights] : node.m_users)
        if (uid != 0 && IsReadWrite(rights) && !IsReadWrite(_User(uid))) return false;
    if (IsReadWrite(node.m_groupRights) && !IsReadWrite(_Group(node.m_group))) return false;
    for (const auto& [gid, rights] : node.m_groups)
        if (IsReadWrite(rights) && !IsReadWrite(_Group(gid))) return false;
    if (!IsReadWrite(node.m_othersRights)) return true;
    // Whom the node lets in as others, no entry of the object may keep out.
    if (!IsReadWrite(m_othersRights)) return false;
    // A user the object names but the node does not reaches the node as one of the others, so the
    // object must give it read-write too.
    for (const auto& [uid, rights] : m_users)
        if (!node._User(uid) && !IsReadWrite(rights)) return false;
    if (!node._Group(m_group) && !IsReadWrite(m_groupRights)) return false;
    for (const auto& [gid, rights] : m_groups)
        if (!node._Group(gid) && !IsReadWrite(rights)) return false;
    return true;
}

// Every writer the object names must be let in read-write by the node: root always, a named user
// by its entry in the node or else by the node's others, a group by its entry or the node's
// others.
bool CNodeUsers::_LetsInNoMore(const CNodeUsers& node) const {
    const bool othersOpenNode = IsReadWrite(node.m_othersRights);
    auto userMay = [&node, othersOpenNode](std::uint32_t uid) {
        const std::optional<unsigned> named = node._User(uid);
        return uid == 0 || (named ? IsReadWrite(named) : othersOpenNode);
    };
    auto groupMay = [&node, othersOpenNode](std::uint32_t gid) {
        return IsReadWrite(node._Group(gid)) || othersOpenNode;
    };
    for (const auto& [uid, rights] : m_users)
        if (Writes(rights) && !userMay(uid)) return false;
    if (Writes(m_groupRights) && !groupMay(m_group)) return false;
    for (const auto& [gid, rights] : m_groups)
        if (Writes(rights) && !groupMay(gid)) return false;
    if (Writes(m_othersRights) && !othersOpenNode) return false;
    // Whom the node names and keeps out, the object keeps out too.
    if (node.m_owner != m_owner && !IsReadWrite(node.m_ownerRights) &&
        Writes(_User(node.m_owner).value_or(m_othersRights)))
        return false;
    // Named entries of the node that deny rights must deny writing on the object too, the object's
    // others rights standing in when it has no entry.
    for (const auto& [uid, rights] : node.m_users)
        if (uid != m_owner && !IsReadWrite(rights) && Writes(_User(uid).value_or(m_othersRights)))
            return false;
    return true;
}

bool CNodeUsers::StandsFor(const CNodeUsers& node) const {
    return _OwnerMayOpen(node) && _ReachesEveryone(node) && _LetsInNoMore(node);
}

// This object holds the node's users. The node's group is set when allowed; on EPERM the file
// keeps its group, which then gets the node's rights for it or else the others' rights. Example:
// node owner 1000 with 6, group 1001 with 6, others 0, creator 1000 and the chown taking effect
// leave no named entries, so fchmod sets mode 0660.
bool CNodeUsers::GiveTo(int fd) const {
    const uid_t creator = ::geteuid();
    struct stat made {};
    if (::fchown(fd, static_cast<uid_t>(-1), m_group) != 0 && errno != EPERM) return false;
    if (::fstat(fd, &made) != 0) return false;
    Rights users;
    for (const auto& [uid, rights] : m_users)
        if (uid != creator) users[uid] = rights;
    // The creator stays owner with read-write, so the node's owner, unless root, becomes a named
    // user.
    if (m_owner != creator && m_owner != 0) users[m_owner] = m_ownerRights;
    Rights groups = m_groups;
    if (made.st_gid != m_group) groups[m_group] = m_groupRights;
    const std::optional<unsigned> ownGroup = _Group(made.st_gid);
    const unsigned groupRights = ownGroup ? *ownGroup : m_othersRights;
    groups.erase(made.st_gid);
    if (users.empty() && groups.empty())
        return ::fchmod(fd, S_IRUSR | S_IWUSR | groupRights << 3 | m_othersRights) == 0;

    std::vector<Entry> entries = {{kUserObj, kReadWrite, kNoId}};
    // The mask is the union of every group-class right, so it cuts none of the entries written.
    unsigned mask = groupRights;
    for (const auto& [uid, rights] : users) {
        entries.push_back({kUser, static_cast<std::uint16_t>(rights), uid});
        mask |= rights;
    }
    entries.push_back({kGroupObj, static_cast<std::uint16_t>(groupRights), kNoId});
    for (const auto& [gid, rights] : groups) {
        entries.push_back({kGroup, static_cast<std::uint16_t>(rights), gid});
        mask |= rights;
    }
    entries.push_back({kMask, static_cast<std::uint16_t>(mask), kNoId});
    entries.push_back({kOther, static_cast<std::uint16_t>(m_othersRights), kNoId});
    std::string list(sizeof(kListVersion) + entries.size() * sizeof(Entry), '\0');
    std::memcpy(list.data(), &kListVersion, sizeof(kListVersion));
    std::memcpy(list.data() + sizeof(kListVersion), entries.data(), entries.size() * sizeof(Entry));
    // Fails where the file system keeps no access list.
    return ::fsetxattr(fd, kAccessListName, list.data(), list.size(), 0) == 0;
}

// uid and root are exempt; any group that may write counts, its members not being known.
bool CNodeUsers::LetsWriteOnly(std::uint32_t uid) const {
    const auto other = [uid](std::uint32_t id) { return id != uid && id != 0; };
    if (other(m_owner) && Writes(m_ownerRights)) return false;
    for (const auto& [id, rights] : m_users)
        if (other(id) && Writes(rights)) return false;
    if (Writes(m_groupRights) || Writes(m_othersRights)) return false;
    return std::none_of(m_groups.begin(), m_groups.end(),
                        [](const auto& group) { return Writes(group.second); });
}

// FNV-1a over the scalar fields, then over each map's size and its pairs in key order, so equal
// users always give equal values and the sizes keep the users apart from the groups.
std::uint64_t CNodeUsers::Fingerprint() const {
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (std::uint32_t value : {m_owner, m_ownerRights, m_group, m_groupRights, m_othersRights})
        Mix(&hash, value);
    for (const Rights* named : {&m_users, &m_groups}) {
        Mix(&hash, static_cast<std::uint32_t>(named->size()));
        for (const auto& [id, rights] : *named) {
            Mix(&hash, id);
            Mix(&hash, rights);
        }
    }
    return hash;
}
