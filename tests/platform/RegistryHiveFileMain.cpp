// Prints the file that holds HKEY_LOCAL_MACHINE, as the process running it sees it.
#include <cstdio>

#include "platform/Registry.h"

int main() {
    std::printf("%s\n", RegistryHiveFile(RegHive::LocalMachine).c_str());
    return 0;
}
