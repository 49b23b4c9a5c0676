/*
 * Reads a module's logging settings from its registry sub key and hands them to the logger.
 * Defaults come first: the folder chosen by mode, 2 files of 0xA00000 bytes, level 2 and no source
 * position. Each value found under the key then replaces its default. The folder is made before
 * the logger is configured.
 */
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/EnvironmentPath.h"
#include "platform/Log.h"

namespace {

constexpr std::int32_t kDefaultFileNumber = 2;
constexpr std::int32_t kDefaultFileSize = 0xA00000;
constexpr std::size_t kFolderValueBytes = 260;  // with its terminating NUL

// The temporary folder is shared by all users: each gets a log folder of its own.
std::string UserTemporaryLogFolder() {
    // The effective user id keeps users apart: euid 1000 gives "<temporary
    // folder>/QXK40652Log-1000".
    return TemporaryFolder() + "/QXK40652Log-" + std::to_string(::geteuid());
}

std::string ModuleFolder() {
    Dl_info module{};
    // dladdr on a function of this module finds the file of the library or program that holds this
    // code, not of the process.
    if (::dladdr(reinterpret_cast<void*>(&InitLogFromRegistry), &module) == 0 || !module.dli_fname)
        return {};
    std::string path = module.dli_fname;
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string DefaultLogFolder(int folderMode) {
    // Mode 0 falls back to the temporary folder when the module's folder is not found; any other
    // mode goes there directly.
    if (folderMode == 0) {
        std::string folder = ModuleFolder();
        if (!folder.empty()) return folder;
    }
    return UserTemporaryLogFolder();
}

}  // namespace

void InitLogFromRegistry(RegHive root, const char* subKey, int folderMode, const char* moduleName) {
    LogSettings settings;
    settings.folder = DefaultLogFolder(folderMode);
    settings.maxFileNumber = kDefaultFileNumber;
    settings.maxFileSize = kDefaultFileSize;
    settings.maxLogLevel = LOG_ERR;
    settings.isLogFileInfo = false;

    CRegKey key;
    // A null sub key or a key that cannot be opened leaves every default.
    if (subKey && CRegKey::Open(root, subKey, &key) == ERROR_SUCCESS) {
        std::string folder;
        // An empty folder value, or one of 260 bytes or more, is ignored.
        if (key.QueryString("LogFolder", &folder) == ERROR_SUCCESS && !folder.empty() &&
            folder.size() < kFolderValueBytes)
            settings.folder = folder;
        std::uint32_t number = 0;
        // Values are cast to signed 32 bits: a MaxFileSize of 0xFFFFFFFF becomes -1, which the
        // file layer takes as one file never rotated.
        if (key.QueryDword("MaxFileNumber", &number) == ERROR_SUCCESS)
            settings.maxFileNumber = static_cast<std::int32_t>(number);
        if (key.QueryDword("MaxFileSize", &number) == ERROR_SUCCESS)
            settings.maxFileSize = static_cast<std::int32_t>(number);
        if (key.QueryDword("MaxLogLevel", &number) == ERROR_SUCCESS)
            settings.maxLogLevel = static_cast<std::int32_t>(number);
        // A missing IsLogFileInfo value reads as false.
        settings.isLogFileInfo =
            key.QueryDword("IsLogFileInfo", &number) == ERROR_SUCCESS && number != 0;
    }

    ::mkdir(settings.folder.c_str(), S_IRWXU);
    // The folder was made just above, owner-only; an existing one is left as it is.
    CLogger::GetInstance()->Configure(settings.folder.c_str(), moduleName, settings.maxFileSize,
                                      settings.maxFileNumber, settings.maxLogLevel,
                                      settings.isLogFileInfo);
}
