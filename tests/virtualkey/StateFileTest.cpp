#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "CardScript.h"
#include "support/TempFolder.h"
#include "virtualkey/card/CardStateFile.h"

namespace {

#define MF_SECOND "80 E0 00 00 16 3F 00 F1 F1 01 00 00 00 31 50 41 59 2E 53 59 53 2E 44 44 46 30 31"

// A formatted G2 key: MF, a DF with two EFs (one written), a private-key file, an EF in the MF.
const ScriptStep kFormatting[] = {
    {MF_SECOND, "90 00"},
    {"80 E0 02 00 0B 00 00 0A 03 00 F0 33 02 00 00 00", "90 00"},
    {"80 E0 01 00 0E 4F 02 00 00 F0 F0 00 81 00 4D 56 54 4F 52", "90 00"},
    {"00 A4 00 00 02 4F 02", "6F 0B 83 02 4F 02 84 05 4D 56 54 4F 52 90 00"},
    {"80 E0 02 00 0B 00 EF 60 00 20 F0 F0 03 00 00 00", "90 00"},
    {"80 E0 02 00 0B 00 EF 02 0A 5A F0 F0 04 00 00 00", "90 00"},
    {"80 E0 02 00 0E 04 2F 11 04 00 EF F2 01 F0 00 00 F2 00 F2", "90 00"},
    {"00 A4 00 00 02 EF 60", "90 00"},
    {"00 D6 00 04 03 0A 00 0B", "90 00"},
    {"80 30 00 03 07 06 05 25 0A C3 A9 20", "90 00"},  // '%', a line feed, UTF-8, a space
};

std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class StateFileTest : public ::testing::Test {
protected:
    std::filesystem::path StatePath() const { return m_folder.Path() / "key.state"; }

    TempFolder m_folder;
};

}  // namespace

TEST_F(StateFileTest, EveryChangeIsSavedAndReloaded) {
    CVirtualCard card(CardProfile::G2);
    ASSERT_EQ(card.SaveTo(StatePath()), QXR_OK);
    RunScript(card, kFormatting);
    const std::string saved = ReadText(StatePath());
    EXPECT_EQ(saved, SerialiseCardState(card.State()));

    QXR status = 0;
    auto reopened = CVirtualCard::Open(StatePath(), &status);
    ASSERT_TRUE(reopened) << status;
    EXPECT_EQ(SerialiseCardState(reopened->State()), saved);
    const ScriptStep afterReload[] = {
        {"80 A6 00 00 02", "3F 00 90 00"},  // power-on: the MF is current
        {"00 A4 00 00 02 4F 02", "6F 0B 83 02 4F 02 84 05 4D 56 54 4F 52 90 00"},
        {"00 A4 00 00 02 EF 60", "90 00"},
        {"00 B0 00 00 08", "00 00 00 00 0A 00 0B 00 90 00"},
        {"80 34 01 00 0A", "00 00 20 00 00 00 F0 F0 03 00 90 00"},
        {"80 32 00 03 22", "05 25 0A C3 A9 20 90 00"},
        {"80 26 01 00 00", "00 01 EE 86 90 00"},  // 0x20000 - 768 - 32 - 2650 - 1024
    };
    RunScript(*reopened, afterReload);

    // Changes of the reopened card land in the same file.
    EXPECT_EQ(Exchange(*reopened, "00 D6 00 00 01 77"), "90 00");
    EXPECT_NE(ReadText(StatePath()), saved);
    auto third = CVirtualCard::Open(StatePath(), &status);
    ASSERT_TRUE(third);
    EXPECT_EQ(SerialiseCardState(third->State()), ReadText(StatePath()));
}

TEST_F(StateFileTest, SavingLeavesOnlyTheStateFileReadableByItsOwner) {
    CVirtualCard card(CardProfile::G3);
    ASSERT_EQ(card.SaveTo(StatePath()), QXR_OK);
    RunScript(card, kFormatting);
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder.Path())) {
        ++entries;
        EXPECT_EQ(entry.path(), StatePath());
    }
    EXPECT_EQ(entries, 1u);
    struct stat info {};
    ASSERT_EQ(::stat(StatePath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(StateFileTest, MalformedFilesAreRefusedWithAReason) {
    CVirtualCard card(CardProfile::G1);
    ASSERT_EQ(Exchange(card,
                       "80 E0 00 00 18 3F 00 00 00 F1 F1 01 00 00 31 50 41 59 2E 53 59 53 2E "
                       "44 44 46 30 31 00"),
              "90 00");
    const std::string valid = SerialiseCardState(card.State());
    std::string fault;
    ASSERT_TRUE(ParseCardState(valid, &fault)) << fault;

    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = valid;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    const std::string broken[] = {
        "",
        "QXK-VIRTUAL-KEY 2\n" + valid.substr(valid.find('\n') + 1),  // another version
        replaced("protocol T1", "protocol T2"),
        replaced("cos-version 0150", "cos-version 0050"),
        replaced("cos-version 0150", "cos-version 150"),
        replaced("compile-date 2020-11-20", "compile-date 2020-13-20"),
        replaced("legacy 1", "legacy yes"),
        replaced("serial ", "serial 00"),               // 9 bytes
        replaced("label QXK Virtual Key", "label %4"),  // cut escape
        replaced("capability 380507", "capability 3805"),
        replaced("total-room 61440", "total-room 70000"),  // a first-generation COS cannot say it
        replaced("total-room 61440", "total-room 61440\ntotal-room 1"),
        replaced("config-byte 06\n", ""),
        replaced("atr ", "colour blue\natr "),
        valid + "file 3F00 mf 00 0 00000000000000 - -\n",             // second MF
        valid + "file 3F00/4F02/EF60 ef 00 32 F0F00300000000 - -\n",  // no DF 4F02
        valid + "file 3F00/0001 ef 00 2 F0330300000000 - 010203\n",   // content above size
        valid + "file 3F00/0001 ef 07 2 F0330300000000 - -\n",        // unknown EF type
        valid + "file 3F00/0001 ef 00 70000 F0330300000000 - -\n",
        valid + "file 3F00/0001 ef 00 2 F03303 - -\n",
        valid + "file 3F00/0001 ef 00 2 F0330300000000 -\n",
        valid +
            "file 3F00/4F02 df 00 0 F0F00000000000 4D56 -\nfile 3F00/4F02/4F03 df 00 0 "
            "F0F00000000000 - -\n",
        valid +
            "file 3F00/0001 ef 00 60000 F0330300000000 - -\nfile 3F00/0002 ef 00 60000 "
            "F0330300000000 - -\n",  // files above the room
    };
    for (const auto& text : broken) {
        fault.clear();
        EXPECT_FALSE(ParseCardState(text, &fault)) << text;
        EXPECT_FALSE(fault.empty());
    }
}

TEST_F(StateFileTest, OpenReportsMissingAndForeignFiles) {
    QXR status = 0;
    EXPECT_FALSE(CVirtualCard::Open(StatePath(), &status));
    EXPECT_EQ(status, QXR_FILE_NOT_EXIST);
    WriteText(StatePath(), "not a key\n");
    std::string fault;
    EXPECT_FALSE(CVirtualCard::Open(StatePath(), &status, &fault));
    EXPECT_EQ(status, QXR_INVALID_DATA);
    EXPECT_FALSE(fault.empty());
}

// A change that cannot be saved is undone: the card answers 65 81 and keeps what the
// state file holds. The file size limit makes the save fail; it is set in a child process.
TEST_F(StateFileTest, AChangeThatCannotBeSavedIsUndone) {
    {
        CVirtualCard card(CardProfile::G2);
        ASSERT_EQ(card.SaveTo(StatePath()), QXR_OK);
        RunScript(card, kFormatting);
    }
    const std::string before = ReadText(StatePath());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{before.size() + 8, before.size() + 8};
        QXR status = 0;
        auto card = CVirtualCard::Open(StatePath(), &status);
        if (!card || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
        if (Exchange(*card, "00 A4 00 00 02 4F 02").substr(0, 2) != "6F") ::_exit(11);
        if (Exchange(*card, "00 A4 00 00 02 EF 60") != "90 00") ::_exit(12);
        if (Exchange(*card, "00 D6 00 10 08 11 22 33 44 55 66 77 88") != "65 81") ::_exit(13);
        if (Exchange(*card, "80 A6 00 00 02") != "3F 00 90 00") ::_exit(14);  // reloaded
        if (Exchange(*card, "00 A4 00 00 02 4F 02").substr(0, 2) != "6F") ::_exit(15);
        if (Exchange(*card, "00 A4 00 00 02 EF 60") != "90 00") ::_exit(16);
        if (Exchange(*card, "00 B0 00 00 18") !=
            SpacedHex(HexBytes("00000000 0A000B00" + std::string(32, '0'))) + " 90 00")
            ::_exit(17);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadText(StatePath()), before);
}
