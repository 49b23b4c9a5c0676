#include <gtest/gtest.h>

#include "CardScript.h"

namespace {

// The host's command builders: MF with A=01 B=C=F1, application DF 4F02 (size 1000 where
// the generation sends one), AppInfo-like EF 000A of 768 bytes with F0 F0 02 00.
#define MF_FIRST \
    "80 E0 00 00 18 3F 00 00 00 F1 F1 01 00 00 31 50 41 59 2E 53 59 53 2E 44 44 46 30 31 00"
#define MF_SECOND "80 E0 00 00 16 3F 00 F1 F1 01 00 00 00 31 50 41 59 2E 53 59 53 2E 44 44 46 30 31"
#define MF_FCI "6F 14 83 02 3F 00 84 0E 31 50 41 59 2E 53 59 53 2E 44 44 46 30 31 90 00"
#define DF_FIRST "80 E0 01 00 0E 4F 02 10 00 F0 F0 00 01 FF 4D 56 54 4F 52"
#define DF_SECOND "80 E0 01 00 0E 4F 02 00 00 F0 F0 00 81 00 4D 56 54 4F 52"
#define DF_FCI "6F 0B 83 02 4F 02 84 05 4D 56 54 4F 52 90 00"
#define EF_FIRST "80 E0 02 00 0B 00 00 0A 03 00 F0 F0 02 00 FF 00"
#define EF_SECOND "80 E0 02 00 0B 00 00 0A 03 00 F0 F0 02 00 00 00"

const ScriptStep kFirstGenerationScript[] = {
    {"00 A4 00 00 02 3F 00", "6A 82"},  // blank key: no MF
    {"80 A6 00 00 02", "6A 82"},
    {DF_FIRST, "6A 82"},
    {MF_SECOND, "67 00"},
    {MF_FIRST, "90 00"},
    {MF_FIRST, "6A 89"},
    {"80 A6 00 00 02", "3F 00 90 00"},
    {"00 A4 00 00 02 3F 00", MF_FCI},
    {EF_SECOND, "6A 80"},
    {EF_FIRST, "90 00"},
    {EF_FIRST, "6A 89"},
    {"80 26 00 00 02", "ED 00 90 00"},  // 0xF000 - 768 free
    {"80 26 01 00 00", "6A 86"},        // no total-room command
    {"00 A4 00 00 02 00 0A", "90 00"},  // an EF answers no FCI
    {"80 34 01 00 0A", "00 00 03 00 00 00 F0 F0 02 00 90 00"},
    {DF_SECOND, "6A 80"},
    {DF_FIRST, "90 00"},
    {"00 A4 00 00 02 4F 02", DF_FCI},
    {"80 34 01 00 0A", "00 00 10 00 00 00 F0 F0 00 00 90 00"},
    {"80 A6 00 00 02", "4F 02 90 00"},
    {"80 E0 01 00 0E 4F 03 10 00 F0 F0 00 01 FF 4D 56 54 4F 52", "69 85"},  // DFs in the MF only
    {"80 EE 00 01 02 4F 02", "6A 82"},  // "delete EF" does not take a DF
    {"80 EE 00 00 02 4F 02", "90 00"},  // the current DF itself: back to the MF
    {"80 A6 00 00 02", "3F 00 90 00"},
    {"80 EE 00 02 02 00 0A", "6A 86"},  // second-generation form
    {"80 EE 00 01 02 00 0A", "90 00"},
    {"80 EE 00 01 02 00 0A", "6A 82"},
    {"80 26 00 00 02", "F0 00 90 00"},
};

const ScriptStep kSecondGenerationScript[] = {
    {"00 A4 00 00 02 3F 00", "6A 82"},
    {MF_FIRST, "67 00"},
    {MF_SECOND, "90 00"},
    {MF_SECOND, "6A 89"},
    {"00 A4 00 00 02 3F 00", MF_FCI},
    {EF_FIRST, "6A 80"},
    {EF_SECOND, "90 00"},
    {"80 26 00 00 00", "00 02 00 00 90 00"},  // total
    {"80 26 01 00 00", "00 01 FD 00 90 00"},  // free
    {"80 26 02 00 00", "6A 86"},
    {"00 A4 00 00 02 00 0A", "90 00"},
    {"80 34 01 00 0A", "00 03 00 00 00 00 F0 F0 02 00 90 00"},
    {DF_FIRST, "6A 80"},
    {"80 E0 01 00 0E 4F 02 10 00 F0 F0 00 81 00 4D 56 54 4F 52", "6A 80"},  // no DF size
    {DF_SECOND, "90 00"},
    {"00 A4 00 00 02 4F 02", DF_FCI},
    {"80 34 01 00 0A", "00 00 00 00 00 00 F0 F0 00 00 90 00"},
    {"80 E0 02 00 0B 1E 00 00 03 00 0F F0 00 00 00 00", "90 00"},  // key file 0000
    {"80 EE 00 01 00", "90 00"},                                   // deletes file 0000
    {"80 EE 00 01 00", "6A 82"},
    {"80 EE 00 01 02 00 0A", "67 00"},  // here "delete file 0000", which takes no data
    {"80 EE 00 02 02 00 0A", "6A 82"},  // not in this DF
    {"80 EE 00 02 02 4F 02", "90 00"},  // a DF by the same command
    {"80 A6 00 00 02", "3F 00 90 00"},
    {"80 EE 00 02 02 00 0A", "90 00"},
    {"80 26 01 00 00", "00 02 00 00 90 00"},
};

// Commands in the form of the card's generation.
class FileSystemTest : public ::testing::TestWithParam<CardProfile> {
protected:
    bool First() const { return GetParam() == CardProfile::G1; }
    std::string Mf() const { return First() ? MF_FIRST : MF_SECOND; }
    std::string Df(const char* id) const {
        return std::string("80 E0 01 00 0E ") + id +
               (First() ? " 10 00 F0 F0 00 01 FF" : " 00 00 F0 F0 00 81 00") + " 4D 56 54 4F 52";
    }
    // typeIdSizeAbcd: type, id, size, A B C D
    std::string Ef(const char* typeIdSizeAbcd) const {
        return std::string("80 E0 02 00 0B ") + typeIdSizeAbcd + (First() ? " FF 00" : " 00 00");
    }
    std::string PrivateEf(const char* id) const {
        return std::string("80 E0 02 00 0E 04 ") + id + " 04 00 EF F2 01 F0" +
               (First() ? " FF 00" : " 00 00") + " F2 00 F2";
    }
    void Format() {
        ASSERT_EQ(Exchange(m_card, Mf()), "90 00");
        ASSERT_EQ(Exchange(m_card, Df("4F 02")), "90 00");
        ASSERT_EQ(Exchange(m_card, Df("4F 03")), "90 00");
        ASSERT_EQ(Exchange(m_card, Ef("00 00 0A 03 00 F0 F0 02 00")), "90 00");
    }

    CVirtualCard m_card{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Profiles, FileSystemTest,
                         ::testing::Values(CardProfile::G1, CardProfile::G2, CardProfile::G3),
                         [](const auto& info) { return std::string(ProfileName(info.param)); });

}  // namespace

TEST(FileSystemScript, FirstGeneration) {
    CVirtualCard card(CardProfile::G1);
    RunScript(card, kFirstGenerationScript);
}

TEST(FileSystemScript, SecondGeneration) {
    for (CardProfile profile : {CardProfile::G2, CardProfile::G3}) {
        SCOPED_TRACE(ProfileName(profile));
        CVirtualCard card(profile);
        RunScript(card, kSecondGenerationScript);
    }
}

TEST_P(FileSystemTest, ReadAndUpdateStayInsideTheFile) {
    Format();
    const ScriptStep steps[] = {
        {"00 B0 00 00 04", "69 86"},  // no EF selected yet
        {"00 A4 00 00 02 4F 02", DF_FCI},
        {Ef("00 2F 01 01 2C F0 F0 01 00"), "90 00"},  // 300 bytes
        {"00 A4 00 00 02 2F 01", "90 00"},
        {"00 D6 00 00 03 01 02 03", "90 00"},
        {"00 D6 01 29 03 AA BB CC", "90 00"},  // ends on the last byte
        {"00 D6 01 2A 03 AA BB CC", "6B 00"},
        {"00 D6 01 2D 01 AA", "6B 00"},
        {"00 B0 00 00 05", "01 02 03 00 00 90 00"},
        {"00 B0 01 28 10", "00 AA BB CC 90 00"},  // only what exists
        {"00 B0 01 2C 01", "6B 00"},              // past the end
        {"00 B0 00 00 02 00 00", "67 00"},
    };
    RunScript(m_card, steps);
    EXPECT_EQ(Send(m_card, "00 B0 00 00 00").size(), 256u + 2);  // Le 00: 256 bytes
}

TEST_P(FileSystemTest, KeyFilesAreNeverPlainlyReadOrWritten) {
    Format();
    const ScriptStep steps[] = {
        {"00 A4 00 00 02 4F 02", DF_FCI},
        {PrivateEf("2F 11"), "90 00"},
        {"00 A4 00 00 02 2F 11", "90 00"},
        {"00 B0 00 00 10", "69 82"},
        {"00 D6 00 00 01 00", "69 82"},
        {"80 34 01 00 0A",
         First() ? "00 00 04 00 00 00 EF F2 01 F0 90 00" : "00 04 00 00 00 00 EF F2 01 F0 90 00"},
        {Ef("1E 00 00 03 00 0F 54 00 00"), "90 00"},
        {"00 A4 00 00 02 00 00", "90 00"},
        {"00 B0 00 00 10", "69 82"},
        {"00 D6 00 00 01 00", "69 82"},
    };
    RunScript(m_card, steps);
}

TEST_P(FileSystemTest, CreationFormsAreChecked) {
    Format();
    const std::string wrongClosing =
        std::string("80 E0 02 00 0B 00 2F 01 00 10 F0 F0 00 00") + (First() ? " 00 00" : " FF 00");
    const ScriptStep steps[] = {
        {Ef("05 2F 01 00 10 F0 F0 00 00"), "6A 80"},  // no such EF type
        {Ef("04 2F 01 00 10 F0 F0 00 00"), "6A 80"},  // private key in the short form
        {Ef("00 3F 00 00 10 F0 F0 00 00"), "6A 80"},  // the MF's id
        {wrongClosing, "6A 80"},
        {"80 E0 02 00 0A 00 2F 01 00 10 F0 F0 00 00 00", "67 00"},
        {"80 E0 03 00 0B 00 2F 01 00 10 F0 F0 00 00 00 00", "6A 86"},
        {"80 E0 02 01 0B 00 2F 01 00 10 F0 F0 00 00 00 00", "6A 86"},
        {"00 A4 00 00 02 4F 02", DF_FCI},
        {Ef("00 4F 02 00 10 F0 F0 00 00"), "6A 89"},  // the DF's own id
    };
    RunScript(m_card, steps);
}

TEST_P(FileSystemTest, EfsTakeRoomUntilThereIsNone) {
    Format();
    char command[64];
    std::string answer = "90 00";
    for (int id = 0x1000; answer == "90 00"; ++id) {
        std::snprintf(command, sizeof command, "00 %04X 8000 F0 F0 00 00", id);
        answer = Exchange(m_card, Ef(command));
    }
    EXPECT_EQ(answer, "6A 84");
    const std::uint32_t free = m_card.State().FreeRoom();
    ASSERT_LT(free, 0x8000u);
    std::snprintf(command, sizeof command, "00 2F 01 %04X F0 F0 00 00", free);
    EXPECT_EQ(Exchange(m_card, Ef(command)), "90 00");
    EXPECT_EQ(Exchange(m_card, First() ? "80 26 00 00 02" : "80 26 01 00 00"),
              First() ? "00 00 90 00" : "00 00 00 00 90 00");
    EXPECT_EQ(Exchange(m_card, Ef("00 2F 02 00 01 F0 F0 00 00")), "6A 84");
    EXPECT_EQ(Exchange(m_card, Ef("00 2F 02 00 00 F0 F0 00 00")), "90 00");  // empty EFs fit
}

TEST_P(FileSystemTest, SelectReachesTheMfOwnFilesAndNeighbourDfs) {
    Format();
    const ScriptStep steps[] = {
        {"00 A4 00 00 02 4F 02", DF_FCI},
        {"00 A4 00 00 02 00 0A", "6A 82"},  // an EF of the MF is out of reach
        {"00 A4 00 00 02 4F 03", "6F 0B 83 02 4F 03 84 05 4D 56 54 4F 52 90 00"},
        {"00 A4 00 00 02 3F 00", MF_FCI},
        {"00 A4 00 00 02 00 0A", "90 00"},
        {"00 A4 00 00 02 77 77", "6A 82"},
        {"00 A4 04 00 02 4F 02", "6A 86"},
        {"00 A4 00 00 03 4F 02 00", "67 00"},
    };
    RunScript(m_card, steps);
}

TEST_P(FileSystemTest, OnlyADirectorySelectResetsTheSecurityState) {
    Format();
    ASSERT_EQ(Exchange(m_card, "00 A4 00 00 02 4F 02"), DF_FCI);
    ASSERT_EQ(Exchange(m_card, Ef("00 EF 60 00 20 F0 F0 03 00")), "90 00");
    m_card.Session().security = {true, true, true};
    EXPECT_EQ(Exchange(m_card, "00 A4 00 00 02 EF 60"), "90 00");
    EXPECT_TRUE(m_card.Session().security.userVerified);
    EXPECT_EQ(Exchange(m_card, "00 A4 00 00 02 4F 02"), DF_FCI);  // even the same DF
    EXPECT_FALSE(m_card.Session().security.userVerified);
    EXPECT_FALSE(m_card.Session().security.soVerified);
    EXPECT_FALSE(m_card.Session().security.deviceAuthenticated);
}

TEST_P(FileSystemTest, DeletingAndErasingLeaveNoDanglingSelection) {
    Format();
    const std::string deleteEf = First() ? "80 EE 00 01 02 EF 60" : "80 EE 00 02 02 EF 60";
    const ScriptStep steps[] = {
        {"00 A4 00 00 02 4F 02", DF_FCI},
        {Ef("00 EF 60 00 20 F0 F0 03 00"), "90 00"},
        {"00 A4 00 00 02 EF 60", "90 00"},
        {deleteEf, "90 00"},
        {"00 B0 00 00 01", "69 86"},
        {Ef("00 EF 60 00 20 F0 F0 03 00"), "90 00"},
        {"00 A4 00 00 02 EF 60", "90 00"},
        {"80 EE 00 00 00", "90 00"},  // erase the current DF: its files go, it stays
        {"00 B0 00 00 01", "69 86"},
        {"00 A4 00 00 02 EF 60", "6A 82"},
        {"80 A6 00 00 02", "4F 02 90 00"},
        {"00 A4 00 00 02 3F 00", MF_FCI},
        {"80 EE 00 00 00", "90 00"},  // at the MF: everything
        {"00 A4 00 00 02 4F 02", "6A 82"},
        {"80 A6 00 00 02", "3F 00 90 00"},
    };
    RunScript(m_card, steps);
    EXPECT_EQ(m_card.State().FreeRoom(), m_card.State().identity.totalRoom);
}

TEST_P(FileSystemTest, UnknownInstructionsAnswer6D00) {
    for (const char* command : {"00 CC 01 00 00", "80 FF 00 00 00", "84 A4 00 00 02 3F 00"})
        EXPECT_EQ(Exchange(m_card, command), "6D 00") << command;
    EXPECT_EQ(Exchange(m_card, "00 A4"), "67 00");
}
