// The shell's registration of the provider with the CNG configuration and its removal,
// read back at the places a provider listing reads.
#include <gtest/gtest.h>

#include "ksp/ShellFixture.h"
#include "platform/CngConfig.h"
#include "support/MachineRegistryValue.h"
#include "support/ReadOnlyFolder.h"

namespace {

// The key the shell writes for the provider; its UM subkey holds Image, and UM\\00010001 holds
// Functions and Flags.
constexpr char kProviderKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\Cryptography\\Providers\\"
    "Tavrimon QXK40652 Key Storage Provider";
// The default local configuration that a provider listing reads; its Functions value and its
// KEY_STORAGE subkey's Providers list are checked.
constexpr char kDefaultKeyStorageKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\Cryptography\\Configuration\\Local\\Default\\00010001";

// In these cases the child calls the registration exports instead of GetKeyStorageInterface, so
// this fixture's CallInChild hides the base one and takes the export's name.
class KspShellRegistrationTest : public KspShellTest {
protected:
    // Loads the shell in a child process and calls DllRegisterServer or DllUnregisterServer
    // there, after giving up root's power over file modes when asked to.
    static std::optional<NTSTATUS> CallInChild(const fs::path& shell, const char* exportName,
                                               bool powerless = false) {
        // The child answers 1 when it cannot drop the capability and 2 when the shell or the
        // export is missing, so a case that expects success or a negative status fails on either.
        return RunInChild<NTSTATUS>([&]() -> NTSTATUS {
            if (powerless && !DropFileAccessOverride()) return 1;
            void* module = ::dlopen(shell.c_str(), RTLD_NOW | RTLD_LOCAL);
            // The export is called with no arguments, and its HRESULT passes back unchanged as the
            // child's NTSTATUS.
            auto call =
                module ? reinterpret_cast<HRESULT (*)()>(::dlsym(module, exportName)) : nullptr;
            return call ? call() : 2;
        });
    }

    static RegValue Value(const std::string& path, const char* name) {
        return MachineRegistryValue(path, name);
    }

    // The list comes back empty when the Providers value is absent, which is how the removal of
    // the last entry shows.
    static std::vector<std::string> KeyStorageProviders() {
        std::vector<std::string> providers;
        Value(std::string(kDefaultKeyStorageKey) + "\\KEY_STORAGE", "Providers")
            .AsMultiString(&providers);
        return providers;
    }

    // The provider key's presence alone counts as registered, so unregistration has to remove that
    // key.
    static bool ProviderRegistered() {
        CRegKey key;
        return CRegKey::Open(RegHive::LocalMachine, kProviderKey, &key) == ERROR_SUCCESS;
    }

    // Another key storage provider, first in the list.
    static void ListOtherProvider() {
        // The KEY_STORAGE function entry is added before the provider entry that names it, and
        // "Other KSP" goes in at the bottom of the list while the list is still empty.
        ASSERT_EQ(BCryptAddContextFunction(CRYPT_LOCAL, nullptr, NCRYPT_KEY_STORAGE_INTERFACE,
                                           "KEY_STORAGE", CRYPT_PRIORITY_BOTTOM),
                  STATUS_SUCCESS);
        ASSERT_EQ(
            BCryptAddContextFunctionProvider(CRYPT_LOCAL, nullptr, NCRYPT_KEY_STORAGE_INTERFACE,
                                             "KEY_STORAGE", "Other KSP", CRYPT_PRIORITY_BOTTOM),
            STATUS_SUCCESS);
    }
};

}  // namespace

// Registering twice leaves one copy of each value and one list entry after "Other KSP". Image
// holds only the file name of the loaded copy, not its folder. Unregistering removes the key and
// only this provider's list entry, and it does not log the list-removal warning.
TEST_F(KspShellRegistrationTest, RegistersTheShellsFileNameOnceLastInTheListAndRemovesIt) {
    ListOtherProvider();
    // The copy's distinct file name shows that Image follows the file actually loaded rather than
    // a fixed name.
    const fs::path shell = ShellIn("shell", nullptr, "libQXK_KSP_copy.so");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(CallInChild(shell, "DllRegisterServer"), STATUS_SUCCESS);
        EXPECT_EQ(Value(kProviderKey, "Aliases"),
                  RegValue::MultiString({"Tavrimon QXK40652 CSP V1.0"}));
        EXPECT_EQ(Value(std::string(kProviderKey) + "\\UM", "Image"),
                  RegValue::String("libQXK_KSP_copy.so"));
        EXPECT_EQ(Value(std::string(kProviderKey) + "\\UM\\00010001", "Functions"),
                  RegValue::MultiString({"KEY_STORAGE"}));
        EXPECT_EQ(Value(std::string(kProviderKey) + "\\UM\\00010001", "Flags"), RegValue::Dword(1));
        EXPECT_EQ(Value(kDefaultKeyStorageKey, "Functions"),
                  RegValue::MultiString({"KEY_STORAGE"}));
        EXPECT_EQ(
            KeyStorageProviders(),
            (std::vector<std::string>{"Other KSP", "Tavrimon QXK40652 Key Storage Provider"}));
    }

    EXPECT_EQ(CallInChild(shell, "DllUnregisterServer"), STATUS_SUCCESS);
    EXPECT_FALSE(ProviderRegistered());
    EXPECT_EQ(KeyStorageProviders(), std::vector<std::string>{"Other KSP"});
    EXPECT_FALSE(Logged("WRN",
                        "KSPShell : BCryptRemoveContextFunctionProvider failed with error code. "
                        "ntStatus = 0xc0000225"));
}

// With the registry folder read-only and the child's override dropped, every write fails: the
// export answers STATUS_ACCESS_DENIED, no provider key exists afterwards, and each of the three
// steps logs a warning.
TEST_F(KspShellRegistrationTest, ARegistrationThatCannotBeWrittenAnswersANegativeStatus) {
    const fs::path shell = ShellIn("shell");
    std::optional<NTSTATUS> status;
    {
        ScopedReadOnlyFolder readOnly(m_registry.Path());
        status = CallInChild(shell, "DllRegisterServer", true);
    }
    EXPECT_EQ(status, STATUS_ACCESS_DENIED);
    EXPECT_FALSE(ProviderRegistered());
    // The first message contains a full-width opening parenthesis; Logged matches exact bytes, so
    // the expectation must keep that character exactly as the shell logs it.
    EXPECT_TRUE(Logged("WRN",
                       "KSPShell : BCryptRegisterProvider（Tavrimon QXK40652 Key Storage Provider) "
                       "failed with error code 0xc0000022"));
    EXPECT_TRUE(
        Logged("WRN", "KSPShell : BCryptAddContextFunction failed with error code 0xc0000022"));
    EXPECT_TRUE(Logged(
        "WRN", "KSPShell : BCryptAddContextFunctionProvider failed with error code 0xc0000022"));
}

// The provider is registered directly but never listed. The list removal fails with only a
// warning, and the key removal still succeeds and decides the answer. The second call finds no
// key, answers STATUS_NOT_FOUND and logs an ERR line.
TEST_F(KspShellRegistrationTest, UnregistrationAnswersTheProvidersRemovalAfterAFailedStepBefore) {
    const char* const aliases[] = {"Tavrimon QXK40652 CSP V1.0"};
    // One alias and null user-mode and kernel-mode entries, so the provider has a key but no list
    // entry.
    const CRYPT_PROVIDER_REG unlisted = {1, aliases, nullptr, nullptr};
    ASSERT_EQ(BCryptRegisterProvider(kProviderName, 0, &unlisted), STATUS_SUCCESS);
    const fs::path shell = ShellIn("shell");

    EXPECT_EQ(CallInChild(shell, "DllUnregisterServer"), STATUS_SUCCESS);
    EXPECT_FALSE(ProviderRegistered());
    EXPECT_TRUE(Logged("WRN",
                       "KSPShell : BCryptRemoveContextFunctionProvider failed with error code. "
                       "ntStatus = 0xc0000225"));

    EXPECT_EQ(CallInChild(shell, "DllUnregisterServer"), STATUS_NOT_FOUND);
    EXPECT_TRUE(Logged(
        "ERR",
        "KSPShell : BCryptUnregisterProvider failed with error code. ntStatus = 0xc0000225"));
}
