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

constexpr double kCacheSeconds = 1.0;

const FuseFolderFile& FileOf(fuse_req_t request) {
    return *static_cast<const FuseFolderFile*>(fuse_req_userdata(request));
}

bool IsKnown(fuse_ino_t ino) { return ino == FUSE_ROOT_ID || ino == kFuseFileIno; }

struct stat Attributes(fuse_req_t request, fuse_ino_t ino) {
    struct stat attributes {};
    attributes.st_ino = ino;
    attributes.st_uid = ::getuid();
    attributes.st_gid = ::getgid();
    if (ino == FUSE_ROOT_ID) {
        attributes.st_mode = S_IFDIR | 0755;
        attributes.st_nlink = 2;
    } else {
        const FuseFolderFile& file = FileOf(request);
        attributes.st_mode = S_IFREG | file.mode;
        attributes.st_nlink = 1;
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
    listing->resize(used + fuse_add_direntry(request, nullptr, 0, name, nullptr, 0));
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

void Open(fuse_req_t request, fuse_ino_t ino, fuse_file_info* file) {
    if (ino != kFuseFileIno) {
        fuse_reply_err(request, EISDIR);
        return;
    }
    file->direct_io = 1;
    file->keep_cache = 0;
    fuse_reply_open(request, file);
}

}  // namespace

fuse_lowlevel_ops FuseFolderOperations() {
    fuse_lowlevel_ops operations{};
    operations.lookup = Lookup;
    operations.getattr = GetAttributes;
    operations.readdir = ReadFolder;
    operations.open = Open;
    return operations;
}

int ServeFuseFolder(const fuse_lowlevel_ops& operations, FuseFolderFile& file,
                    const std::string& folder) {
    char program[] = "virtualkey";
    char optionFlag[] = "-o";
    std::string options = "fsname=vkey,subtype=vkey";
    if (file.mode & 0077) options += ",allow_other";
    char* arguments[] = {program, optionFlag, options.data()};
    fuse_args args = FUSE_ARGS_INIT(3, arguments);
    fuse_session* session = fuse_session_new(&args, &operations, sizeof operations, &file);
    if (!session) {
        std::fputs("virtualkey: cannot start the FUSE session\n", stderr);
        return 1;
    }
    int result = 1;
    ::clock_gettime(CLOCK_REALTIME, &file.served);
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
