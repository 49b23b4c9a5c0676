// KspRegister: registers the key storage provider with the CNG configuration, removes a
// provider's registration, or lists the registered providers. It prints and never logs;
// its exit code is 1 whatever happened.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "ksp/KspRegisterCommands.h"
#include "ksp/KspRegistration.h"

namespace {

// The longest image name taken; a file name without its folder is expected.
constexpr std::size_t kImageNameMax = 259;

void Run(int argc, char** argv) {
    if (argc >= 2) {
        const char* command = argv[1];
        if (::strcasecmp(command, "-register") == 0) {
            const char* imageName = argc >= 3 ? argv[2] : "";
            if (*imageName && std::strlen(imageName) <= kImageNameMax) {
                RegisterProvider(imageName);
                return;
            }
        } else if (::strcasecmp(command, "-unregister") == 0) {
            UnRegisterProvider(argc >= 3 ? argv[2] : kKspProviderName);
            return;
        } else if (::strcasecmp(command, "-enum") == 0) {
            EnumProviders();
            return;
        } else {
            std::printf("Unrecognized command \"%s\"\n", command);
        }
    }
    std::printf("Usage: SampleKSPconfig -enum | -register KspFileNameOnly | -unregister\n");
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Run(argc, argv);
    } catch (...) {
    }
    return 1;
}
