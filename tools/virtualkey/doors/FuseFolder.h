// What the virtual key's FUSE front ends share: a folder holding one file, its lookup,
// attributes, listing and opening, served on the calling thread.
#pragma once

#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// The inode of the folder's one file.
inline constexpr fuse_ino_t kFuseFileIno = FUSE_ROOT_ID + 1;

// The folder's one file, the userdata of every request: its name, the size the file system
// shows (none: 0), the front end's device behind it, its permission bits and its POSIX
// access list (the value of system.posix_acl_access; empty: none), which the kernel
// enforces as a real node's. A file open to other users is mounted so that their processes
// reach it. Its change time is when it was served or its access list last set, so that a
// key served anew is a node made anew, as the kernel's is for a key plugged in again.
struct FuseFolderFile {
    const char* name;
    std::function<std::uint64_t()> size;
    void* device;
    mode_t mode = 0600;
    std::string accessList{};
    timespec served{};
};

// The device behind the file of a request.
template <typename Device>
Device& FuseDeviceOf(fuse_req_t request) {
    return *static_cast<Device*>(static_cast<FuseFolderFile*>(fuse_req_userdata(request))->device);
}

// The access list a seat's rule gives a node of mode: user may read and write it besides.
std::string SeatAccessList(mode_t mode, uid_t user);
// Gives the file the list and the permission bits it shows.
void GiveAccessList(FuseFolderFile& file, std::string list);

// The operations every front end answers alike: lookup, getattr, readdir, the file's access
// list, and open, which bypasses the page cache so that every read and write reaches the
// device. The front end adds its own.
fuse_lowlevel_ops FuseFolderOperations();

// Mounts the file system of operations on folder and serves it, one request at a time,
// until the mount goes or SIGINT, SIGTERM or SIGHUP arrives; then unmounts. Prints
// "serving FOLDER/NAME" on stdout once the file can be opened. Answers 0, or 1 when the
// file system could not be mounted (the reason on stderr).
int ServeFuseFolder(const fuse_lowlevel_ops& operations, FuseFolderFile& file,
                    const std::string& folder);
