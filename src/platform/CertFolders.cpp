/*
 * Picks the certificate root from QXK_CERT_ROOT or the user's data folder, and creates folders
 * under it one path component at a time.
 */
#include "platform/CertFolders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/EnvironmentPath.h"

namespace {

namespace fs = std::filesystem;

fs::path CertRoot() {
    if (const char* root = EnvironmentPath("QXK_CERT_ROOT")) return root;
    return fs::path(UserBaseFolder("XDG_DATA_HOME", ".local/share")) / "qxk40652";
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
    // Each component from the root down is made if missing. An existing non-folder stops the walk
    // with false.
    for (const fs::path& part : folder) {
        partial /= part;
        if (!MakeOneFolder(partial)) return false;
    }
    struct stat status {};
    // Only the final folder's owner and mode are checked; group or other bits there are removed by
    // chmod.
    if (::stat(folder.c_str(), &status) != 0 || status.st_uid != ::geteuid()) return false;
    return (status.st_mode & 077) == 0 || ::chmod(folder.c_str(), 0700) == 0;
}
