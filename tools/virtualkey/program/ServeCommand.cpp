#include "virtualkey/program/ServeCommand.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "virtualkey/card/CommandTrace.h"
#include "virtualkey/doors/HidrawServer.h"
#include "virtualkey/doors/SdServer.h"
#include "virtualkey/doors/VpcdClient.h"
#include "virtualkey/program/ProgramOptions.h"

namespace {

struct ServeSetup {
    std::string stateFile;
    std::string hidrawFolder;
    std::string sdFolder;
    std::uint16_t vpcdPort = 0;
    HidKeyIdentity identity;
    std::string traceFile;
    mode_t hidrawMode = 0600;
    std::optional<uid_t> seatUser;

    int FrontEnds() const {
        return int{!hidrawFolder.empty()} + int{!sdFolder.empty()} + int{vpcdPort != 0};
    }
};

bool ParseOption(std::string_view option, const char* value, ServeSetup* setup) {
    if (option == "--hidraw") {
        setup->hidrawFolder = value;
        return *value != '\0';
    }
    if (option == "--sd") {
        setup->sdFolder = value;
        return *value != '\0';
    }
    if (option == "--vpcd") return ParseNumber(value, 10, &setup->vpcdPort) && setup->vpcdPort;
    if (option == "--vendor") return ParseHex16(value, &setup->identity.vendorId);
    if (option == "--product") return ParseHex16(value, &setup->identity.productId);
    if (option == "--name") {
        setup->identity.name = value;
        return true;
    }
    if (option == "--mode") {
        return ParseNumber(value, 8, &setup->hidrawMode) && setup->hidrawMode <= 0666;
    }
    if (option == "--seat-user") {
        uid_t user = 0;
        if (!ParseNumber(value, 10, &user)) return false;
        setup->seatUser = user;
        return true;
    }
    if (option == "--trace") {
        setup->traceFile = value;
        return *value != '\0';
    }
    return false;
}

int Serve(CVirtualCard& card, const ServeSetup& setup) {
    if (setup.vpcdPort) return ServeVpcd(card, setup.vpcdPort);
    if (!setup.sdFolder.empty()) {
        CSdKeyDevice device(card);
        return ServeSd(device, setup.sdFolder);
    }
    CHidKeyDevice device(card, setup.identity);
    return ServeHidraw(device, setup.hidrawFolder, setup.hidrawMode, setup.seatUser);
}

}  // namespace

int ServeCommand(int argc, char** argv) {
    ServeSetup setup;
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
    if (setup.stateFile.empty() || setup.FrontEnds() != 1) {
        std::fputs(
            "virtualkey: serve needs a state file and one of --hidraw FOLDER, --vpcd PORT, "
            "--sd FOLDER\n",
            stderr);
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
    if (!setup.traceFile.empty() && !TraceCommands(*card, setup.traceFile)) {
        std::fprintf(stderr, "virtualkey: cannot write %s\n", setup.traceFile.c_str());
        return kExitFailure;
    }
    return Serve(*card, setup) == 0 ? 0 : kExitFailure;
}
