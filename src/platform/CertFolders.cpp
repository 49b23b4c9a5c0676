#include "platform/CertFolders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

namespace fs = std::filesystem;

fs::path HomeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* user = ::getpwuid(::getuid()); user && user->pw_dir) return user->pw_dir;
    return {};
}

fs::path CertRoot() {
    if (const char* root = std::getenv("QXK_CERT_ROOT"); root && *root) return root;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data)
        return fs::path(data) / "qxk40652";
    return HomeFolder() / ".local" / "share" / "qxk40652";
}

bool IsFolder(const fs::path& folder) {
    struct stat status {};
    return ::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool MakeOneFolder(const fs::path& folder) {
    if (IsFolder(folder)) return true;
    return (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) && IsFolder(folder);
}

}  // namespace

fs::path CertStoresFolder() { return CertRoot() / "CertStores"; }

fs::path CertCacheFolder() { return CertRoot() / "QXCertCache"; }

bool MakePrivateFolder(const fs::path& folder) {
    if (folder.empty() || folder.is_relative()) return false;
    fs::path partial;
    for (const fs::path& part : folder) {
        partial /= part;
        if (!MakeOneFolder(partial)) return false;
    }
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0 || status.st_uid != ::geteuid()) return false;
    return (status.st_mode & 077) == 0 || ::chmod(folder.c_str(), 0700) == 0;
}
