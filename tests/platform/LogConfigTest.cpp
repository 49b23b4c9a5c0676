/*
 * Checks how InitLogFromRegistry turns the values under a registry subkey into the log folder,
 * file count, file size, level and source-position setting. It also checks which defaults are kept
 * when the subkey or a value is missing or unusable. The fixture points TMPDIR at the test's own
 * temporary folder, so the default log folder, named after the effective user id, is made inside
 * it. Each test calls InitLogFromRegistry first, then logs through the QXLOG macros and reads the
 * files back line by line.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/LogFolder.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kSubKey = "SOFTWARE\\Tavrimon\\QXK40652\\LOG_CONFIG\\PKCS11";
constexpr const char* kModuleName = "QXK40652_P11";

// The registry and the temporary folder of the test's own.
class LogConfigTest : public LogFolderTest {
protected:
    // TMPDIR is saved and then redirected so that the default folder falls inside this test's
    // folder. A saved empty value is treated as unset when restoring.
    void SetUp() override {
        LogFolderTest::SetUp();
        if (const char* previous = std::getenv("TMPDIR")) m_previousTemp = previous;
        ::setenv("TMPDIR", m_folder.Path().c_str(), 1);
    }
    void TearDown() override {
        if (m_previousTemp.empty())
            ::unsetenv("TMPDIR");
        else
            ::setenv("TMPDIR", m_previousTemp.c_str(), 1);
        LogFolderTest::TearDown();
    }

    // EXPECT rather than ASSERT is used because this helper returns a value, so a failed create is
    // recorded but the test goes on with the returned key.
    static CRegKey SubKey() {
        CRegKey key;
        EXPECT_EQ(CRegKey::Create(RegHive::LocalMachine, kSubKey, &key), ERROR_SUCCESS);
        return key;
    }

    // For example, with euid 1000 this is <test folder>/QXK40652Log-1000.
    fs::path DefaultFolder() const {
        return m_folder.Path() / ("QXK40652Log-" + std::to_string(::geteuid()));
    }

    ScopedRegistryRoot m_registry;
    std::string m_previousTemp;
};

// A source position is written as 'file'[line], so "'[" only appears in lines logged with
// positions turned on.
bool HasSourcePosition(const std::string& line) { return line.find("'[") != std::string::npos; }

}  // namespace

TEST_F(LogConfigTest, MissingSubKeyGivesTwoFilesOfTenMegabytesAtLevelTwo) {
    InitLogFromRegistry(RegHive::LocalMachine, kSubKey, 1, kModuleName);
    struct stat status {};
    ASSERT_EQ(::stat(DefaultFolder().c_str(), &status), 0);
    // The default folder must be readable and writable by its owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    // At 0xA00000 bytes, one such line reaches the default size limit, so the next line goes to a
    // new file.
    const std::string big(0xA00000, 'x');
    QXLOG_WRN("not written");
    QXLOG_ERR("%s", big.c_str());  // fills file 0
    QXLOG_ERR("second");
    QXLOG_ERR("%s", big.c_str());  // fills file 1
    QXLOG_ERR("fourth");           // rotates: file 1 becomes file 0

    // Trace: big goes to file 0, and "second" and big go to file 1. "fourth" then drops file 0,
    // renames file 1 to file 0, and starts a new file 1, so only two files exist.
    const auto first = ReadLines(DefaultFolder() / "QXK40652_P11_0.log");
    const auto second = ReadLines(DefaultFolder() / "QXK40652_P11_1.log");
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_FALSE(HasSourcePosition(first[0]));
    EXPECT_TRUE(first[0].ends_with(" - ERR - second"));
    EXPECT_TRUE(first[1].ends_with(" - ERR - " + big));
    EXPECT_TRUE(second[0].ends_with(" - ERR - fourth"));
    EXPECT_FALSE(fs::exists(DefaultFolder() / "QXK40652_P11_2.log"));
}

TEST_F(LogConfigTest, ValuesOfTheSubKeyAreUsed) {
    const fs::path folder = m_folder.Path() / "configured";
    CRegKey key = SubKey();
    key.SetValue("LogFolder", RegValue::String(folder.string()));
    key.SetValue("MaxFileNumber", RegValue::Dword(3));
    // A size of 1 is smaller than any line, so each line fills a file on its own.
    key.SetValue("MaxFileSize", RegValue::Dword(1));
    key.SetValue("MaxLogLevel", RegValue::Dword(LOG_DBG));
    key.SetValue("IsLogFileInfo", RegValue::Dword(1));
    InitLogFromRegistry(RegHive::LocalMachine, kSubKey, 1, kModuleName);
    // The expected position is the line of the logging call itself, the loop on the next line.
    const int sourceLine = __LINE__ + 1;
    for (int line = 0; line < 5; ++line) QXLOG_DBG("line %d", line);
    char position[64];
    std::snprintf(position, sizeof position, " - DBG -'LogConfigTest.cpp'[%03d] - ", sourceLine);

    const auto names = {"QXK40652_P11_0.log", "QXK40652_P11_1.log", "QXK40652_P11_2.log"};
    int expected = 2;
    for (const char* name : names) {
        const auto lines = ReadLines(folder / name);
        ASSERT_EQ(lines.size(), 1u) << name;
        EXPECT_TRUE(lines[0].ends_with(position + ("line " + std::to_string(expected++))))
            << lines[0];
    }
    // A configured folder replaces the default, so the default folder is never made.
    EXPECT_FALSE(fs::exists(DefaultFolder()));
}

TEST_F(LogConfigTest, UnusableValuesKeepTheDefaults) {
    CRegKey key = SubKey();
    // A 260-character path and a level stored as a string instead of a DWORD are both ignored.
    // Warnings therefore stay filtered, as at the default level.
    key.SetValue("LogFolder", RegValue::String("/" + std::string(259, 'f')));
    key.SetValue("MaxLogLevel", RegValue::String("5"));
    key.SetValue("IsLogFileInfo", RegValue::Dword(0));
    InitLogFromRegistry(RegHive::LocalMachine, kSubKey, 1, kModuleName);
    QXLOG_WRN("not written");
    QXLOG_ERR("written");
    const auto lines = ReadLines(DefaultFolder() / "QXK40652_P11_0.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_FALSE(HasSourcePosition(lines[0]));
}

TEST_F(LogConfigTest, FolderModeZeroWritesBesideTheModule) {
    // A folder mode of 0 puts the file in the directory of the running executable, found through
    // /proc/self/exe. The file is removed before and after the test so leftovers cannot change the
    // count.
    const fs::path module = fs::read_symlink("/proc/self/exe");
    const fs::path file = module.parent_path() / "QXK_MODULE_FOLDER_0.log";
    fs::remove(file);
    InitLogFromRegistry(RegHive::LocalMachine, kSubKey, 0, "QXK_MODULE_FOLDER");
    QXLOG_ERR("beside the module");
    EXPECT_EQ(ReadLines(file).size(), 1u);
    fs::remove(file);
}
