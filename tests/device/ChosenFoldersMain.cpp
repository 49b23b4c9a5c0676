// Prints the folders the process running it chooses, one "<what> <path>" a line, and writes
// one line to its log in the per-user temporary log folder.
#include <cstdio>
#include <string>
#include <utility>

#include "device/transports/HidEnumeration.h"
#include "platform/BroadcastFolder.h"
#include "platform/CertFolders.h"
#include "platform/Log.h"
#include "platform/Registry.h"
#include "platform/SharedObjectName.h"

int main() {
    std::string objects;
    std::string broadcast;
    SharedObjectName(SharedObjectKind::Mutex, "probe", &objects);
    BroadcastFolder(true, &broadcast);
    const std::pair<const char*, std::string> chosen[] = {
        {"hid", HidDeviceFolder()},
        {"objects", objects},
        {"broadcast", broadcast},
        {"certstores", CertStoresFolder().string()},
        {"certcache", CertCacheFolder().string()},
        {"machinehive", RegistryHiveFile(RegHive::LocalMachine)},
        {"userhive", RegistryHiveFile(RegHive::CurrentUser)},
    };
    for (const auto& [what, path] : chosen) std::printf("%s %s\n", what, path.c_str());
    InitLogFromRegistry(RegHive::LocalMachine, nullptr, 1, "ChosenFolders");
    QXLOG_ERR("chosen");
    return 0;
}
