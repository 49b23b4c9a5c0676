// The built library as its callers load it, through a C program built against SKF.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pkcs11/ElfExports.h"
#include "pkcs11/ModuleEnvironment.h"
#include "platform/Registry.h"
#include "support/ShellCommand.h"

namespace {

class SKFModuleTest : public testing::Test {
protected:
    // The C caller in one of its modes, on the built library.
    static CommandOutput RunCaller(const char* mode) {
        return RunCommand(std::string("'") + QXK_SKF_C_CALLER + "' " + mode + " '" +
                          QXK_GM_LIBRARY + "'");
    }

    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Writes the library's log at level 5, with source positions, into the test's folder.
    void ConfigureLog() {
        CRegKey key;
        ASSERT_EQ(CRegKey::Create(RegHive::LocalMachine,
                                  "SOFTWARE\\Tavrimon\\QXK40652\\LOG_CONFIG\\GM", &key),
                  ERROR_SUCCESS);
        key.SetValue("LogFolder", RegValue::String(LogFolder().string()));
        key.SetValue("MaxLogLevel", RegValue::Dword(5));
        key.SetValue("IsLogFileInfo", RegValue::Dword(1));
    }

    std::filesystem::path LogFolder() const { return m_environment.Folder() / "log"; }

    ModuleEnvironment m_environment{ModuleEnvironment::HidKeys::None};
};

}  // namespace

TEST_F(SKFModuleTest, ExportsExactlyTheNinetyTwoFunctionsOfItsHeader) {
    const CommandOutput names = RunCaller("names");
    ASSERT_EQ(names.status, 0) << names.text;
    const std::vector<std::string> lines = Lines(names.text);
    const std::set<std::string> expected(lines.begin(), lines.end());
    EXPECT_EQ(lines.size(), 92u);
    EXPECT_EQ(expected.size(), 92u);
    EXPECT_EQ(DefinedDynamicSymbols(QXK_GM_LIBRARY), expected);
}

TEST_F(SKFModuleTest, EveryExportOnAHandleAnswersANullOneFromItsLookupWithPairedLogLines) {
    ConfigureLog();
    const CommandOutput calls = RunCaller("calls");
    EXPECT_EQ(calls.status, 0);
    EXPECT_EQ(calls.text, "") << "exports that answered otherwise";

    // Each entry line is followed by the exit line of the same export, at the same source
    // position, before any other export's line.
    static const std::regex kFrameLine(
        R"(^.* - DBG -'([^' ]+) *'\[(\d+)\] - (>>>> Enter |<<<< Exit )(\w+)(\. ulResult = 0x0a000005)?$)");
    std::ifstream in(LogFolder() / "QXK40652_GM_0.log");
    std::vector<std::string> open;
    int pairs = 0;
    std::string entered;
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        if (!std::regex_match(line, match, kFrameLine)) continue;
        const std::string where = match[1].str() + ":" + match[2].str() + ":" + match[4].str();
        if (match[3] == ">>>> Enter ") {
            EXPECT_EQ(entered, "") << "entered " << where << " inside " << entered;
            entered = where;
        } else {
            EXPECT_EQ(entered, where) << "exit without its entry";
            EXPECT_TRUE(match[5].matched) << line;
            entered.clear();
            ++pairs;
        }
    }
    EXPECT_EQ(entered, "");
    // One pair for each call of the table, SKF_PrvKeyDecrypt's under SKF_ECCPrvKeyDecrypt;
    // SKF_VerifyPIN refuses a null handle in its own checks.
    EXPECT_EQ(pairs, 79);
}

TEST_F(SKFModuleTest, LoadsAndUnloadsTwiceAndEndsCleanlyWithExitWhileLoaded) {
    for (const char* mode : {"reload", "exit", "exit-waiting"}) {
        const CommandOutput run = RunCaller(mode);
        EXPECT_EQ(run.status, 0) << mode << ": " << run.text;
    }
}

// Each unload gives back what its load took: the monitor's inotify instance and the
// mappings of the named objects.
TEST_F(SKFModuleTest, UnloadsTwentyTimesAndHoldsNoMoreInotifyInstancesOrMappingsThanBefore) {
    const CommandOutput run = RunCaller("reload-watches");
    ASSERT_EQ(run.status, 0) << run.text;
    int before = -1;
    int after = -1;
    int mappingsAfterFirst = -1;
    int mappingsAfterLast = -1;
    ASSERT_EQ(std::sscanf(run.text.c_str(), "%d %d %d %d", &before, &after, &mappingsAfterFirst,
                          &mappingsAfterLast),
              4)
        << run.text;
    EXPECT_GE(before, 0);
    EXPECT_EQ(after, before);
    EXPECT_GE(mappingsAfterFirst, 0);
    EXPECT_EQ(mappingsAfterLast, mappingsAfterFirst);
}
