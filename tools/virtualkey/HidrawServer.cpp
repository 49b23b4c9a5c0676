#define FUSE_USE_VERSION 35
#include "virtualkey/HidrawServer.h"

#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "virtualkey/HidrawIoctl.h"

namespace {

constexpr fuse_ino_t kNodeIno = FUSE_ROOT_ID + 1;
constexpr double kCacheSeconds = 1.0;

bool IsKnown(fuse_ino_t ino) { return ino == FUSE_ROOT_ID || ino == kNodeIno; }

struct stat Attributes(fuse_ino_t ino) {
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
    }
    return attributes;
}

void Lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
    if (parent != FUSE_ROOT_ID || std::strcmp(name, kHidrawNodeName) != 0) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    fuse_entry_param entry{};
    entry.ino = kNodeIno;
    entry.attr = Attributes(kNodeIno);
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

void AddEntry(fuse_req_t request, std::vector<char>* listing, const char* name, fuse_ino_t ino) {
    struct stat attributes {};
    attributes.st_ino = ino;
    const std::size_t used = listing->size();
    listing->resize(used + fuse_add_direntry(request, nullptr, 0, name, nullptr, 0));
    fuse_add_direntry(request, listing->data() + used, listing->size() - used, name, &attributes,
                      static_cast<off_t>(listing->size()));
}

void ReadFolder(fuse_req_t request, fuse_ino_t ino, std::size_t size, off_t offset,
                fuse_file_info*) {
    if (ino != FUSE_ROOT_ID) {
        fuse_reply_err(request, ENOTDIR);
        return;
    }
    std::vector<char> listing;
    AddEntry(request, &listing, ".", FUSE_ROOT_ID);
    AddEntry(request, &listing, "..", FUSE_ROOT_ID);
    AddEntry(request, &listing, kHidrawNodeName, kNodeIno);
    const auto start = static_cast<std::size_t>(offset);
    if (start >= listing.size()) {
        fuse_reply_buf(request, nullptr, 0);
        return;
    }
    fuse_reply_buf(request, listing.data() + start, std::min(size, listing.size() - start));
}

// Every read and write must reach the device: no page cache in between.
void Open(fuse_req_t request, fuse_ino_t ino, fuse_file_info* file) {
    if (ino != kNodeIno) {
        fuse_reply_err(request, EISDIR);
        return;
    }
    file->direct_io = 1;
    file->keep_cache = 0;
    fuse_reply_open(request, file);
}

void Ioctl(fuse_req_t request, fuse_ino_t ino, unsigned int command, void*, fuse_file_info*,
           unsigned int flags, const void* in, std::size_t inSize, std::size_t outSize) {
    if (ino != kNodeIno || (flags & FUSE_IOCTL_DIR)) {
        fuse_reply_err(request, ENOTTY);
        return;
    }
    if (flags & FUSE_IOCTL_COMPAT) {
        fuse_reply_err(request, ENOSYS);
        return;
    }
    auto* device = static_cast<CHidKeyDevice*>(fuse_req_userdata(request));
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
    char program[] = "virtualkey";
    char optionFlag[] = "-o";
    char options[] = "fsname=vkey,subtype=vkey";
    char* arguments[] = {program, optionFlag, options};
    fuse_args args = FUSE_ARGS_INIT(3, arguments);
    const fuse_lowlevel_ops operations = Operations();
    fuse_session* session = fuse_session_new(&args, &operations, sizeof operations, &device);
    if (!session) {
        std::fputs("virtualkey: cannot start the FUSE session\n", stderr);
        return 1;
    }
    int result = 1;
    if (fuse_set_signal_handlers(session) == 0) {
        if (fuse_session_mount(session, folder.c_str()) == 0) {
            std::printf("serving %s/%s\n", folder.c_str(), kHidrawNodeName);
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
