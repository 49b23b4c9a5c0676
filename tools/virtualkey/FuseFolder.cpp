/*
 * Builds the directory listing and runs the mount loop that both FUSE front ends use.
 * ReplyFolderListing lays the three entries out in libfuse's packed directory format through
 * AddEntry, then answers the slice the kernel asks for. ServeFuseFolder creates a session from the
 * caller's operation table and userdata, mounts it and blocks in the loop. It then tears
 * everything down in the reverse order of setup.
 */
#include "virtualkey/FuseFolder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// The first fuse_add_direntry call gets a null buffer and only measures the entry. The listing
// then grows by that many bytes and the entry is written there. Its offset is the listing's new
// end, so a later readdir at that offset resumes after this entry.
void AddEntry(fuse_req_t request, std::vector<char>* listing, const char* name, fuse_ino_t ino) {
    struct stat attributes {};
    attributes.st_ino = ino;
    const std::size_t used = listing->size();
    listing->resize(used + fuse_add_direntry(request, nullptr, 0, name, nullptr, 0));
    fuse_add_direntry(request, listing->data() + used, listing->size() - used, name, &attributes,
                      static_cast<off_t>(listing->size()));
}

}  // namespace

void ReplyFolderListing(fuse_req_t request, const char* fileName, std::size_t size, off_t offset) {
    std::vector<char> listing;
    // The root's ".." is the root itself.
    AddEntry(request, &listing, ".", FUSE_ROOT_ID);
    AddEntry(request, &listing, "..", FUSE_ROOT_ID);
    AddEntry(request, &listing, fileName, kFuseFileIno);
    const auto start = static_cast<std::size_t>(offset);
    // An offset at or past the end, as after the last entry, gets an empty buffer, which ends the
    // listing.
    if (start >= listing.size()) {
        fuse_reply_buf(request, nullptr, 0);
        return;
    }
    fuse_reply_buf(request, listing.data() + start, std::min(size, listing.size() - start));
}

int ServeFuseFolder(const fuse_lowlevel_ops& operations, void* userdata, const std::string& folder,
                    const char* fileName) {
    char program[] = "virtualkey";
    char optionFlag[] = "-o";
    char options[] = "fsname=vkey,subtype=vkey";
    char* arguments[] = {program, optionFlag, options};
    fuse_args args = FUSE_ARGS_INIT(3, arguments);
    fuse_session* session = fuse_session_new(&args, &operations, sizeof operations, userdata);
    if (!session) {
        std::fputs("virtualkey: cannot start the FUSE session\n", stderr);
        return 1;
    }
    int result = 1;
    if (fuse_set_signal_handlers(session) == 0) {
        if (fuse_session_mount(session, folder.c_str()) == 0) {
            std::printf("serving %s/%s\n", folder.c_str(), fileName);
            std::fflush(stdout);
            // Any negative return from the loop counts as failure; only a mount that reached the
            // loop can give 0.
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
