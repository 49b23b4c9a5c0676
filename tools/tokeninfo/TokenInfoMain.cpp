// tokeninfo: opens the token of a key as the token manager does, prints its token
// information and makes its application current, or another one and back.
//   tokeninfo [DEVICE] [--switch DFID]
// Without a device the first HID key found is opened.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "device/Device.h"
#include "token/Token.h"

namespace {

struct Options {
    std::string device;
    std::uint16_t otherApp = 0;
};

bool ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--switch" && i + 1 < argc) {
            char* end = nullptr;
            const unsigned long dfId = std::strtoul(argv[++i], &end, 16);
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

QXR FirstHidKey(std::string* path) {
    char names[QX_MAX_DEV_SUM][kMaxDevicePath];
    std::uint32_t count = 0;
    const QXR status = IDevice::EnumDevice(DEVICE_TYPE_HID, names, &count, false);
    if (status != QXR_OK) return status;
    if (count == 0) return QXR_DEVICE_REMOVED;
    *path = names[0];
    return QXR_OK;
}

// The key's records in the caches, its application, and the token; a key that is not
// formatted gets a token for all interfaces, not initialised.
QXR OpenToken(IDevice* device, IToken** token) {
    char serial[kSerialTextSize] = {};
    std::uint16_t customerId = 0;
    QXR status = device->GetSNAndCustomerID(serial, &customerId);
    if (status != QXR_OK) return status;
    if (!CheckCustomerID(customerId)) return QXR_NOT_SUPPORTED;
    const auto length = static_cast<std::uint32_t>(std::strlen(serial));
    status = CTokenKeyFormat::__UpdateAllShareMem(device, serial, length);
    if (status != QXR_OK) return status;
    std::uint8_t interfaces = 0;
    int keepCurrent = 0;
    std::uint16_t dfId = 0;
    status = CTokenKeyFormat::__OpenApp(device, serial, length, &interfaces, &keepCurrent, &dfId);
    if (status == QXR_DEVICE_NOT_FORMATTED)
        return IToken::CreateIToken(device, token, serial, length, 7, 1, 0, 0);
    if (status != QXR_OK) return status;
    return IToken::CreateIToken(device, token, serial, length, interfaces, keepCurrent ? 1 : 0,
                                dfId, 1);
}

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
    std::printf("serial        %.*s\n", static_cast<int>(serialLength), serial);
    std::printf("flags         0x%08lx\n", info.flags);
    std::printf("sessions      %lu (%lu read-write)\n", info.ulSessionCount, info.ulRwSessionCount);
    std::printf("PIN length    %lu to %lu\n", info.ulMinPinLen, info.ulMaxPinLen);
    std::printf("memory        %lu bytes, %lu free\n", info.ulTotalPublicMemory,
                info.ulFreePublicMemory);
    std::printf("user tries    %lu\n", info.ulFreePrivateMemory);
    std::printf("hardware      %u.%u\n", info.hardwareVersion.major, info.hardwareVersion.minor);
    std::printf("firmware      %u.%u\n", info.firmwareVersion.major, info.firmwareVersion.minor);
    std::printf("UTC time      %.16s\n", reinterpret_cast<const char*>(info.utcTime));
}

// Makes dfId (0: the token's application) current and tells which DF the key then has.
QXR Switch(IToken* token, std::uint16_t dfId, const char* what) {
    const QXR status = token->SwitchToCurrentApp(1, dfId, 0);
    std::uint16_t current = 0;
    if (status == QXR_OK && token->GetIDevice()->GetCurrentDFFid(&current) == QXR_OK)
        std::printf("%-13s %04X\n", what, current);
    else
        std::fprintf(stderr, "tokeninfo: %s failed: 0x%08x\n", what, status);
    return status;
}

int Run(const Options& options) {
    std::string path = options.device;
    QXR status = path.empty() ? FirstHidKey(&path) : QXR_OK;
    if (status != QXR_OK) {
        std::fprintf(stderr, "tokeninfo: no key found: 0x%08x\n", status);
        return 1;
    }
    IDevice* device = nullptr;
    status = IDevice::CreateIDevice(path.c_str(), 0, 0, &device);
    if (status != QXR_OK) {
        std::fprintf(stderr, "tokeninfo: %s cannot be opened: 0x%08x\n", path.c_str(), status);
        return 1;
    }
    IToken* token = nullptr;
    status = OpenToken(device, &token);
    if (status != QXR_OK) {
        device->Release();
        std::fprintf(stderr, "tokeninfo: no token on %s: 0x%08x\n", path.c_str(), status);
        return 1;
    }
    CK_TOKEN_INFO info;
    char serial[kMaxTokenSerialLength] = {};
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
    if (status == QXR_OK && options.otherApp) {
        status = Switch(token, options.otherApp, "switched to");
        if (status == QXR_OK) status = Switch(token, 0, "back to");
    }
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
    LibraryAttachDetach(nullptr, LIBRARY_ATTACH, nullptr);
    const int result = Run(options);
    LibraryAttachDetach(nullptr, LIBRARY_DETACH, nullptr);
    return result;
}
