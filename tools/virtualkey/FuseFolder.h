// What the virtual key's FUSE front ends share: a folder holding one file, served on the
// calling thread.
#pragma once

#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

#include <cstddef>
#include <string>

// The inode of the folder's one file.
inline constexpr fuse_ino_t kFuseFileIno = FUSE_ROOT_ID + 1;

// Answers a listing of the folder: ".", ".." and fileName.
void ReplyFolderListing(fuse_req_t request, const char* fileName, std::size_t size, off_t offset);

// Mounts the file system of operations on folder and serves it, one request at a time,
// until the mount goes or SIGINT, SIGTERM or SIGHUP arrives; then unmounts. Prints
// "serving FOLDER/FILENAME" on stdout once the file can be opened. Answers 0, or 1 when
// the file system could not be mounted (the reason on stderr).
int ServeFuseFolder(const fuse_lowlevel_ops& operations, void* userdata, const std::string& folder,
                    const char* fileName);
