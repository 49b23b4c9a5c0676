/*
 * Attach configures the log from the registry and loads the implementation library, keeping its
 * handle and its GetKeyStorageInterface entry in globals. Detach clears the entry, unloads the
 * library and destroys the logger. The library is looked for in the KSPImagePath folder or, when
 * that value is absent, beside the shell itself. The entry is atomic, so readers through
 * KspImplementation see either null or the loaded function, while the handle and file name are
 * written only during attach and detach.
 */
#include "ksp/KspShell.h"

#include <dlfcn.h>
#include <limits.h>

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

#include "ksp/KspLog.h"
#include "platform/Registry.h"

namespace {

constexpr char kLogConfigKey[] = "SOFTWARE\\Tavrimon\\QXK40652\\LOG_CONFIG\\CSP";
constexpr char kLogModuleName[] = "QXK40652_CSPIMPL";
constexpr int kLogFolderUnderTemp = 1;

constexpr char kImplementationKey[] = "SOFTWARE\\Tavrimon\\KSP\\QXK40652";
constexpr char kImplementationFile[] = "libQX_CSPImpl.so";

// Plain data, so that nothing of it is destroyed before the unload has run.
char g_szKspFileName[NAME_MAX + 1];
// Non-null only while the implementation is loaded and its entry point was found.
void* g_hImplementation = nullptr;
std::atomic<GetKeyStorageInterfaceFn> g_pIGetKeyStorageInterface{nullptr};

// The folder that KSPImagePath names; false when there is no such string value.
bool GetCSPImplDirFromRegDir(std::string* folder) {
    CRegKey key;
    return CRegKey::Open(RegHive::LocalMachine, kImplementationKey, &key) == ERROR_SUCCESS &&
           key.QueryString("KSPImagePath", folder) == ERROR_SUCCESS;
}

// The shell's own path as it was loaded.
std::string_view OwnPath() {
    Dl_info info{};
    // dladdr on a function of the shell yields the path of the object that holds it; an empty view
    // means the path could not be had.
    if (!::dladdr(reinterpret_cast<void*>(&KspShellAttach), &info) || !info.dli_fname) return {};
    return info.dli_fname;
}

void LoadImplementation() {
    // A second attach keeps the library that is already loaded.
    if (g_pIGetKeyStorageInterface.load()) return;
    std::string folder;
    if (!GetCSPImplDirFromRegDir(&folder)) {
        KSP_LOG(LOG_WRN, "GetCSPImplDirFromRegDir failed.");
        // Cleared so that the shell's own folder is used below.
        folder.clear();
    }

    const std::string_view ownPath = OwnPath();
    const std::size_t slash = ownPath.rfind('/');
    const std::string_view fileName =
        slash == std::string_view::npos ? std::string_view() : ownPath.substr(slash + 1);
    // The name must fit g_szKspFileName with its NUL, so at most NAME_MAX bytes; a longer or empty
    // name also means the implementation is not loaded.
    if (!fileName.empty() && fileName.size() < sizeof g_szKspFileName) {
        std::memcpy(g_szKspFileName, fileName.data(), fileName.size());
        g_szKspFileName[fileName.size()] = '\0';
        // The implementation finds its own dependencies through its RUNPATH ($ORIGIN).
        const std::string path =
            folder.empty() ? std::string(ownPath.substr(0, slash + 1)) + kImplementationFile
                           : folder + "/" + kImplementationFile;
        // RTLD_NOW resolves every symbol at load time, so a missing dependency fails here rather
        // than on a later call; RTLD_LOCAL keeps the library's symbols out of the global
        // namespace.
        g_hImplementation = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!g_hImplementation)
            KSP_LOG(LOG_WRN, "KSPShell : LoadLibraryExW %s failed.", path.c_str());
    }

    if (g_hImplementation) {
        g_pIGetKeyStorageInterface = reinterpret_cast<GetKeyStorageInterfaceFn>(
            ::dlsym(g_hImplementation, "GetKeyStorageInterface"));
    }
    // Without the entry point the library is unloaded, so the handle is null whenever the entry is
    // null.
    if (!g_pIGetKeyStorageInterface.load()) {
        KSP_LOG(LOG_ERR, "!!!KSPShell : Load KSP Impl(%s) failed.!!!", kImplementationFile);
        if (g_hImplementation) ::dlclose(g_hImplementation);
        g_hImplementation = nullptr;
    }
}

}  // namespace

void KspShellAttach() {
    InitLogFromRegistry(RegHive::LocalMachine, kLogConfigKey, kLogFolderUnderTemp, kLogModuleName);
    LoadImplementation();
}

void KspShellDetach() {
    // The entry is cleared before dlclose, so a caller reading it afterwards gets null rather than
    // an address inside the unloaded library.
    g_pIGetKeyStorageInterface = nullptr;
    if (g_hImplementation) ::dlclose(g_hImplementation);
    g_hImplementation = nullptr;
    CLogger::DestroyInstance();
}

const char* KspFileName() { return g_szKspFileName; }

GetKeyStorageInterfaceFn KspImplementation() { return g_pIGetKeyStorageInterface.load(); }
