// Load and unload of the library: its log channel is configured at load and goes at
// unload. The library writes no lines of its own.
#include "platform/Log.h"

namespace {

constexpr char kLogConfigKey[] = "SOFTWARE\\Tavrimon\\QXK40652\\LOG_CONFIG\\QXUI";
constexpr char kLogModuleName[] = "QXK40652_QXUI";
constexpr int kLogFolderUnderTemp = 1;

__attribute__((constructor)) void OnLibraryLoad() {
    try {
        InitLogFromRegistry(RegHive::LocalMachine, kLogConfigKey, kLogFolderUnderTemp,
                            kLogModuleName);
    } catch (...) {
    }
}

__attribute__((destructor)) void OnLibraryUnload() { CLogger::DestroyInstance(); }

}  // namespace
