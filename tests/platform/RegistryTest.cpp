/*
 * Tests the registry over hive files placed under the root that the fixture's ScopedRegistryRoot
 * sets up. It checks typed values and case-insensitive matching of keys and value names, and that
 * hives stay separate and missing items are reported. It also covers deletion of subtrees and of
 * keys still open, corrupt hives, two processes writing at once, a lock held elsewhere, the root a
 * setuid program uses, and where the user hive lies when the environment has no home.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Registry.h"
#include "support/ChildReport.h"
#include "support/IsolatedUserObjects.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"

namespace {

constexpr const char* kLogConfig = "SOFTWARE\\Tavrimon\\QXK40652\\LOG_CONFIG\\PKCS11";

class RegistryTest : public testing::Test {
protected:
    ScopedRegistryRoot m_root;
};

}  // namespace

TEST_F(RegistryTest, ValuesReadBackWithTheirType) {
    CRegKey key;
    // Create makes every missing key along the path in one call.
    ASSERT_EQ(CRegKey::Create(RegHive::LocalMachine, kLogConfig, &key), ERROR_SUCCESS);
    const RegValue values[] = {
        RegValue::String("/var/log/qx = [x]%\n"),
        RegValue::Dword(0xA00000),
        RegValue::MultiString({"first", "second"}),
        RegValue::Binary({0x00, 0xFF, 0x0A, 0x25}),
        RegValue::String(""),
    };
    for (std::size_t i = 0; i < std::size(values); ++i)
        ASSERT_EQ(key.SetValue("v" + std::to_string(i), values[i]), ERROR_SUCCESS);
    for (std::size_t i = 0; i < std::size(values); ++i) {
        RegValue read;
        // Value names are written as "v0".."v4" and read back as "V0".."V4", so value lookups
        // ignore case.
        ASSERT_EQ(key.QueryValue("V" + std::to_string(i), &read), ERROR_SUCCESS);
        EXPECT_EQ(read, values[i]) << i;
    }
    std::vector<std::string> items;
    RegValue multi;
    key.QueryValue("v2", &multi);
    ASSERT_TRUE(multi.AsMultiString(&items));
    EXPECT_EQ(items, (std::vector<std::string>{"first", "second"}));
    std::uint32_t size = 0;
    EXPECT_EQ(key.QueryDword("v1", &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 0xA00000u);
    // QueryDword on a string value returns ERROR_INVALID_DATA instead of converting it.
    EXPECT_EQ(key.QueryDword("v0", &size), ERROR_INVALID_DATA);
}

TEST_F(RegistryTest, KeysAndValuesMatchWithoutRegardToCase) {
    CRegKey key;
    ASSERT_EQ(CRegKey::Create(RegHive::CurrentUser, "Software\\Vendor\\App", &key), ERROR_SUCCESS);
    ASSERT_EQ(key.SetValue("MaxLogLevel", RegValue::Dword(5)), ERROR_SUCCESS);
    // A second name that differs only in case overwrites the same value. It keeps the first
    // spelling but takes the new data.
    ASSERT_EQ(key.SetValue("MAXLOGLEVEL", RegValue::Dword(4)), ERROR_SUCCESS);
    CRegKey same;
    ASSERT_EQ(CRegKey::Open(RegHive::CurrentUser, "SOFTWARE\\vendor\\APP\\", &same), ERROR_SUCCESS);
    std::vector<RegNamedValue> values;
    ASSERT_EQ(same.EnumValues(&values), ERROR_SUCCESS);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].name, "MaxLogLevel");
    EXPECT_EQ(values[0].value, RegValue::Dword(4));
}

TEST_F(RegistryTest, HivesAreSeparate) {
    CRegKey machine;
    ASSERT_EQ(CRegKey::Create(RegHive::LocalMachine, "A", &machine), ERROR_SUCCESS);
    CRegKey user;
    EXPECT_EQ(CRegKey::Open(RegHive::CurrentUser, "A", &user), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, MissingKeysAndValues) {
    CRegKey key;
    EXPECT_EQ(CRegKey::Open(RegHive::LocalMachine, "No\\Such\\Key", &key), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(CRegKey::Create(RegHive::LocalMachine, "Some\\Key", &key), ERROR_SUCCESS);
    RegValue value;
    EXPECT_EQ(key.QueryValue("absent", &value), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key.DeleteValue("absent"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, SubKeysEnumerateAndDeleteAsATree) {
    CRegKey root, ignored;
    ASSERT_EQ(CRegKey::Create(RegHive::LocalMachine, "Providers", &root), ERROR_SUCCESS);
    // "ProvidersNot" shares a prefix with "Providers" without being its subkey, and "Deep" is a
    // grandchild, so only One and Two are listed.
    for (const char* path : {"Providers\\One\\Deep", "Providers\\Two", "ProvidersNot"})
        ASSERT_EQ(CRegKey::Create(RegHive::LocalMachine, path, &ignored), ERROR_SUCCESS);
    std::vector<std::string> names;
    ASSERT_EQ(root.EnumSubKeys(&names), ERROR_SUCCESS);
    EXPECT_EQ(names, (std::vector<std::string>{"One", "Two"}));

    // Deletion matches the name without regard to case and takes "Deep" along with it; a second
    // delete finds nothing, and the sibling with the shared prefix survives.
    EXPECT_EQ(root.DeleteSubKeyTree("one"), ERROR_SUCCESS);
    EXPECT_EQ(CRegKey::Open(RegHive::LocalMachine, "Providers\\One\\Deep", &ignored),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(root.DeleteSubKeyTree("one"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(CRegKey::Open(RegHive::LocalMachine, "ProvidersNot", &ignored), ERROR_SUCCESS);
}

TEST_F(RegistryTest, WritingToADeletedKeyFails) {
    CRegKey parent, child;
    CRegKey::Create(RegHive::CurrentUser, "P", &parent);
    CRegKey::Create(RegHive::CurrentUser, "P\\C", &child);
    parent.DeleteSubKeyTree("C");
    // The child's handle was opened before its key was deleted, and a write through it reports
    // ERROR_KEY_DELETED rather than recreating the key.
    EXPECT_EQ(child.SetValue("x", RegValue::Dword(1)), ERROR_KEY_DELETED);
}

TEST_F(RegistryTest, ACorruptHiveIsReportedAndNotOverwritten) {
    const std::string file = RegistryHiveFile(RegHive::LocalMachine);
    std::ofstream(file) << "not a hive\n";
    CRegKey key;
    // Both Open and Create report ERROR_BADDB, and the check that follows shows the file still
    // holds its original text.
    EXPECT_EQ(CRegKey::Open(RegHive::LocalMachine, "A", &key), ERROR_BADDB);
    EXPECT_EQ(CRegKey::Create(RegHive::LocalMachine, "A", &key), ERROR_BADDB);
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "not a hive");
}

TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
    constexpr int kWrites = 60;
    auto writer = [](const char* prefix) {
        CRegKey key;
        if (CRegKey::Create(RegHive::CurrentUser, "Shared", &key) != ERROR_SUCCESS) return 1;
        for (int i = 0; i < kWrites; ++i) {
            // Each write uses a distinct length from 200 to 259 and is read back at once, so both
            // processes keep rewriting the same hive file.
            std::string text(200 + i, prefix[0]);
            if (key.SetValue(prefix + std::to_string(i), RegValue::String(text)) != ERROR_SUCCESS)
                return 1;
            RegValue read;
            if (key.QueryValue(prefix + std::to_string(i), &read) != ERROR_SUCCESS) return 1;
        }
        return 0;
    };
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves with _exit, so it never runs the test framework's exit handling in the
    // forked copy.
    if (child == 0) _exit(writer("c"));
    EXPECT_EQ(writer("p"), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    CRegKey key;
    ASSERT_EQ(CRegKey::Open(RegHive::CurrentUser, "Shared", &key), ERROR_SUCCESS);
    std::vector<RegNamedValue> values;
    ASSERT_EQ(key.EnumValues(&values), ERROR_SUCCESS);
    // 120 values means no process replaced the hive with a version that lacked the other's writes.
    EXPECT_EQ(values.size(), 2u * kWrites);
    for (const char* prefix : {"c", "p"}) {
        for (int i = 0; i < kWrites; ++i) {
            std::string text;
            ASSERT_EQ(key.QueryString(prefix + std::to_string(i), &text), ERROR_SUCCESS);
            EXPECT_EQ(text, std::string(200 + i, prefix[0]));
        }
    }
}

// A process that keeps the hive's write lock (stopped while writing it) costs a writer a
// bounded wait and an error; the hive stays as it was.
TEST_F(RegistryTest, AHiveLockKeptByAStoppedProcessEndsInAnErrorAndLosesNothing) {
    CRegKey key;
    ASSERT_EQ(CRegKey::Create(RegHive::CurrentUser, "Kept", &key), ERROR_SUCCESS);
    const std::string lockFile = RegistryHiveFile(RegHive::CurrentUser) + ".lock";
    const int kept = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(kept, 0);
    // flock locks belong to the open file description, so this lock also blocks the registry's own
    // lock attempts in this same process.
    ASSERT_EQ(::flock(kept, LOCK_EX), 0);
    EXPECT_NE(key.SetValue("During", RegValue::Dword(1)), ERROR_SUCCESS);
    RegValue read;
    // A read also fails while the lock is held, so reads wait for the same lock that writes do.
    EXPECT_NE(key.QueryValue("During", &read), ERROR_SUCCESS);
    ::close(kept);
    // Once the descriptor is closed, the lock is gone and writing works again.
    EXPECT_EQ(key.SetValue("After", RegValue::Dword(2)), ERROR_SUCCESS);
}

// A setuid program reads the machine's settings where they are, whatever its caller set.
TEST_F(RegistryTest, ASetuidProgramIgnoresTheRootItsCallerSets) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a setuid program of root's";
    TempFolder folder;
    ASSERT_EQ(::chmod(folder.Path().c_str(), 0755), 0);
    const std::filesystem::path program = folder.Path() / "registry_hive_file";
    std::filesystem::copy_file(QXK_REGISTRY_HIVE_FILE_PROGRAM, program);
    const std::string command =
        "QXK_REGISTRY_ROOT=/chosen setpriv --reuid=65534 --regid=65534 "
        "--clear-groups '" +
        program.string() + "'";
    // Without the setuid bit the program uses the root its caller set, giving "/chosen/HKLM.reg".
    // With setuid root it reports the built-in machine folder instead.
    for (mode_t mode : {0755, 04755}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(program.c_str(), mode), 0);
        const CommandOutput output = RunCommand(command);
        EXPECT_EQ(output.status, 0);
        EXPECT_EQ(output.text, mode == 0755 ? "/chosen/HKLM.reg\n" : "/etc/qxk40652/HKLM.reg\n");
    }
}

namespace {

// What another user left in a user's configuration folder before the user's first write.
enum class ConfigPlant { None, FolderLinked, OthersFolder, LockLinked };

struct ConfigCase {
    const char* name;
    ConfigPlant plant;
    // This is the result expected from Create in the user's process for the given plant.
    long expected;
};

// What the user's process found.
struct ConfigFound {
    long created;
    long read;
    // A fixed array rather than a std::string keeps the struct plain data for passing back from
    // the child.
    char hiveFile[256];
};

}  // namespace

// Without HOME or XDG_CONFIG_HOME, the current user's hive is in the home the user database
// gives, in a folder of the user's own, and no link or folder of another user's is used.
TEST_F(RegistryTest, WithoutAHomeInTheEnvironmentTheUserHiveIsInTheUsersOwnHome) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    constexpr uid_t kUser = 4243;
    constexpr uid_t kOther = 65534;
    const ConfigCase cases[] = {
        {"nothing there", ConfigPlant::None, ERROR_SUCCESS},
        {"the folder a link to another's", ConfigPlant::FolderLinked, ERROR_ACCESS_DENIED},
        {"the folder another's", ConfigPlant::OthersFolder, ERROR_ACCESS_DENIED},
        {"the lock file a link", ConfigPlant::LockLinked, ERROR_ACCESS_DENIED},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string root = folder.Path().string();
        const std::string home = root + "/home";
        const std::string config = home + "/.config/qxk40652";
        const std::string target = root + "/target";
        ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
        std::filesystem::create_directories(home + "/.config");
        std::filesystem::create_directories(target);
        for (const std::string& path : {home, home + "/.config"})
            ASSERT_EQ(::chown(path.c_str(), kUser, kUser), 0);
        ASSERT_EQ(::chown(target.c_str(), kOther, kOther), 0);
        // The other user's folder is writable by anyone, so any write that followed a planted link
        // would leave a file there.
        ASSERT_EQ(::chmod(target.c_str(), 0777), 0);
        if (c.plant == ConfigPlant::FolderLinked)
            std::filesystem::create_directory_symlink(target, config);
        if (c.plant == ConfigPlant::OthersFolder || c.plant == ConfigPlant::LockLinked) {
            std::filesystem::create_directory(config);
            // For LockLinked the folder is the user's own but writable by all, so a link can be
            // placed inside it; for OthersFolder the folder belongs to the other user.
            ASSERT_EQ(::chown(config.c_str(), c.plant == ConfigPlant::LockLinked ? kUser : kOther,
                              kOther),
                      0);
            ASSERT_EQ(::chmod(config.c_str(), 0777), 0);
        }
        if (c.plant == ConfigPlant::LockLinked)
            std::filesystem::create_symlink(target + "/planted", config + "/HKCU.reg.lock");
        const auto found = RunInChild<ConfigFound>([&] {
            ConfigFound result{};
            // created starts as ERROR_INVALID_PARAMETER, so a failed setup in the child shows up
            // as that value instead of as a success.
            result.created = ERROR_INVALID_PARAMETER;
            for (const char* variable : {"HOME", "XDG_CONFIG_HOME", "QXK_REGISTRY_ROOT"})
                ::unsetenv(variable);
            // Objects are isolated with kUser's home under root before the child drops to kUser,
            // all after HOME, XDG_CONFIG_HOME and QXK_REGISTRY_ROOT have been removed.
            if (!IsolateUserObjects(root, {{kUser, home}}) || ::setgroups(0, nullptr) != 0 ||
                ::setgid(kUser) != 0 || ::setuid(kUser) != 0)
                return result;
            std::snprintf(result.hiveFile, sizeof result.hiveFile, "%s",
                          RegistryHiveFile(RegHive::CurrentUser).c_str());
            CRegKey key;
            result.created = CRegKey::Create(RegHive::CurrentUser, kLogConfig, &key);
            if (result.created == ERROR_SUCCESS) key.SetValue("v", RegValue::Dword(7));
            std::uint32_t value = 0;
            result.read = CRegKey::Open(RegHive::CurrentUser, kLogConfig, &key);
            if (result.read == ERROR_SUCCESS) result.read = key.QueryDword("v", &value);
            if (result.read == ERROR_SUCCESS && value != 7) result.read = ERROR_INVALID_DATA;
            return result;
        });
        ASSERT_TRUE(found);
        // The hive path is the same in every case; only whether Create succeeds in that folder
        // changes.
        EXPECT_EQ(found->hiveFile, config + "/HKCU.reg");
        EXPECT_EQ(found->created, c.expected);
        if (c.expected == ERROR_SUCCESS) {
            EXPECT_EQ(found->read, ERROR_SUCCESS);
        }
        // The target must stay empty: nothing may be written through a planted link or into the
        // other user's folder.
        EXPECT_TRUE(std::filesystem::is_empty(target));
    }
}
