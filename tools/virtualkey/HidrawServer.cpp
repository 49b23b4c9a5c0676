/*
 * Serves a folder holding one file, kHidrawNodeName, that is used only through ioctl. Each ioctl
 * on it goes, with its input bytes, to HandleHidrawIoctl for the CHidKeyDevice that ServeHidraw
 * passed as userdata, and the answer comes back as the ioctl's output. The root and the file are
 * the only inodes. Lookup, getattr, readdir and open answer for those two and reject anything
 * else, and Operations installs no read or write handler.
 */
#include "virtualkey/HidrawServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "virtualkey/FuseFolder.h"
#include "virtualkey/HidrawIoctl.h"

namespace {

// How long the kernel may keep attributes and name lookups before it asks again.
constexpr double kCacheSeconds = 1.0;

bool IsKnown(fuse_ino_t ino) { return ino == FUSE_ROOT_ID || ino == kFuseFileIno; }

struct stat Attributes(fuse_ino_t ino) {
    struct stat attributes {};
    attributes.st_ino = ino;
    // Owned by the user running the server, with the file at mode 0600, so that user can open the
    // node.
    attributes.st_uid = ::getuid();
    attributes.st_gid = ::getgid();
    if (ino == FUSE_ROOT_ID) {
        attributes.st_mode = S_IFDIR | 0755;
        attributes.st_nlink = 2;
    } else {
        attributes.st_mode = S_IFREG | 0600;
        attributes.st_nlink = 1;
    }
    return attributes;
}

void Lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
    if (parent != FUSE_ROOT_ID || std::strcmp(name, kHidrawNodeName) != 0) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    fuse_entry_param entry{};
    entry.ino = kFuseFileIno;
    entry.attr = Attributes(kFuseFileIno);
    entry.attr_timeout = kCacheSeconds;
    entry.entry_timeout = kCacheSeconds;
    fuse_reply_entry(request, &entry);
}

void GetAttributes(fuse_req_t request, fuse_ino_t ino, fuse_file_info*) {
    if (!IsKnown(ino)) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    const struct stat attributes = Attributes(ino);
    fuse_reply_attr(request, &attributes, kCacheSeconds);
}

void ReadFolder(fuse_req_t request, fuse_ino_t ino, std::size_t size, off_t offset,
                fuse_file_info*) {
    if (ino != FUSE_ROOT_ID) {
        fuse_reply_err(request, ENOTDIR);
        return;
    }
    ReplyFolderListing(request, kHidrawNodeName, size, offset);
}

// Every read and write must reach the device: no page cache in between.
void Open(fuse_req_t request, fuse_ino_t ino, fuse_file_info* file) {
    if (ino != kFuseFileIno) {
        fuse_reply_err(request, EISDIR);
        return;
    }
    file->direct_io = 1;
    file->keep_cache = 0;
    fuse_reply_open(request, file);
}

void Ioctl(fuse_req_t request, fuse_ino_t ino, unsigned int command, void*, fuse_file_info*,
           unsigned int flags, const void* in, std::size_t inSize, std::size_t outSize) {
    // An ioctl on the folder, or on any inode but the file, is not one this device understands.
    if (ino != kFuseFileIno || (flags & FUSE_IOCTL_DIR)) {
        fuse_reply_err(request, ENOTTY);
        return;
    }
    // 32-bit compat requests are refused rather than decoded.
    if (flags & FUSE_IOCTL_COMPAT) {
        fuse_reply_err(request, ENOSYS);
        return;
    }
    auto* device = static_cast<CHidKeyDevice*>(fuse_req_userdata(request));
    // All outSize bytes are sent back, however much of them the handler filled; a negative result
    // is a negated errno.
    std::vector<std::uint8_t> out(outSize);
    const int result =
        HandleHidrawIoctl(*device, command, {static_cast<const std::uint8_t*>(in), inSize}, out);
    if (result < 0)
        fuse_reply_err(request, -result);
    else
        fuse_reply_ioctl(request, result, out.data(), out.size());
}

fuse_lowlevel_ops Operations() {
    fuse_lowlevel_ops operations{};
    operations.lookup = Lookup;
    operations.getattr = GetAttributes;
    operations.readdir = ReadFolder;
    operations.open = Open;
    operations.ioctl = Ioctl;
    return operations;
}

}  // namespace

int ServeHidraw(CHidKeyDevice& device, const std::string& folder) {
    return ServeFuseFolder(Operations(), &device, folder, kHidrawNodeName);
}
