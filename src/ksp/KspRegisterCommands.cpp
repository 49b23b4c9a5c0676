/*
 * Carries out KspRegister's commands on the CNG configuration and reports each step on standard
 * output. Register and unregister call the registration functions, which run every step whatever
 * the earlier ones returned. They then print a line for each step with a negative status, and only
 * the last step decides between the final error line and the OK line. Enumeration asks BCrypt for
 * the registered provider names and prints each with its index. It then reads that provider's
 * registry key for its aliases and user-mode image, and frees the BCrypt buffer once the listing
 * ends.
 */
#include "ksp/KspRegisterCommands.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ksp/KspRegistration.h"
#include "platform/Registry.h"

namespace {

// The NTSTATUS bits as unsigned, so that %08x prints an error status such as a negative value as
// its eight hex digits.
std::uint32_t PrintedStatus(NTSTATUS status) { return static_cast<std::uint32_t>(status); }

// What the provider's key and its "UM" key say; the listing ends at the first value that
// is missing or cannot be read.
void PrintProviderRegistration(const std::string& name) {
    // For a provider named X this is CNG_PROVIDERS_KEY followed by a backslash and X; its "UM"
    // subkey is read further down.
    const std::string providerKey = std::string(CNG_PROVIDERS_KEY) + "\\" + name;
    CRegKey key;
    if (CRegKey::Open(RegHive::LocalMachine, providerKey, &key) == ERROR_SUCCESS) {
        RegValue aliases;
        // Returning here also skips the Image lookup, so a provider whose Aliases cannot be read
        // shows no image.
        if (key.QueryValue("Aliases", &aliases) != ERROR_SUCCESS) return;
        // Aliases of any other type are passed over silently, and the Image lookup still runs.
        if (aliases.type == REG_MULTI_SZ) {
            std::vector<std::string> items;
            if (!aliases.AsMultiString(&items)) return;
            std::printf("       + Aliases : \n");
            for (std::size_t i = 0; i < items.size(); ++i)
                std::printf("         %d : %s \n", static_cast<int>(i + 1), items[i].c_str());
        }
    }
    // The same key object is reused for the subkey, and this is tried even when the provider key
    // itself failed to open.
    if (CRegKey::Open(RegHive::LocalMachine, providerKey + "\\UM", &key) == ERROR_SUCCESS) {
        RegValue image;
        if (key.QueryValue("Image", &image) != ERROR_SUCCESS) return;
        if (image.type == REG_SZ) {
            std::string text;
            if (!image.AsString(&text)) return;
            std::printf("       + Image : %s\n", text.c_str());
        }
    }
}

}  // namespace

void RegisterProvider(const char* imageName) {
    const KspRegistrationSteps steps = RegisterKeyStorageProvider(imageName);
    // NTSTATUS values below zero are errors; warning and informational statuses are not negative
    // and count as success here.
    if (steps.registerProvider < 0) {
        std::printf("WARN:BCryptRegisterProvider(%s) failed with error code 0x%08x\n",
                    kKspProviderName, PrintedStatus(steps.registerProvider));
    }
    if (steps.addContextFunction < 0) {
        std::printf("WARN:BCryptAddContextFunction failed with error code 0x%08x\n",
                    PrintedStatus(steps.addContextFunction));
    }
    // Only this last step chooses between the error and the OK line, so a run whose earlier steps
    // failed still ends with OK when this one succeeds.
    if (steps.addContextFunctionProvider < 0) {
        std::printf("ERR:BCryptAddContextFunctionProvider failed with error code 0x%08x\n",
                    PrintedStatus(steps.addContextFunctionProvider));
    } else {
        std::printf(">>>RegisterProvider OK.\n");
    }
}

void UnRegisterProvider(const char* providerName) {
    const KspUnregistrationSteps steps = UnregisterKeyStorageProvider(providerName);
    // A failure here is only a warning; the unregister step has still run, and it alone decides
    // the result line.
    if (steps.removeContextFunctionProvider < 0) {
        std::printf("WRN:BCryptRemoveContextFunctionProvider failed with error code 0x%08x\n",
                    PrintedStatus(steps.removeContextFunctionProvider));
    }
    if (steps.unregisterProvider < 0) {
        std::printf("ERR:BCryptUnregisterProvider \"%s\" failed with error code 0x%08x\n",
                    providerName, PrintedStatus(steps.unregisterProvider));
    } else {
        std::printf(">>>UnRegisterProvider \"%s\" OK.\n", providerName);
    }
}

void EnumProviders() {
    std::uint32_t size = 0;
    CRYPT_PROVIDERS* providers = nullptr;
    // On success, providers points at a buffer that BCrypt allocated; size receives its byte
    // count, which is not used further.
    const NTSTATUS status = BCryptEnumRegisteredProviders(&size, &providers);
    if (status < 0) {
        std::printf("BCryptEnumRegisteredProviders failed with error code 0x%08x\n",
                    PrintedStatus(status));
    } else if (!providers) {
        std::printf("BCryptEnumRegisteredProviders returned a NULL ptr\n");
    } else {
        // Indices start at 0, in the order BCrypt returned the names.
        for (std::uint32_t i = 0; i < providers->cProviders; ++i) {
            std::printf("%d : %s\n", static_cast<int>(i), providers->rgpszProviders[i]);
            PrintProviderRegistration(providers->rgpszProviders[i]);
        }
    }
    // Freed whenever a buffer pointer came back, whatever status was returned.
    if (providers) BCryptFreeBuffer(providers);
}
