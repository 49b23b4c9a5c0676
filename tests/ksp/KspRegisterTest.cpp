// KspRegister run as a program against a registry of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/Registry.h"
#include "support/MachineRegistryValue.h"
#include "support/ReadOnlyFolder.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"

namespace {

// The whole text the program prints for a missing, empty, too long or unknown command; the cases
// compare full output against it, so any change to the program's wording must be made here as
// well.
constexpr char kUsage[] =
    "Usage: SampleKSPconfig -enum | -register KspFileNameOnly | -unregister\n";
// The trailing backslash lets a provider name be appended directly, and "\\UM" after the name
// gives the key that holds the Image value.
constexpr char kProvidersKey[] = "SYSTEM\\CurrentControlSet\\Control\\Cryptography\\Providers\\";
// The name the program registers under; expected output lines and the listed providers are
// compared against it.
constexpr char kOurs[] = "Tavrimon QXK40652 Key Storage Provider";

// Each case runs against the registry folder that m_registry holds, and the program runs as a
// separate process through RunCommand, so the fixture sees only what the program wrote to that
// folder.
class KspRegisterTest : public testing::Test {
protected:
    // The program's path goes in single quotes so that it stays one shell word; arguments are
    // appended unquoted, so a case that needs an empty argument quotes it itself, as "-register
    // ''" does.
    static CommandOutput Run(const std::string& arguments) {
        return RunCommand(std::string("'") + QXK_KSP_REGISTER + "' " + arguments);
    }

    // A value that is absent comes back with type REG_NONE, which the unregister case relies on.
    static RegValue Value(const std::string& path, const char* name) {
        return MachineRegistryValue(path, name);
    }

    // Creates the key when it is absent and writes one value; an assertion failure here returns
    // from this helper only, but it still fails the case.
    static void SetValue(const std::string& path, const char* name, const RegValue& value) {
        CRegKey key;
        ASSERT_EQ(CRegKey::Create(RegHive::LocalMachine, path, &key), ERROR_SUCCESS);
        ASSERT_EQ(key.SetValue(name, value), ERROR_SUCCESS);
    }

    // The ordered provider list under the default KEY_STORAGE configuration; when the value is
    // missing the vector stays empty, as the unregister case expects.
    static std::vector<std::string> KeyStorageProviders() {
        std::vector<std::string> providers;
        Value(
            "SYSTEM\\CurrentControlSet\\Control\\Cryptography\\Configuration\\Local\\Default\\"
            "00010001\\KEY_STORAGE",
            "Providers")
            .AsMultiString(&providers);
        return providers;
    }

    // The hive file exists only once the program has written something, so its absence shows that
    // a rejected command wrote nothing.
    bool HiveWritten() const { return std::filesystem::exists(m_registry.Path() / "HKLM.reg"); }

    ScopedRegistryRoot m_registry;
};

}  // namespace

// Commands match regardless of letter case, and the program exits with status 1 even when it
// succeeds. An image name of 259 characters is still accepted, while the next case shows that 260
// characters fall back to the usage text.
TEST_F(KspRegisterTest, RegisterWrittenInCapitalsRegistersTheImage) {
    const CommandOutput output = Run("-REGISTER x");
    EXPECT_EQ(output.status, 1);
    EXPECT_EQ(output.text, ">>>RegisterProvider OK.\n");
    EXPECT_EQ(Value(std::string(kProvidersKey) + kOurs + "\\UM", "Image"), RegValue::String("x"));
    EXPECT_EQ(KeyStorageProviders(), std::vector<std::string>{kOurs});

    const std::string longest(259, 'n');
    EXPECT_EQ(Run("-register " + longest).text, ">>>RegisterProvider OK.\n");
    EXPECT_EQ(Value(std::string(kProvidersKey) + kOurs + "\\UM", "Image"),
              RegValue::String(longest));
}

// Every malformed command line exits with status 1 and writes nothing; HiveWritten checks this
// once, after all of the cases.
TEST_F(KspRegisterTest, AMissingOrUnknownCommandPrintsTheUsage) {
    const struct {
        std::string arguments;
        std::string text;
    } cases[] = {
        {"", kUsage},
        {"-register", kUsage},
        {"-register ''", kUsage},
        {"-register " + std::string(260, 'n'), kUsage},
        {"-list -enum", std::string("Unrecognized command \"-list\"\n") + kUsage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const CommandOutput output = Run(c.arguments);
        EXPECT_EQ(output.status, 1);
        EXPECT_EQ(output.text, c.text);
    }
    EXPECT_FALSE(HiveWritten());
}

// Without a name, "-unregister" removes this provider's key and its list entry. A second run,
// written in mixed case, finds nothing: it prints a warning for the list step and an error for the
// key removal, and still exits with status 1.
TEST_F(KspRegisterTest, UnregisterWithoutANameRemovesOurProvider) {
    ASSERT_EQ(Run("-register libQXK_KSP.so").text, ">>>RegisterProvider OK.\n");
    CommandOutput output = Run("-unregister");
    EXPECT_EQ(output.status, 1);
    EXPECT_EQ(output.text,
              ">>>UnRegisterProvider \"Tavrimon QXK40652 Key Storage Provider\" OK.\n");
    EXPECT_EQ(Value(std::string(kProvidersKey) + kOurs + "\\UM", "Image").type, REG_NONE);
    EXPECT_TRUE(KeyStorageProviders().empty());

    output = Run("-Unregister");
    EXPECT_EQ(output.status, 1);
    EXPECT_EQ(output.text,
              "WRN:BCryptRemoveContextFunctionProvider failed with error code 0xc0000225\n"
              "ERR:BCryptUnregisterProvider \"Tavrimon QXK40652 Key Storage Provider\" failed "
              "with error code 0xc0000225\n");
}

// Only the last step's failure decides between "ERR:" and "OK": a provider listed already
// needs no write there.
TEST_F(KspRegisterTest, ARegistrationThatCannotBeWrittenPrintsEveryFailedStep) {
    // Root gives up its power over file modes for the run.
    const std::string powerless =
        ::geteuid() == 0 ? "setpriv --inh-caps=-dac_override --bounding-set=-dac_override " : "";
    // The setpriv prefix goes ahead of the quoted path so that the program itself runs without the
    // override; root keeping it could write into the read-only folder, and the expected failures
    // would not occur.
    const std::string command = powerless + "'" + QXK_KSP_REGISTER + "' -register y";
    const std::string registerFailed =
        "WARN:BCryptRegisterProvider(Tavrimon QXK40652 Key Storage Provider) failed with error "
        "code 0xc0000022\n";
    {
        // While the folder is read-only, each write fails. Steps before the last print WARN lines,
        // and the failing last step turns the result into an ERR line.
        ScopedReadOnlyFolder readOnly(m_registry.Path());
        const CommandOutput output = RunCommand(command);
        EXPECT_EQ(output.status, 1);
        EXPECT_EQ(output.text,
                  registerFailed +
                      "WARN:BCryptAddContextFunction failed with error code 0xc0000022\n"
                      "ERR:BCryptAddContextFunctionProvider failed with error code 0xc0000022\n");
    }
    // Once the provider is registered and listed, a read-only run still cannot write the provider
    // key, but it has nothing to add to the list, so the run ends with OK.
    ASSERT_EQ(Run("-register libQXK_KSP.so").text, ">>>RegisterProvider OK.\n");
    {
        ScopedReadOnlyFolder readOnly(m_registry.Path());
        EXPECT_EQ(RunCommand(command).text, registerFailed + ">>>RegisterProvider OK.\n");
    }
    // The failed run leaves the image name from the earlier registration in place.
    EXPECT_EQ(Value(std::string(kProvidersKey) + kOurs + "\\UM", "Image"),
              RegValue::String("libQXK_KSP.so"));
}

// "-enum" numbers providers from 0 in the order A, B, ours, not in the order they were written. A
// has no Aliases value and shows no lines at all, even though its UM key holds an image. B's
// Aliases is a plain string, so it gets no alias list, but its image is shown. Ours shows both,
// with the trailing spaces the program prints.
TEST_F(KspRegisterTest, EnumListsAliasesAndImagesAsFarAsTheyAreThere) {
    ASSERT_EQ(Run("-register libQXK_KSP.so").text, ">>>RegisterProvider OK.\n");
    SetValue(std::string(kProvidersKey) + "A Without Aliases\\UM", "Image",
             RegValue::String("liba.so"));
    SetValue(std::string(kProvidersKey) + "B With A Text Alias", "Aliases",
             RegValue::String("B alias"));
    SetValue(std::string(kProvidersKey) + "B With A Text Alias\\UM", "Image",
             RegValue::String("libb.so"));

    const CommandOutput output = Run("-enum");
    EXPECT_EQ(output.status, 1);
    EXPECT_EQ(output.text,
              "0 : A Without Aliases\n"
              "1 : B With A Text Alias\n"
              "       + Image : libb.so\n"
              "2 : Tavrimon QXK40652 Key Storage Provider\n"
              "       + Aliases : \n"
              "         1 : Tavrimon QXK40652 CSP V1.0 \n"
              "       + Image : libQXK_KSP.so\n");
}
