/*
 * Looks up the effective user through the reentrant getpwuid_r into a 16 KiB buffer; an error, no
 * entry or a home that is not absolute gives QXR_FILE_NOT_EXIST.
 */
#include "platform/UserHome.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

QXR UserHomeFolder(std::string* home) {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir || found->pw_dir[0] != '/')
        return QXR_FILE_NOT_EXIST;
    *home = found->pw_dir;
    return QXR_OK;
}
