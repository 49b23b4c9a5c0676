// virtualkey: makes, shows and serves virtual keys kept in state files.
//   virtualkey create STATEFILE [options]   a blank key, or one formatted for PKCS#11
//   virtualkey show STATEFILE               what the key holds
//   virtualkey serve STATEFILE --hidraw DIR the key as a hidraw device
//   virtualkey serve STATEFILE --vpcd PORT  the key as the card of a vpcd reader slot
//   virtualkey serve STATEFILE --sd DIR     the key as an SD card's communication file
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/ByteHelpers.h"
#include "virtualkey/card/CardStateFile.h"
#include "virtualkey/program/CardStatePrinter.h"
#include "virtualkey/program/Pkcs11Format.h"
#include "virtualkey/program/ProgramOptions.h"
#include "virtualkey/program/ServeCommand.h"

namespace {

void PrintUsage(std::FILE* to) {
    std::fprintf(
        to,
        "usage: virtualkey create STATEFILE [options]   make a blank key\n"
        "       virtualkey show STATEFILE               print what the key holds\n"
        "       virtualkey serve STATEFILE --hidraw DIR [--vendor HHHH] [--product HHHH]\n"
        "                        [--name TEXT]          serve the key as DIR/hidraw0 (FUSE)\n"
        "                        [--mode OOO]           with these permissions (default 600)\n"
        "                        [--seat-user UID]      and an access list letting UID in\n"
        "       virtualkey serve ... --trace FILE       also append the first five bytes of\n"
        "                                               every command received to FILE\n"
        "       virtualkey serve STATEFILE --vpcd PORT  serve the key as the card of the vpcd\n"
        "                                               reader slot at 127.0.0.1:PORT\n"
        "       virtualkey serve STATEFILE --sd DIR     serve the key as DIR/PlaceHolder.key\n"
        "                                               (FUSE)\n"
        "create options:\n"
        "  --profile G1|G2|G3     COS generation (default G3)\n"
        "  --t0                   answer with the T=0 procedure words 61xx and 6Cxx\n"
        "  --cos HHHH             COS version within the profile's range\n"
        "  --hardware HHHH        hardware version\n"
        "  --date YYYY-MM-DD      COS compile date\n"
        "  --legacy, --no-legacy  legacy COS behaviour (default: from the compile date)\n"
        "  --serial HEX           serial number, 8 or 16 bytes (default: random)\n"
        "  --customer-id HHHH     customer identifier (default: the build's, %04X)\n"
        "  --label TEXT           label, up to 32 bytes\n"
        "  --room BYTES           total room\n"
        "  --pkcs11               format the key for PKCS#11 (and the other interfaces)\n"
        "                         with one application\n"
        "  --so-pin TEXT          the application's SO PIN (default %s)\n"
        "  --user-pin TEXT        the application's user PIN (default %s)\n"
        "  --force                replace an existing state file\n",
        kDefaultCustomerId, kDefaultSoPin, kDefaultUserPin);
}

bool ParseDate(const char* text, CompileDate* date) {
    unsigned year = 0, month = 0, day = 0;
    char rest = 0;
    if (std::sscanf(text, "%4u-%2u-%2u%c", &year, &month, &day, &rest) != 3) return false;
    *date = {static_cast<std::uint16_t>(year), static_cast<std::uint8_t>(month),
             static_cast<std::uint8_t>(day)};
    return IsValidCompileDate(*date);
}

bool ParseSerial(const char* text, std::vector<std::uint8_t>* serial) {
    serial->assign(16, 0);
    std::size_t written = 0;
    if (HexStringToBytes(text, serial->data(), serial->size(), &written) != QXR_OK) return false;
    serial->resize(written);
    return written == 8 || written == 16;
}

// What create makes besides the blank card.
struct CreateChoices {
    bool bForce = false;
    bool bPkcs11 = false;
    Pkcs11Format format{kDefaultSoPin, kDefaultUserPin};
};

// Options without a value; false when option is none of them.
bool ParseFlag(std::string_view option, CardSetup* setup, CreateChoices* choices) {
    if (option == "--t0") {
        setup->protocol = CardProtocol::T0;
    } else if (option == "--legacy" || option == "--no-legacy") {
        setup->legacy = option == "--legacy";
    } else if (option == "--force") {
        choices->bForce = true;
    } else if (option == "--pkcs11") {
        choices->bPkcs11 = true;
    } else {
        return false;
    }
    return true;
}

// Options with a value; false when option is none of them or the value is bad.
bool ParseValueOption(std::string_view option, const char* value, CardSetup* setup,
                      CreateChoices* choices) {
    std::uint16_t number = 0;
    if (option == "--so-pin" || option == "--user-pin") {
        (option == "--so-pin" ? choices->format.soPin : choices->format.userPin) = value;
        return true;
    }
    if (option == "--profile") {
        const auto profile = ProfileFromName(value);
        if (profile) setup->profile = *profile;
        return profile.has_value();
    }
    if (option == "--cos" || option == "--hardware" || option == "--customer-id") {
        if (!ParseHex16(value, &number)) return false;
        if (option == "--cos") setup->cosVersion = number;
        if (option == "--hardware") setup->hardwareVersion = number;
        if (option == "--customer-id") setup->customerId = number;
        return true;
    }
    if (option == "--date") {
        CompileDate date;
        if (!ParseDate(value, &date)) return false;
        setup->compileDate = date;
        return true;
    }
    if (option == "--serial") {
        std::vector<std::uint8_t> serial;
        if (!ParseSerial(value, &serial)) return false;
        setup->serial = serial;
        return true;
    }
    if (option == "--label") {
        setup->label = value;
        return true;
    }
    if (option == "--room") {
        std::uint32_t room = 0;
        if (!ParseNumber(value, 10, &room)) return false;
        setup->totalRoom = room;
        return true;
    }
    return false;
}

int Create(int argc, char** argv) {
    const std::filesystem::path stateFile = argv[2];
    CardSetup setup;
    CreateChoices choices;
    for (int i = 3; i < argc; ++i) {
        if (ParseFlag(argv[i], &setup, &choices)) continue;
        if (i + 1 < argc && ParseValueOption(argv[i], argv[i + 1], &setup, &choices)) {
            ++i;
            continue;
        }
        std::fprintf(stderr, "virtualkey: bad option or value: %s\n", argv[i]);
        return kExitUsage;
    }
    std::error_code error;
    if (!choices.bForce && std::filesystem::exists(stateFile, error)) {
        std::fprintf(stderr, "virtualkey: %s exists (use --force to replace it)\n", argv[2]);
        return kExitFailure;
    }
    std::string fault;
    auto state = MakeBlankCard(setup, &fault);
    if (!state) {
        std::fprintf(stderr, "virtualkey: %s\n", fault.c_str());
        return kExitFailure;
    }
    QXR saved = QXR_OK;
    if (choices.bPkcs11) {
        CVirtualCard card(std::move(*state));
        if (!FormatForPkcs11(card, choices.format, &fault)) {
            std::fprintf(stderr, "virtualkey: %s\n", fault.c_str());
            return kExitFailure;
        }
        saved = card.SaveTo(stateFile);
    } else {
        saved = SaveCardState(*state, stateFile);
    }
    if (saved != QXR_OK) {
        std::fprintf(stderr, "virtualkey: cannot write %s\n", argv[2]);
        return kExitFailure;
    }
    return 0;
}

int Show(const char* stateFile) {
    CardState state;
    std::string fault;
    const QXR status = LoadCardState(stateFile, &state, &fault);
    if (status != QXR_OK) {
        std::fprintf(stderr, "virtualkey: cannot read %s: %s\n", stateFile,
                     status == QXR_INVALID_DATA     ? fault.c_str()
                     : status == QXR_FILE_NOT_EXIST ? "no such file"
                                                    : "read error");
        return kExitFailure;
    }
    std::fputs(DescribeCardState(state).c_str(), stdout);
    return 0;
}

// --help (or -h) anywhere on the line asks for the usage, never for a file of that name.
bool AsksForHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (AsksForHelp(argc, argv)) {
        PrintUsage(stdout);
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "create") == 0) return Create(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "show") == 0) return Show(argv[2]);
    if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) return ServeCommand(argc, argv);
    PrintUsage(stderr);
    return kExitUsage;
}
