/*
 * Parses the serve arguments into a ServeSetup, opens the card from the state file and serves it
 * as a hidraw device under the given folder until the FUSE loop ends. Usage errors return
 * kExitUsage before the card is touched. A card that cannot be read, or a serve that fails,
 * returns kExitFailure.
 */
#include "virtualkey/ServeCommand.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "virtualkey/HidrawServer.h"
#include "virtualkey/ProgramOptions.h"

namespace {

struct ServeSetup {
    std::string stateFile;
    std::string hidrawFolder;
    HidKeyIdentity identity;
};

bool ParseOption(std::string_view option, const char* value, ServeSetup* setup) {
    if (option == "--hidraw") {
        setup->hidrawFolder = value;
        // An empty folder fails the option, and so the whole command.
        return *value != '\0';
    }
    if (option == "--vendor") return ParseHex16(value, &setup->identity.vendorId);
    if (option == "--product") return ParseHex16(value, &setup->identity.productId);
    if (option == "--name") {
        setup->identity.name = value;
        return true;
    }
    return false;
}

}  // namespace

int ServeCommand(int argc, char** argv) {
    ServeSetup setup;
    // Arguments start at argv[2]. The first one that does not start with "--" is the state file.
    // Every other argument must be an option followed by its value, so a second bare argument, or
    // an option with nothing after it, is a usage error.
    for (int i = 2; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (!argument.starts_with("--") && setup.stateFile.empty()) {
            setup.stateFile = argv[i];
            continue;
        }
        if (i + 1 < argc && ParseOption(argument, argv[i + 1], &setup)) {
            ++i;
            continue;
        }
        std::fprintf(stderr, "virtualkey: bad option or value: %s\n", argv[i]);
        return kExitUsage;
    }
    if (setup.stateFile.empty() || setup.hidrawFolder.empty()) {
        std::fputs("virtualkey: serve needs a state file and --hidraw FOLDER\n", stderr);
        return kExitUsage;
    }

    QXR status = QXR_OK;
    std::string fault;
    const auto card = CVirtualCard::Open(setup.stateFile, &status, &fault);
    if (!card) {
        std::fprintf(stderr, "virtualkey: cannot read %s: %s\n", setup.stateFile.c_str(),
                     fault.empty() ? "no such file or read error" : fault.c_str());
        return kExitFailure;
    }
    CHidKeyDevice device(*card, setup.identity);
    return ServeHidraw(device, setup.hidrawFolder) == 0 ? 0 : kExitFailure;
}
