// tokeninfo: opens the token of a key as the token manager does, prints its token
// information and makes its application current, or another one and back.
//   tokeninfo [DEVICE] [--switch DFID]
// Without a device the first HID key found is opened.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "device/Device.h"
#include "keytoken/KeyToken.h"
#include "token/Token.h"

namespace {

// otherApp 0 means no --switch; the parser never stores 0.
struct Options {
    std::string device;
    std::uint16_t otherApp = 0;
};

bool ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // --switch as the last argument falls through to the usage error, because it starts with a
        // dash.
        if (argument == "--switch" && i + 1 < argc) {
            char* end = nullptr;
            const unsigned long dfId = std::strtoul(argv[++i], &end, 16);
            // The whole argument must be hexadecimal; 0 is refused because Switch reads 0 as the
            // token's own application.
            if (*end != '\0' || dfId == 0 || dfId > 0xFFFF) return false;
            options->otherApp = static_cast<std::uint16_t>(dfId);
        } else if (!argument.starts_with("-") && options->device.empty()) {
            options->device = argument;
        } else {
            return false;
        }
    }
    return true;
}

// Token fields are fixed size and padded with spaces, and the trailing spaces are cut. An
// all-space field gives npos + 1 = 0 and so an empty string.
std::string Text(const unsigned char* field, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(field), size);
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

void PrintTokenInfo(const CK_TOKEN_INFO& info, const char* serial, std::uint32_t serialLength) {
    std::printf("label         %s\n", Text(info.label, sizeof info.label).c_str());
    std::printf("manufacturer  %s\n",
                Text(info.manufacturerID, sizeof info.manufacturerID).c_str());
    std::printf("model         %s\n", Text(info.model, sizeof info.model).c_str());
    // The serial is printed with its returned length, because the buffer need not hold a
    // terminator.
    std::printf("serial        %.*s\n", static_cast<int>(serialLength), serial);
    std::printf("flags         0x%08lx\n", info.flags);
    std::printf("sessions      %lu (%lu read-write)\n", info.ulSessionCount, info.ulRwSessionCount);
    std::printf("PIN length    %lu to %lu\n", info.ulMinPinLen, info.ulMaxPinLen);
    std::printf("memory        %lu bytes, %lu free\n", info.ulTotalPublicMemory,
                info.ulFreePublicMemory);
    std::printf("user tries    %lu\n", info.ulFreePrivateMemory);
    std::printf("hardware      %u.%u\n", info.hardwareVersion.major, info.hardwareVersion.minor);
    std::printf("firmware      %u.%u\n", info.firmwareVersion.major, info.firmwareVersion.minor);
    // utcTime is 16 characters without a terminator, so the precision bounds the read.
    std::printf("UTC time      %.16s\n", reinterpret_cast<const char*>(info.utcTime));
}

// Makes dfId (0: the token's application) current and tells which DF the key then has.
QXR Switch(IToken* token, std::uint16_t dfId, const char* what) {
    const QXR status = token->SwitchToCurrentApp(1, dfId, 0);
    std::uint16_t current = 0;
    // The DF shown is the one the device reports after the switch; the status returned is that of
    // the switch.
    if (status == QXR_OK && token->GetIDevice()->GetCurrentDFFid(&current) == QXR_OK)
        std::printf("%-13s %04X\n", what, current);
    else
        std::fprintf(stderr, "tokeninfo: %s failed: 0x%08x\n", what, status);
    return status;
}

int Run(const Options& options) {
    std::string path;
    IToken* token = nullptr;
    const char* failure = nullptr;
    QXR status = OpenKeyToken(options.device, &path, &token, &failure);
    if (status != QXR_OK) {
        // path is empty here when no key was found, since it keeps the empty device argument.
        std::fprintf(stderr, "tokeninfo: %s %s: 0x%08x\n", path.c_str(), failure, status);
        return 1;
    }
    CK_TOKEN_INFO info;
    char serial[kMaxTokenSerialLength] = {};
    // serialLength goes in as the buffer size and comes back as the serial's length.
    std::uint32_t serialLength = sizeof serial;
    status = token->GetTokenInfo(&info);
    if (status == QXR_OK) status = token->GetSN(serial, &serialLength);
    if (status == QXR_OK) {
        std::printf("device        %s\n", path.c_str());
        PrintTokenInfo(info, serial, serialLength);
        status = Switch(token, 0, "application");
    } else {
        std::fprintf(stderr, "tokeninfo: token information: 0x%08x\n", status);
    }
    // Runs only when the first switch succeeded; switching back leaves the token's own application
    // current.
    if (status == QXR_OK && options.otherApp) {
        status = Switch(token, options.otherApp, "switched to");
        if (status == QXR_OK) status = Switch(token, 0, "back to");
    }
    // The token is released on every path once it was opened.
    token->Release();
    return status == QXR_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        std::fprintf(stderr, "usage: tokeninfo [DEVICE] [--switch DFID]\n");
        return 2;
    }
    // The library is attached before any token call and detached after Run, whatever Run returns.
    LibraryAttachDetach(nullptr, LIBRARY_ATTACH, nullptr);
    const int result = Run(options);
    LibraryAttachDetach(nullptr, LIBRARY_DETACH, nullptr);
    return result;
}
