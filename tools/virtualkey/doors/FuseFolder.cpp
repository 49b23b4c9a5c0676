/*
 * Serves a FUSE folder holding one file through the low-level API. Every request's userdata is the
 * FuseFolderFile given to the session, so the handlers read and change it directly. Lookup,
 * getattr and readdir answer from two fixed inodes and that file. The xattr handlers keep its
 * POSIX access list, derive its mode bits from the list and stamp its change time. ServeFuseFolder
 * mounts, loops over requests and tears down in order.
 */
#include "virtualkey/doors/FuseFolder.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The kernel caches attributes and entries for one second, so a new mode or change time may show
// up to a second late.
constexpr double kCacheSeconds = 1.0;

constexpr const char* kAccessListName = "system.posix_acl_access";
// A list is a 4-byte version followed by 8-byte entries, each a 2-byte tag, a 2-byte permission
// and a 4-byte id.
constexpr std::size_t kAccessListHeader = 4;
constexpr std::size_t kAccessListEntry = 8;
constexpr std::uint16_t kUserObjTag = 0x01;
constexpr std::uint16_t kGroupObjTag = 0x04;
constexpr std::uint16_t kMaskTag = 0x10;
constexpr std::uint16_t kOtherTag = 0x20;

FuseFolderFile& FileOf(fuse_req_t request) {
    return *static_cast<FuseFolderFile*>(fuse_req_userdata(request));
}

// The permission bits an access list shows: the owner's, the mask's (the owning group's
// without one) and the others'; false when the list is malformed.
bool ModeOfAccessList(const std::string& list, mode_t* mode) {
    // A list must be the header plus whole entries. 44 bytes (4 + 5 × 8) pass and 43 fail; a list
    // shorter than the header fails too.
    if (list.size() < kAccessListHeader || (list.size() - kAccessListHeader) % kAccessListEntry)
        return false;
    mode_t owner = 0, group = 0, mask = 0, other = 0;
    bool masked = false;
    for (std::size_t at = kAccessListHeader; at < list.size(); at += kAccessListEntry) {
        std::uint16_t tag = 0, perm = 0;
        std::memcpy(&tag, list.data() + at, sizeof tag);
        std::memcpy(&perm, list.data() + at + 2, sizeof perm);
        if (tag == kUserObjTag) owner = perm & 7;
        if (tag == kGroupObjTag) group = perm & 7;
        if (tag == kOtherTag) other = perm & 7;
        if (tag == kMaskTag) {
            mask = perm & 7;
            masked = true;
        }
    }
    *mode = owner << 6 | (masked ? mask : group) << 3 | other;
    return true;
}

bool IsKnown(fuse_ino_t ino) { return ino == FUSE_ROOT_ID || ino == kFuseFileIno; }

struct stat Attributes(fuse_req_t request, fuse_ino_t ino) {
    struct stat attributes {};
    attributes.st_ino = ino;
    // Both nodes belong to the user and group the server runs as.
    attributes.st_uid = ::getuid();
    attributes.st_gid = ::getgid();
    if (ino == FUSE_ROOT_ID) {
        attributes.st_mode = S_IFDIR | 0755;
        attributes.st_nlink = 2;
    } else {
        const FuseFolderFile& file = FileOf(request);
        attributes.st_mode = S_IFREG | file.mode;
        attributes.st_nlink = 1;
        // A file with no size function shows 0 bytes.
        attributes.st_size = file.size ? static_cast<off_t>(file.size()) : 0;
        attributes.st_ctim = file.served;
        attributes.st_mtim = file.served;
    }
    return attributes;
}

void AddEntry(fuse_req_t request, std::vector<char>* listing, const char* name, fuse_ino_t ino) {
    struct stat attributes {};
    attributes.st_ino = ino;
    const std::size_t used = listing->size();
    // The first call, with no buffer, only measures the entry, so the listing grows by exactly
    // that size before the second call writes into it.
    listing->resize(used + fuse_add_direntry(request, nullptr, 0, name, nullptr, 0));
    // Each entry's offset is the end of the listing so far, which is the offset the kernel passes
    // back to read on from the next entry.
    fuse_add_direntry(request, listing->data() + used, listing->size() - used, name, &attributes,
                      static_cast<off_t>(listing->size()));
}

// Answers a listing of the folder: ".", ".." and fileName.
void ReplyFolderListing(fuse_req_t request, const char* fileName, std::size_t size, off_t offset) {
    std::vector<char> listing;
    AddEntry(request, &listing, ".", FUSE_ROOT_ID);
    AddEntry(request, &listing, "..", FUSE_ROOT_ID);
    AddEntry(request, &listing, fileName, kFuseFileIno);
    const auto start = static_cast<std::size_t>(offset);
    // Each call rebuilds the whole listing. An offset at or past its end gets an empty buffer,
    // which ends the listing.
    if (start >= listing.size()) {
        fuse_reply_buf(request, nullptr, 0);
        return;
    }
    fuse_reply_buf(request, listing.data() + start, std::min(size, listing.size() - start));
}

void Lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
    if (parent != FUSE_ROOT_ID || std::strcmp(name, FileOf(request).name) != 0) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    fuse_entry_param entry{};
    entry.ino = kFuseFileIno;
    entry.attr = Attributes(request, kFuseFileIno);
    entry.attr_timeout = kCacheSeconds;
    entry.entry_timeout = kCacheSeconds;
    fuse_reply_entry(request, &entry);
}

void GetAttributes(fuse_req_t request, fuse_ino_t ino, fuse_file_info*) {
    if (!IsKnown(ino)) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    const struct stat attributes = Attributes(request, ino);
    fuse_reply_attr(request, &attributes, kCacheSeconds);
}

void ReadFolder(fuse_req_t request, fuse_ino_t ino, std::size_t size, off_t offset,
                fuse_file_info*) {
    if (ino != FUSE_ROOT_ID) {
        fuse_reply_err(request, ENOTDIR);
        return;
    }
    ReplyFolderListing(request, FileOf(request).name, size, offset);
}

void GetAccessList(fuse_req_t request, fuse_ino_t ino, const char* name, std::size_t size) {
    const std::string& list = FileOf(request).accessList;
    if (ino != kFuseFileIno || std::strcmp(name, kAccessListName) != 0 || list.empty()) {
        fuse_reply_err(request, ENODATA);
    } else if (size == 0) {
        fuse_reply_xattr(request, list.size());
    } else if (size < list.size()) {
        fuse_reply_err(request, ERANGE);
    } else {
        fuse_reply_buf(request, list.data(), list.size());
    }
}

// The kernel lets only the owner or root set the list.
void SetAccessList(fuse_req_t request, fuse_ino_t ino, const char* name, const char* value,
                   std::size_t size, int) {
    FuseFolderFile& file = FileOf(request);
    std::string list(value, size);
    mode_t mode = 0;
    // The value is checked before it is kept, so a malformed list changes neither the list nor the
    // mode.
    if (ino != kFuseFileIno || std::strcmp(name, kAccessListName) != 0) {
        fuse_reply_err(request, ENOTSUP);
    } else if (!ModeOfAccessList(list, &mode)) {
        fuse_reply_err(request, EINVAL);
    } else {
        file.accessList = std::move(list);
        file.mode = mode;
        ::clock_gettime(CLOCK_REALTIME, &file.served);
        fuse_reply_err(request, 0);
    }
}

void RemoveAccessList(fuse_req_t request, fuse_ino_t ino, const char* name) {
    FuseFolderFile& file = FileOf(request);
    if (ino != kFuseFileIno || std::strcmp(name, kAccessListName) != 0 || file.accessList.empty()) {
        fuse_reply_err(request, ENODATA);
        return;
    }
    // Only the list goes, and the mode bits it gave stay as they are.
    file.accessList.clear();
    ::clock_gettime(CLOCK_REALTIME, &file.served);
    fuse_reply_err(request, 0);
}

void ListAttributes(fuse_req_t request, fuse_ino_t ino, std::size_t size) {
    const bool listed = ino == kFuseFileIno && !FileOf(request).accessList.empty();
    // The length is the name with its terminating NUL, 23 characters plus 1, so 24 bytes when a
    // list is set and 0 otherwise.
    const std::size_t length = listed ? std::strlen(kAccessListName) + 1 : 0;
    if (size == 0)
        fuse_reply_xattr(request, length);
    else if (size < length)
        fuse_reply_err(request, ERANGE);
    else
        fuse_reply_buf(request, kAccessListName, length);
}

// The kernel checks the mode bits and the access list itself.
void Init(void*, fuse_conn_info* connection) {
    if (connection->capable & FUSE_CAP_POSIX_ACL) connection->want |= FUSE_CAP_POSIX_ACL;
}

void Open(fuse_req_t request, fuse_ino_t ino, fuse_file_info* file) {
    if (ino != kFuseFileIno) {
        fuse_reply_err(request, EISDIR);
        return;
    }
    // direct_io makes every read and write reach the front end's handlers instead of the page
    // cache, and keep_cache 0 keeps cached pages from being reused on open.
    file->direct_io = 1;
    file->keep_cache = 0;
    fuse_reply_open(request, file);
}

}  // namespace

std::string SeatAccessList(mode_t mode, uid_t user) {
    const std::uint32_t version = 2;
    // The named-user entry (tag 0x02) gets read and write. The mask is the group bits with read
    // and write added, so that this grant is not masked away. For example, mode 0640 gives owner
    // 6, the user rw, group 4, mask 6 and other 0, which ModeOfAccessList shows as 0660.
    const struct {
        std::uint16_t tag;
        std::uint16_t perm;
        std::uint32_t id;
    } entries[] = {{kUserObjTag, static_cast<std::uint16_t>(mode >> 6 & 7), 0xFFFFFFFF},
                   {0x02, 6, user},
                   {kGroupObjTag, static_cast<std::uint16_t>(mode >> 3 & 7), 0xFFFFFFFF},
                   {kMaskTag, static_cast<std::uint16_t>((mode >> 3 & 7) | 6), 0xFFFFFFFF},
                   {kOtherTag, static_cast<std::uint16_t>(mode & 7), 0xFFFFFFFF}};
    static_assert(sizeof entries == 5 * kAccessListEntry);
    std::string list(kAccessListHeader + sizeof entries, '\0');
    std::memcpy(list.data(), &version, sizeof version);
    std::memcpy(list.data() + kAccessListHeader, entries, sizeof entries);
    return list;
}

void GiveAccessList(FuseFolderFile& file, std::string list) {
    // A malformed list is dropped and leaves mode unchanged, since ModeOfAccessList writes mode
    // only on success.
    if (ModeOfAccessList(list, &file.mode)) file.accessList = std::move(list);
}

fuse_lowlevel_ops FuseFolderOperations() {
    fuse_lowlevel_ops operations{};
    operations.lookup = Lookup;
    operations.getattr = GetAttributes;
    operations.readdir = ReadFolder;
    operations.open = Open;
    operations.init = Init;
    operations.getxattr = GetAccessList;
    operations.setxattr = SetAccessList;
    operations.removexattr = RemoveAccessList;
    operations.listxattr = ListAttributes;
    return operations;
}

int ServeFuseFolder(const fuse_lowlevel_ops& operations, FuseFolderFile& file,
                    const std::string& folder) {
    char program[] = "virtualkey";
    char optionFlag[] = "-o";
    // The kernel checks every user's rights as for a real node.
    std::string options = "fsname=vkey,subtype=vkey,default_permissions,allow_other";
    char* arguments[] = {program, optionFlag, options.data()};
    fuse_args args = FUSE_ARGS_INIT(3, arguments);
    fuse_session* session = fuse_session_new(&args, &operations, sizeof operations, &file);
    if (!session) {
        std::fputs("virtualkey: cannot start the FUSE session\n", stderr);
        return 1;
    }
    int result = 1;
    ::clock_gettime(CLOCK_REALTIME, &file.served);
    // Teardown mirrors setup. The folder is unmounted only after a successful mount and the
    // handlers are removed only once installed, and then the session is destroyed. result stays 1
    // unless the loop ran and ended without error.
    if (fuse_set_signal_handlers(session) == 0) {
        if (fuse_session_mount(session, folder.c_str()) == 0) {
            std::printf("serving %s/%s\n", folder.c_str(), file.name);
            std::fflush(stdout);
            result = fuse_session_loop(session) < 0 ? 1 : 0;
            fuse_session_unmount(session);
        } else {
            std::fprintf(stderr, "virtualkey: cannot mount on %s\n", folder.c_str());
        }
        fuse_remove_signal_handlers(session);
    }
    fuse_session_destroy(session);
    fuse_opt_free_args(&args);
    return result;
}
