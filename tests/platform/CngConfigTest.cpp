// The CNG configuration stand-in, read back through the registry at the places a
// provider listing reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/CngConfig.h"
#include "platform/Registry.h"
#include "support/ChildReport.h"
#include "support/MachineRegistryValue.h"
#include "support/ReadOnlyFolder.h"
#include "support/TempFolder.h"

namespace {

// Provider registrations are read back under this key, followed by the provider name.
constexpr char kProvidersKey[] = "SYSTEM\\CurrentControlSet\\Control\\Cryptography\\Providers\\";
// Default context of the local table; the interface keys below it are named by the interface id in
// eight hex digits, as 00010001 for key storage and 00000002 for interface 2.
constexpr char kDefaultContextKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\Cryptography\\Configuration\\Local\\Default\\";
constexpr std::uint32_t kKeyStorage = NCRYPT_KEY_STORAGE_INTERFACE;

// One key-storage interface flagged CRYPT_LOCAL, whose count of 1 matches its single function
// name.
const char* const kKeyStorageFunctions[] = {"KEY_STORAGE"};
const CRYPT_INTERFACE_REG kKeyStorageInterface = {kKeyStorage, CRYPT_LOCAL, 1,
                                                  kKeyStorageFunctions};
const CRYPT_INTERFACE_REG* const kOneInterface[] = {&kKeyStorageInterface};

class CngConfigTest : public testing::Test {
protected:
    // Reads one value from the machine hive under the fixture's registry root.
    static RegValue Value(const std::string& path, const char* name) {
        return MachineRegistryValue(path, name);
    }

    // True only when the key opens; any error counts as absent.
    static bool KeyExists(const std::string& path) {
        CRegKey key;
        return CRegKey::Open(RegHive::LocalMachine, path, &key) == ERROR_SUCCESS;
    }

    // The status of AsMultiString is not checked; the list is returned as that call left it.
    static std::vector<std::string> List(const std::string& path, const char* name) {
        std::vector<std::string> items;
        Value(path, name).AsMultiString(&items);
        return items;
    }

    // Providers listed for the KEY_STORAGE function in the default context of the key-storage
    // interface.
    static std::vector<std::string> KeyStorageProviders() {
        return List(std::string(kDefaultContextKey) + "00010001\\KEY_STORAGE", "Providers");
    }

    // A null context name reaches the same list as the explicit name Default used in
    // ContextListsKeepTheirOrderAndTakeNothingTwice.
    static NTSTATUS AddKeyStorageProvider(const char* provider, std::uint32_t position) {
        return BCryptAddContextFunctionProvider(CRYPT_LOCAL, nullptr, kKeyStorage, "KEY_STORAGE",
                                                provider, position);
    }

    // Registers a user-mode image lib.so with the single key-storage interface, no aliases and no
    // kernel image.
    static NTSTATUS RegisterMinimal(const char* provider) {
        const CRYPT_IMAGE_REG image = {"lib.so", 1, kOneInterface};
        const CRYPT_PROVIDER_REG registration = {0, nullptr, &image, nullptr};
        return BCryptRegisterProvider(provider, 0, &registration);
    }

    // Raw bytes of the machine hive file under the registry root, compared before and after writes
    // are blocked.
    std::string HiveBytes() const {
        std::ifstream file(m_root.Path() / "HKLM.reg", std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    ScopedRegistryRoot m_root;
};

}  // namespace

TEST_F(CngConfigTest, RegistrationIsWrittenWhereTheListingReadsIt) {
    const char* const aliases[] = {"First Alias", "Second Alias"};
    const char* const hashes[] = {"SHA256", "SM3"};
    // Interface id 2 with no flags and two functions; it is written under the key 00000002.
    const CRYPT_INTERFACE_REG hash = {0x00000002, 0, 2, hashes};
    const CRYPT_INTERFACE_REG* const interfaces[] = {&kKeyStorageInterface, &hash};
    const CRYPT_IMAGE_REG user = {"libuser.so", 2, interfaces};
    // A kernel image with zero interfaces and a null list still gets its Image value.
    const CRYPT_IMAGE_REG kernel = {"kernel.ko", 0, nullptr};
    const CRYPT_PROVIDER_REG registration = {2, aliases, &user, &kernel};
    ASSERT_EQ(BCryptRegisterProvider("Test Provider", 0, &registration), STATUS_SUCCESS);

    const std::string provider = std::string(kProvidersKey) + "Test Provider";
    EXPECT_EQ(Value(provider, "Aliases"), RegValue::MultiString({"First Alias", "Second Alias"}));
    EXPECT_EQ(Value(provider + "\\UM", "Image"), RegValue::String("libuser.so"));
    EXPECT_EQ(Value(provider + "\\UM\\00010001", "Functions"),
              RegValue::MultiString({"KEY_STORAGE"}));
    // Interface flags are written as a Flags DWORD beside the Functions list.
    EXPECT_EQ(Value(provider + "\\UM\\00010001", "Flags"), RegValue::Dword(CRYPT_LOCAL));
    EXPECT_EQ(Value(provider + "\\UM\\00000002", "Functions"),
              RegValue::MultiString({"SHA256", "SM3"}));
    EXPECT_EQ(Value(provider + "\\UM\\00000002", "Flags"), RegValue::Dword(0));
    EXPECT_EQ(Value(provider + "\\KM", "Image"), RegValue::String("kernel.ko"));
}

TEST_F(CngConfigTest, RegisteringAgainReplacesTheWholeRegistration) {
    const char* const aliases[] = {"Old Alias"};
    const char* const hashes[] = {"SHA256"};
    const CRYPT_INTERFACE_REG hash = {0x00000002, 0, 1, hashes};
    const CRYPT_INTERFACE_REG* const interfaces[] = {&kKeyStorageInterface, &hash};
    const CRYPT_IMAGE_REG user = {"libold.so", 2, interfaces};
    const CRYPT_IMAGE_REG kernel = {"old.ko", 0, nullptr};
    const CRYPT_PROVIDER_REG old = {1, aliases, &user, &kernel};
    ASSERT_EQ(BCryptRegisterProvider("Test Provider", 0, &old), STATUS_SUCCESS);
    // Registering the same name again, in other case, replaces everything: the key keeps its first
    // spelling, and the aliases, the hash interface and the kernel image that the new registration
    // lacks are gone.
    ASSERT_EQ(RegisterMinimal("TEST PROVIDER"), STATUS_SUCCESS);

    const std::string provider = std::string(kProvidersKey) + "Test Provider";
    // A missing value reads back with type REG_NONE.
    EXPECT_EQ(Value(provider, "Aliases").type, REG_NONE);
    EXPECT_EQ(Value(provider + "\\UM", "Image"), RegValue::String("lib.so"));
    EXPECT_TRUE(KeyExists(provider + "\\UM\\00010001"));
    EXPECT_FALSE(KeyExists(provider + "\\UM\\00000002"));
    EXPECT_FALSE(KeyExists(provider + "\\KM"));
}

TEST_F(CngConfigTest, ContextListsKeepTheirOrderAndTakeNothingTwice) {
    // Puts the KEY_STORAGE function into the default context at the bottom.
    ASSERT_EQ(BCryptAddContextFunction(CRYPT_LOCAL, nullptr, kKeyStorage, "KEY_STORAGE",
                                       CRYPT_PRIORITY_BOTTOM),
              STATUS_SUCCESS);
    // Bottom appends, top inserts first, and a number inserts at that zero-based index, with one
    // past the end appending. Traced: B, then B C, then A B C; index 2 gives A B Between C, and 99
    // appends Last.
    ASSERT_EQ(AddKeyStorageProvider("B", CRYPT_PRIORITY_BOTTOM), STATUS_SUCCESS);
    ASSERT_EQ(AddKeyStorageProvider("C", CRYPT_PRIORITY_BOTTOM), STATUS_SUCCESS);
    ASSERT_EQ(AddKeyStorageProvider("A", CRYPT_PRIORITY_TOP), STATUS_SUCCESS);
    ASSERT_EQ(AddKeyStorageProvider("Between", 2), STATUS_SUCCESS);
    ASSERT_EQ(AddKeyStorageProvider("Last", 99), STATUS_SUCCESS);
    const std::vector<std::string> expected = {"A", "B", "Between", "C", "Last"};
    EXPECT_EQ(KeyStorageProviders(), expected);

    // Adding a name already listed, in any case, succeeds without moving it: b matches B, and Last
    // stays last even when asked for the top through the context name Default and the function
    // spelled key_storage.
    EXPECT_EQ(AddKeyStorageProvider("b", CRYPT_PRIORITY_TOP), STATUS_SUCCESS);
    EXPECT_EQ(BCryptAddContextFunctionProvider(CRYPT_LOCAL, "Default", kKeyStorage, "key_storage",
                                               "Last", CRYPT_PRIORITY_TOP),
              STATUS_SUCCESS);
    EXPECT_EQ(KeyStorageProviders(), expected);

    // Functions follow the same rule: SECOND goes to the top, and asking for KEY_STORAGE at the
    // top again leaves it second.
    ASSERT_EQ(
        BCryptAddContextFunction(CRYPT_LOCAL, nullptr, kKeyStorage, "SECOND", CRYPT_PRIORITY_TOP),
        STATUS_SUCCESS);
    EXPECT_EQ(BCryptAddContextFunction(CRYPT_LOCAL, nullptr, kKeyStorage, "KEY_STORAGE",
                                       CRYPT_PRIORITY_TOP),
              STATUS_SUCCESS);
    EXPECT_EQ(List(std::string(kDefaultContextKey) + "00010001", "Functions"),
              (std::vector<std::string>{"SECOND", "KEY_STORAGE"}));
}

TEST_F(CngConfigTest, AProviderBringsItsFunctionIntoTheContextAtTheBottom) {
    // KEY_STORAGE is not yet in the context, so adding a provider for it appends the function
    // after OTHER, and the provider opens the function's new list.
    ASSERT_EQ(
        BCryptAddContextFunction(CRYPT_LOCAL, nullptr, kKeyStorage, "OTHER", CRYPT_PRIORITY_BOTTOM),
        STATUS_SUCCESS);
    EXPECT_EQ(AddKeyStorageProvider("A", CRYPT_PRIORITY_TOP), STATUS_SUCCESS);
    EXPECT_EQ(List(std::string(kDefaultContextKey) + "00010001", "Functions"),
              (std::vector<std::string>{"OTHER", "KEY_STORAGE"}));
    EXPECT_EQ(KeyStorageProviders(), std::vector<std::string>{"A"});
}

TEST_F(CngConfigTest, RemovalTakesOneEntryAndFindsNothingAbsent) {
    ASSERT_EQ(BCryptAddContextFunction(CRYPT_LOCAL, nullptr, kKeyStorage, "KEY_STORAGE",
                                       CRYPT_PRIORITY_BOTTOM),
              STATUS_SUCCESS);
    ASSERT_EQ(AddKeyStorageProvider("A", CRYPT_PRIORITY_BOTTOM), STATUS_SUCCESS);
    ASSERT_EQ(AddKeyStorageProvider("B", CRYPT_PRIORITY_BOTTOM), STATUS_SUCCESS);

    // Provider names match regardless of case, so a removes A. Removing it again, or naming
    // another function or interface, reports STATUS_NOT_FOUND and leaves the list as it was.
    EXPECT_EQ(
        BCryptRemoveContextFunctionProvider(CRYPT_LOCAL, nullptr, kKeyStorage, "KEY_STORAGE", "a"),
        STATUS_SUCCESS);
    EXPECT_EQ(KeyStorageProviders(), std::vector<std::string>{"B"});
    EXPECT_EQ(
        BCryptRemoveContextFunctionProvider(CRYPT_LOCAL, nullptr, kKeyStorage, "KEY_STORAGE", "A"),
        STATUS_NOT_FOUND);
    EXPECT_EQ(BCryptRemoveContextFunctionProvider(CRYPT_LOCAL, nullptr, kKeyStorage, "OTHER", "B"),
              STATUS_NOT_FOUND);
    EXPECT_EQ(
        BCryptRemoveContextFunctionProvider(CRYPT_LOCAL, nullptr, 0x00000002, "KEY_STORAGE", "B"),
        STATUS_NOT_FOUND);
    EXPECT_EQ(KeyStorageProviders(), std::vector<std::string>{"B"});

    ASSERT_EQ(RegisterMinimal("Some Provider"), STATUS_SUCCESS);
    // Unregistering matches the name regardless of case and deletes the provider's key; a second
    // try finds nothing.
    EXPECT_EQ(BCryptUnregisterProvider("SOME PROVIDER"), STATUS_SUCCESS);
    EXPECT_FALSE(KeyExists(std::string(kProvidersKey) + "Some Provider"));
    EXPECT_EQ(BCryptUnregisterProvider("Some Provider"), STATUS_NOT_FOUND);
}

TEST_F(CngConfigTest, BadInputIsRefusedAndWritesNothing) {
    const char* const emptyAlias[] = {""};
    // Function and provider names each become a registry key name, so names with a backslash are
    // refused.
    const char* const badFunction[] = {"KEY\\STORAGE"};
    const CRYPT_INTERFACE_REG badInterface = {kKeyStorage, CRYPT_LOCAL, 1, badFunction};
    const CRYPT_INTERFACE_REG* const badInterfaces[] = {&badInterface};
    // A list with one null entry, used below as a kernel image's interfaces.
    const CRYPT_INTERFACE_REG* const nullInterface[] = {nullptr};
    const CRYPT_IMAGE_REG good = {"lib.so", 1, kOneInterface};
    const CRYPT_IMAGE_REG withBadFunction = {"lib.so", 1, badInterfaces};
    const CRYPT_IMAGE_REG withNullInterface = {"lib.so", 1, nullInterface};
    const CRYPT_IMAGE_REG withoutName = {nullptr, 1, kOneInterface};
    // Returns a call that holds copies of the name and the registration, so the registration
    // outlives registerWith's parameter; the copy still points at the image locals above, which
    // live until the loop ends.
    auto registerWith = [](const char* provider, CRYPT_PROVIDER_REG registration) {
        return [=] { return BCryptRegisterProvider(provider, 0, &registration); };
    };
    std::uint32_t size = 0;
    CRYPT_PROVIDERS* providers = nullptr;
    CRYPT_PROVIDERS callerBlock{};

    // Each call must return STATUS_INVALID_PARAMETER. Aliases counted with a null array, a null
    // interface in a counted list, an image without a name, table 2, a null function and an empty
    // provider name are refused alongside the path-like names.
    const struct {
        const char* what;
        std::function<NTSTATUS()> call;
    } cases[] = {
        {"no provider name", registerWith(nullptr, {0, nullptr, &good, nullptr})},
        {"empty provider name", registerWith("", {0, nullptr, &good, nullptr})},
        {"provider name with a backslash", registerWith("A\\UM", {0, nullptr, &good, nullptr})},
        {"no registration", [] { return BCryptRegisterProvider("A", 0, nullptr); }},
        {"empty alias", registerWith("A", {1, emptyAlias, &good, nullptr})},
        {"aliases counted, none given", registerWith("A", {1, nullptr, &good, nullptr})},
        {"function with a backslash", registerWith("A", {0, nullptr, &withBadFunction, nullptr})},
        {"interface missing", registerWith("A", {0, nullptr, &good, &withNullInterface})},
        {"image without a name", registerWith("A", {0, nullptr, &withoutName, nullptr})},
        {"unregister a path", [] { return BCryptUnregisterProvider("A\\..\\B"); }},
        {"domain table",
         [] { return BCryptAddContextFunction(2, nullptr, kKeyStorage, "KEY_STORAGE", 0); }},
        {"context with a backslash",
         [] {
             return BCryptAddContextFunction(CRYPT_LOCAL, "Default\\00010001", kKeyStorage,
                                             "KEY_STORAGE", 0);
         }},
        {"no function",
         [] { return BCryptAddContextFunction(CRYPT_LOCAL, nullptr, kKeyStorage, nullptr, 0); }},
        {"empty provider in a list", [] { return AddKeyStorageProvider("", 0); }},
        {"remove a path",
         [] {
             return BCryptRemoveContextFunctionProvider(CRYPT_LOCAL, nullptr, kKeyStorage,
                                                        "KEY_STORAGE", "..\\A");
         }},
        {"enumerate without a size",
         [&] { return BCryptEnumRegisteredProviders(nullptr, &providers); }},
        {"enumerate into the caller's block",
         [&] {
             CRYPT_PROVIDERS* block = &callerBlock;
             return BCryptEnumRegisteredProviders(&size, &block);
         }},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(), STATUS_INVALID_PARAMETER) << c.what;
    // None of the refused calls created the hive file, and the refused enumerations left providers
    // null.
    EXPECT_FALSE(std::filesystem::exists(m_root.Path() / "HKLM.reg"));
    EXPECT_EQ(providers, nullptr);
}

TEST_F(CngConfigTest, EnumerationHandsBackOneBlockOfNamesInRegistryOrder) {
    std::uint32_t size = 0;
    CRYPT_PROVIDERS* providers = nullptr;
    // With nothing registered, the call still returns a block with a count of zero, which is freed
    // with BCryptFreeBuffer.
    ASSERT_EQ(BCryptEnumRegisteredProviders(&size, &providers), STATUS_SUCCESS);
    ASSERT_NE(providers, nullptr);
    EXPECT_EQ(providers->cProviders, 0u);
    BCryptFreeBuffer(providers);

    for (const char* name : {"Zeta", "alpha", "Mid"})
        ASSERT_EQ(RegisterMinimal(name), STATUS_SUCCESS);
    providers = nullptr;
    ASSERT_EQ(BCryptEnumRegisteredProviders(&size, &providers), STATUS_SUCCESS);
    ASSERT_NE(providers, nullptr);
    ASSERT_EQ(providers->cProviders, 3u);
    // Names come back in case-insensitive alphabetical order, not in registration order: Zeta,
    // alpha, Mid gives alpha, Mid, Zeta.
    const char* const expected[] = {"alpha", "Mid", "Zeta"};
    const auto* begin = reinterpret_cast<const char*>(providers);
    for (std::uint32_t i = 0; i < 3; ++i) {
        const char* name = providers->rgpszProviders[i];
        EXPECT_STREQ(name, expected[i]);
        // Each name and its terminator lie inside the size bytes that start at the block, so the
        // strings share the one allocation that BCryptFreeBuffer releases.
        EXPECT_TRUE(name >= begin && name + std::strlen(name) < begin + size) << i;
    }
    BCryptFreeBuffer(providers);
}

TEST_F(CngConfigTest, AHiveThatCannotBeWrittenRefusesEveryChangeAndKeepsItsContent) {
    ASSERT_EQ(RegisterMinimal("Present"), STATUS_SUCCESS);
    ASSERT_EQ(BCryptAddContextFunction(CRYPT_LOCAL, nullptr, kKeyStorage, "KEY_STORAGE",
                                       CRYPT_PRIORITY_BOTTOM),
              STATUS_SUCCESS);
    ASSERT_EQ(AddKeyStorageProvider("Present", CRYPT_PRIORITY_BOTTOM), STATUS_SUCCESS);
    // Snapshot of the hive after setup, to show later that nothing was written.
    const std::string before = HiveBytes();

    // Everything the child reports back, as plain values.
    struct Statuses {
        bool powerless;
        NTSTATUS registered, functionAdded, providerAdded, removed, unregistered, enumerated;
        std::uint32_t listed;
    };
    // The registry root folder stays read-only for the rest of this scope.
    ScopedReadOnlyFolder readOnly(m_root.Path());
    // The calls run in a child process, which first gives up its file access override and reports
    // whether that worked; the test requires that it did before judging the statuses.
    const auto statuses = RunInChild<Statuses>([] {
        Statuses s{};
        s.powerless = DropFileAccessOverride();
        s.registered = RegisterMinimal("New");
        s.functionAdded = BCryptAddContextFunction(CRYPT_LOCAL, nullptr, kKeyStorage, "NEW",
                                                   CRYPT_PRIORITY_BOTTOM);
        s.providerAdded = AddKeyStorageProvider("New", CRYPT_PRIORITY_BOTTOM);
        s.removed = BCryptRemoveContextFunctionProvider(CRYPT_LOCAL, nullptr, kKeyStorage,
                                                        "KEY_STORAGE", "Present");
        s.unregistered = BCryptUnregisterProvider("Present");
        std::uint32_t size = 0;
        CRYPT_PROVIDERS* providers = nullptr;
        s.enumerated = BCryptEnumRegisteredProviders(&size, &providers);
        // cProviders is read before the block is freed.
        s.listed = providers ? providers->cProviders : 0;
        BCryptFreeBuffer(providers);
        return s;
    });
    ASSERT_TRUE(statuses);
    ASSERT_TRUE(statuses->powerless);
    // Every change reports STATUS_ACCESS_DENIED, while enumeration still reads the one provider
    // present.
    for (NTSTATUS status : {statuses->registered, statuses->functionAdded, statuses->providerAdded,
                            statuses->removed, statuses->unregistered}) {
        EXPECT_EQ(status, STATUS_ACCESS_DENIED);
    }
    EXPECT_EQ(statuses->enumerated, STATUS_SUCCESS);
    EXPECT_EQ(statuses->listed, 1u);
    // The hive file is byte for byte what it was before.
    EXPECT_EQ(HiveBytes(), before);
}
