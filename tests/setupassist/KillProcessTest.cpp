/*
 * Tests the helper's SXA_KillProcess export against sleeper processes started under names unique
 * to the test process. The export takes a semicolon-separated list of image names and sends
 * SIGKILL to the processes that match. EndingSignals then ends any that are left with SIGTERM, so
 * the signal each process died of shows whether the export killed it. A return of 0 means success
 * and 1 means failure.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "setupassist/SetupAssistLibrary.h"
#include "setupassist/Sleepers.h"

namespace {

class SetupAssistKillProcess : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_library.Loaded()) << dlerror(); }

    int Kill(const std::string& names) { return m_library.KillProcess(names.c_str()); }

    // The signals EndingSignals reports when count processes all died of the same signal.
    static std::vector<int> Each(int signal, std::size_t count) {
        return std::vector<int>(count, signal);
    }

    SetupAssistLibrary m_library;
    Sleepers m_sleepers;
};

std::string UpperCase(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

}  // namespace

TEST_F(SetupAssistKillProcess, EveryProcessOfEachNameIsKilled) {
    const std::string three = Sleepers::UniqueName("three");
    const std::string one = Sleepers::UniqueName("one");
    const std::string bystander = Sleepers::UniqueName("bystander");
    ASSERT_TRUE(m_sleepers.Start(three, 3));
    ASSERT_TRUE(m_sleepers.Start(one, 1));
    ASSERT_TRUE(m_sleepers.Start(bystander, 1));

    // Empty entries from leading, doubled and trailing semicolons are skipped, and the bystander,
    // which isn't listed, ends by SIGTERM.
    EXPECT_EQ(Kill(";" + three + ";;" + one + ";"), 0);

    EXPECT_EQ(m_sleepers.EndingSignals(three), Each(SIGKILL, 3));
    EXPECT_EQ(m_sleepers.EndingSignals(one), Each(SIGKILL, 1));
    EXPECT_EQ(m_sleepers.EndingSignals(bystander), Each(SIGTERM, 1));
}

TEST_F(SetupAssistKillProcess, NamesMatchWithoutRegardToCase) {
    const std::string name = Sleepers::UniqueName("mixed-Case");
    ASSERT_TRUE(m_sleepers.Start(name, 1));

    // The list spells the name in upper case, yet the process is still killed.
    EXPECT_EQ(Kill(UpperCase(name)), 0);

    EXPECT_EQ(m_sleepers.EndingSignals(name), Each(SIGKILL, 1));
}

TEST_F(SetupAssistKillProcess, AProgramWhoseFileIsGoneIsFoundByItsFileName) {
    const std::string name = Sleepers::UniqueName("replaced");
    ASSERT_TRUE(m_sleepers.Start(name, 1));
    // The executable is deleted while its processes run, so they can only be matched by name.
    ASSERT_TRUE(std::filesystem::remove(m_sleepers.Folder() / name));

    EXPECT_EQ(Kill(name), 0);

    EXPECT_EQ(m_sleepers.EndingSignals(name), Each(SIGKILL, 1));
}

TEST_F(SetupAssistKillProcess, FortyOneProcessesOfANameFailItAndNoneIsKilled) {
    const std::string crowded = Sleepers::UniqueName("crowded");
    const std::string forty = Sleepers::UniqueName("forty");
    const std::string after = Sleepers::UniqueName("after");
    // A name with 41 processes makes the call return 1 and none of them is killed, while all 40
    // processes of the next name are killed.
    ASSERT_TRUE(m_sleepers.Start(crowded, 41));
    ASSERT_TRUE(m_sleepers.Start(forty, 40));
    ASSERT_TRUE(m_sleepers.Start(after, 1));

    // The names after the one that failed are still handled.
    EXPECT_EQ(Kill(crowded + ";" + forty + ";" + after), 1);

    EXPECT_EQ(m_sleepers.EndingSignals(crowded), Each(SIGTERM, 41));
    EXPECT_EQ(m_sleepers.EndingSignals(forty), Each(SIGKILL, 40));
    EXPECT_EQ(m_sleepers.EndingSignals(after), Each(SIGKILL, 1));
}

TEST_F(SetupAssistKillProcess, NamesWithoutProcessesAndEmptyListsSucceed) {
    // Unknown names, an empty list, a list of separators only and a 300-character name all return
    // 0, while a null list returns 1.
    for (const std::string& names :
         {Sleepers::UniqueName("none"), std::string(), std::string(";;"), std::string(300, 'x')})
        EXPECT_EQ(Kill(names), 0) << names;
    EXPECT_EQ(m_library.KillProcess(nullptr), 1);
}
