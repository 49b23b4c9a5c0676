// The key storage provider's registration with the CNG configuration, as the shell's
// DllRegisterServer and KspRegister write it, and its removal.
#pragma once

#include "platform/CngConfig.h"

inline constexpr char kKspProviderName[] = "Tavrimon QXK40652 Key Storage Provider";
// The legacy CSP name, under which the device monitor registers the keys' certificates.
inline constexpr char kKspProviderAlias[] = "Tavrimon QXK40652 CSP V1.0";
inline constexpr char kKeyStorageFunction[] = "KEY_STORAGE";

// The status of each step; each step runs whatever the ones before answered.
struct KspRegistrationSteps {
    NTSTATUS registerProvider;
    NTSTATUS addContextFunction;
    NTSTATUS addContextFunctionProvider;
};

struct KspUnregistrationSteps {
    NTSTATUS removeContextFunctionProvider;
    NTSTATUS unregisterProvider;
};

// Registers the provider with its alias and a user-mode image of that name offering the
// key storage interface, and puts it last among the default context's key storage
// providers.
KspRegistrationSteps RegisterKeyStorageProvider(const char* imageName);
// Takes the named provider out of the default context's key storage providers and removes
// its registration.
KspUnregistrationSteps UnregisterKeyStorageProvider(const char* providerName);
