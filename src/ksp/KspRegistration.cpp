/*
 * Builds the registration records for the key storage provider and applies or removes them through
 * the BCrypt configuration calls. The alias, function and interface tables are static, so the
 * image record built on each call can point at them. Registration runs its three steps and
 * unregistration its two, each in a fixed order, and every step's status is kept instead of
 * stopping at the first failure.
 */
#include "ksp/KspRegistration.h"

namespace {

const char* const kAliases[] = {kKspProviderAlias};
const char* const kFunctions[] = {kKeyStorageFunction};
// One function, KEY_STORAGE, of the key storage interface, in the local context.
const CRYPT_INTERFACE_REG kKeyStorageInterface = {NCRYPT_KEY_STORAGE_INTERFACE, CRYPT_LOCAL, 1,
                                                  kFunctions};
const CRYPT_INTERFACE_REG* const kInterfaces[] = {&kKeyStorageInterface};

}  // namespace

KspRegistrationSteps RegisterKeyStorageProvider(const char* imageName) {
    const CRYPT_IMAGE_REG image = {imageName, 1, kInterfaces};
    // One alias, and the null last member leaves out a kernel-mode image.
    const CRYPT_PROVIDER_REG registration = {1, kAliases, &image, nullptr};
    KspRegistrationSteps steps{};
    steps.registerProvider = BCryptRegisterProvider(kKspProviderName, 0, &registration);
    // Adds the function to the default local context (null context name) at the bottom priority
    // before the provider is attached to it.
    steps.addContextFunction =
        BCryptAddContextFunction(CRYPT_LOCAL, nullptr, NCRYPT_KEY_STORAGE_INTERFACE,
                                 kKeyStorageFunction, CRYPT_PRIORITY_BOTTOM);
    steps.addContextFunctionProvider = BCryptAddContextFunctionProvider(
        CRYPT_LOCAL, nullptr, NCRYPT_KEY_STORAGE_INTERFACE, kKeyStorageFunction, kKspProviderName,
        CRYPT_PRIORITY_BOTTOM);
    return steps;
}

KspUnregistrationSteps UnregisterKeyStorageProvider(const char* providerName) {
    KspUnregistrationSteps steps{};
    // The provider is taken out of the context before its registration is removed, the reverse of
    // the registration order.
    steps.removeContextFunctionProvider = BCryptRemoveContextFunctionProvider(
        CRYPT_LOCAL, nullptr, NCRYPT_KEY_STORAGE_INTERFACE, kKeyStorageFunction, providerName);
    steps.unregisterProvider = BCryptUnregisterProvider(providerName);
    return steps;
}
