/*
 * Runs the built virtualkey program as a shell command and checks its exit status, its output and
 * the key state file it writes, read back through CVirtualCard::Open. Status 0 is success. Status
 * 1 is a well-formed request that is refused: the file exists, the key cannot take a value, or
 * show finds no key file. Status 2 is an argument that cannot be parsed or an unknown command.
 */
#include <gtest/gtest.h>

#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "virtualkey/card/VirtualCard.h"

namespace {

CommandOutput RunProgram(const std::string& arguments) {
    // The arguments pass through a shell, so the quotes in --label 'My Key' are removed before the
    // program sees them.
    return RunCommand(std::string(QXK_VIRTUALKEY_PROGRAM) + " " + arguments);
}

}  // namespace

TEST(VirtualKeyProgram, CreatesTheKeyItIsToldAndShowsIt) {
    TempFolder folder;
    const std::string path = (folder.Path() / "key.state").string();
    const auto created =
        RunProgram("create " + path +
                   " --profile G1 --t0 --serial 0102030405060708 --customer-id 1A2B"
                   " --label 'My Key' --date 2022-03-01 --room 4096");
    ASSERT_EQ(created.status, 0) << created.text;

    QXR status = 0;
    // status receives the reason when Open fails and is streamed into the assertion message.
    auto card = CVirtualCard::Open(path, &status);
    ASSERT_TRUE(card) << status;
    const CardState& state = card->State();
    EXPECT_EQ(state.Profile(), CardProfile::G1);
    EXPECT_EQ(state.protocol, CardProtocol::T0);
    EXPECT_EQ(state.identity.serial, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(CustomerIdOf(state.identity.identityText), 0x1A2B);
    EXPECT_EQ(state.identity.label, "My Key");
    EXPECT_EQ(state.identity.compileDate, (CompileDate{2022, 3, 1}));
    EXPECT_TRUE(state.identity.legacy);  // 2022-03 is legacy by the host's rule
    EXPECT_EQ(state.identity.totalRoom, 4096u);
    // A created key has no MF yet; show reports it as a blank key.
    EXPECT_FALSE(state.mf);

    const auto shown = RunProgram("show " + path);
    EXPECT_EQ(shown.status, 0);
    for (const char* text :
         {"G1 (COS 0x0150", "2022-03-01, legacy", "T=0", "01 02 03 04 05 06 07 08",
          "customer identifier 0x1A2B", "\"My Key\"", "4096 bytes, 4096 free", "blank key"})
        EXPECT_NE(shown.text.find(text), std::string::npos) << text << "\n" << shown.text;
}

TEST(VirtualKeyProgram, AnswersHelpAnywhereWithTheUsage) {
    TempFolder folder;
    for (const char* line :
         {"--help", "create --help", "create KEY --help", "serve -h", "show --help"}) {
        SCOPED_TRACE(line);
        std::string arguments = line;
        const std::size_t key = arguments.find("KEY");
        // KEY becomes a path inside the temporary folder, so a create that ignored --help would
        // leave a file there and fail the emptiness check below.
        if (key != std::string::npos) arguments.replace(key, 3, (folder.Path() / "k").string());
        const auto answer = RunProgram(arguments);
        EXPECT_EQ(answer.status, 0);
        EXPECT_NE(answer.text.find("usage: virtualkey create"), std::string::npos) << answer.text;
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));
}

TEST(VirtualKeyProgram, RefusesWhatItCannotMake) {
    TempFolder folder;
    const std::string path = (folder.Path() / "key.state").string();
    EXPECT_EQ(RunProgram("create " + path).status, 0);
    EXPECT_EQ(RunProgram("create " + path).status, 1);  // exists
    // --force allows the existing file to be overwritten.
    EXPECT_EQ(RunProgram("create " + path + " --force --profile G2 --no-legacy").status, 0);
    const std::string other = (folder.Path() / "other.state").string();
    EXPECT_EQ(RunProgram("create " + other + " --profile G2 --cos 0205").status, 1);
    EXPECT_EQ(RunProgram("create " + other + " --profile G1 --room 70000").status, 1);
    EXPECT_EQ(RunProgram("create " + other + " --label " + std::string(33, 'x')).status, 1);
    // A serial of two bytes is a parse error (status 2), unlike the refusals above (status 1).
    EXPECT_EQ(RunProgram("create " + other + " --serial 0102").status, 2);
    EXPECT_EQ(RunProgram("create " + other + " --profile G4").status, 2);
    EXPECT_EQ(RunProgram("create " + other + " --date 2021-6-1x").status, 2);
    EXPECT_FALSE(std::filesystem::exists(other));
    EXPECT_EQ(RunProgram("show " + other).status, 1);
    EXPECT_EQ(RunProgram("frobnicate").status, 2);
}
