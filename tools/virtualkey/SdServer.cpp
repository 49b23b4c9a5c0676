/*
 * Presents a CSdKeyDevice as a folder holding one regular file, kPlaceholderName, whose reads and
 * writes go straight to the device at the requested offset. Each request recovers the device from
 * its userdata through DeviceOf. The file's size is asked of the device whenever attributes are
 * built, so lookup and getattr show its current FileSize. Besides the file operations, statfs
 * answers a fixed volume size.
 */
#include "virtualkey/SdServer.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "virtualkey/FuseFolder.h"

namespace {

constexpr double kCacheSeconds = 1.0;
// What the card reports of its size: hosts take only media of some megabytes for keys.
constexpr unsigned long kFileSystemBlock = 4096;
// 4096-byte blocks times 16384 blocks gives 67,108,864 bytes, the 64 MiB that statfs reports.
constexpr fsblkcnt_t kFileSystemBlocks = 16384;  // 64 MiB

CSdKeyDevice& DeviceOf(fuse_req_t request) {
    return *static_cast<CSdKeyDevice*>(fuse_req_userdata(request));
}

bool IsKnown(fuse_ino_t ino) { return ino == FUSE_ROOT_ID || ino == kFuseFileIno; }

// Takes the request because the file's size has to come from the device.
struct stat Attributes(fuse_req_t request, fuse_ino_t ino) {
    struct stat attributes {};
    attributes.st_ino = ino;
    attributes.st_uid = ::getuid();
    attributes.st_gid = ::getgid();
    if (ino == FUSE_ROOT_ID) {
        attributes.st_mode = S_IFDIR | 0755;
        attributes.st_nlink = 2;
    } else {
        attributes.st_mode = S_IFREG | 0600;
        attributes.st_nlink = 1;
        attributes.st_size = static_cast<off_t>(DeviceOf(request).FileSize());
    }
    return attributes;
}

void Lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
    if (parent != FUSE_ROOT_ID || std::strcmp(name, kPlaceholderName) != 0) {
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
    ReplyFolderListing(request, kPlaceholderName, size, offset);
}

// Every read and write must reach the key: no page cache in between.
void Open(fuse_req_t request, fuse_ino_t ino, fuse_file_info* file) {
    if (ino != kFuseFileIno) {
        fuse_reply_err(request, EISDIR);
        return;
    }
    file->direct_io = 1;
    file->keep_cache = 0;
    fuse_reply_open(request, file);
}

void Read(fuse_req_t request, fuse_ino_t ino, std::size_t size, off_t offset, fuse_file_info*) {
    // A negative offset cannot become the device's unsigned offset, so it is refused, as is any
    // inode but the file.
    if (ino != kFuseFileIno || offset < 0) {
        fuse_reply_err(request, EINVAL);
        return;
    }
    // The device fills up to size bytes and returns how many it gave. Only that many are sent, so
    // a read near the end answers short.
    std::vector<std::uint8_t> bytes(size);
    const std::size_t count = DeviceOf(request).Read(static_cast<std::uint64_t>(offset), bytes);
    fuse_reply_buf(request, reinterpret_cast<const char*>(bytes.data()), count);
}

void Write(fuse_req_t request, fuse_ino_t ino, const char* data, std::size_t size, off_t offset,
           fuse_file_info*) {
    if (ino != kFuseFileIno || offset < 0) {
        fuse_reply_err(request, EINVAL);
        return;
    }
    // The device answers either a negated errno or the count of bytes it took, and that count is
    // what the writer sees.
    const int result = DeviceOf(request).Write(static_cast<std::uint64_t>(offset),
                                               {reinterpret_cast<const std::uint8_t*>(data), size});
    if (result < 0)
        fuse_reply_err(request, -result);
    else
        fuse_reply_write(request, static_cast<std::size_t>(result));
}

void FileSystemStatus(fuse_req_t request, fuse_ino_t) {
    struct statvfs status {};
    // The free and available block and file counts stay zero from value-initialisation; only the
    // totals and the name length are set.
    status.f_bsize = kFileSystemBlock;
    status.f_frsize = kFileSystemBlock;
    status.f_blocks = kFileSystemBlocks;
    status.f_files = 1;
    status.f_namemax = 255;
    fuse_reply_statfs(request, &status);
}

fuse_lowlevel_ops Operations() {
    fuse_lowlevel_ops operations{};
    operations.lookup = Lookup;
    operations.getattr = GetAttributes;
    operations.readdir = ReadFolder;
    operations.open = Open;
    operations.read = Read;
    operations.write = Write;
    operations.statfs = FileSystemStatus;
    return operations;
}

}  // namespace

int ServeSd(CSdKeyDevice& device, const std::string& folder) {
    return ServeFuseFolder(Operations(), &device, folder, kPlaceholderName);
}
