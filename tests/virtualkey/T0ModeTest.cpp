/*
 * Tests the virtual card's T=0 behaviour: answer data waits behind a 61 xx until GET RESPONSE (00
 * C0) fetches it, a wrong Le is answered with 6C xx giving the right one, and the resend of that
 * command replays the first answer.
 */
#include <gtest/gtest.h>

#include "CardScript.h"

namespace {

// MF_FCI_DATA is the 22 (0x16) bytes that 00 A4 of 3F00 leaves waiting, as its 61 16 announces: 6F
// 14 and the 20 bytes after them.
#define MF_SECOND "80 E0 00 00 16 3F 00 F1 F1 01 00 00 00 31 50 41 59 2E 53 59 53 2E 44 44 46 30 31"
#define MF_FCI_DATA "6F 14 83 02 3F 00 84 0E 31 50 41 59 2E 53 59 53 2E 44 44 46 30 31"

class T0ModeTest : public ::testing::Test {
protected:
    // Runs before each test and must succeed, so every script starts from the card state this
    // command leaves.
    void SetUp() override { ASSERT_EQ(Exchange(m_card, MF_SECOND), "90 00"); }

    CVirtualCard m_card{CardProfile::G3, CardProtocol::T0};
};

}  // namespace

// After 61 16, asking for 06 returns six bytes and 61 10 announces the 22 - 6 = 16 bytes still
// waiting.
TEST_F(T0ModeTest, DataAnsweringDataWaitsForGetResponse) {
    const ScriptStep steps[] = {
        {"00 A4 00 00 02 3F 00", "61 16"},
        {"00 C0 00 00 16", MF_FCI_DATA " 90 00"},
        {"00 C0 00 00 16", "69 85"},  // nothing left
        {"00 A4 00 00 02 3F 00", "61 16"},
        {"00 C0 00 00 20", "6C 16"},  // more than there is
        {"00 C0 00 00 06", "6F 14 83 02 3F 00 61 10"},
        {"00 C0 00 00 10", "84 0E 31 50 41 59 2E 53 59 53 2E 44 44 46 30 31 90 00"},
        {"00 A4 00 00 02 3F 00", "61 16"},
        {"80 A6 00 00 02", "3F 00 90 00"},  // another command drops what waited
        {"00 C0 00 00 16", "69 85"},
    };
    RunScript(m_card, steps);
}

// Le 00 counts as wrong here: 80 32 with Le 00 gets 6C 04.
TEST_F(T0ModeTest, WrongLeIsAnsweredWith6CAndTheResendIsNotRunAgain) {
    const ScriptStep steps[] = {
        {"80 32 00 04 00", "6C 04"},
        {"80 32 00 04 04", "03 01 03 00 90 00"},
        {"80 32 00 04 04", "03 01 03 00 90 00"},  // right Le at once
        {"80 32 00 03 22", "6C 10"},
        {"80 32 00 03 10", "0F 51 58 4B 20 56 69 72 74 75 61 6C 20 4B 65 79 90 00"},
        {"80 A6 00 00 05", "6C 02"},
        {"80 A6 00 00 03", "6C 02"},  // still wrong: runs again
        {"80 26 00 00 00", "6C 04"},
        {"80 A6 00 00 02", "3F 00 90 00"},  // another header runs
        {"80 E0 00 00 00", "67 00"},        // errors carry no procedure word
    };
    RunScript(m_card, steps);
    EXPECT_EQ(Send(m_card, "00 84 00 00 08").size(), 10u);  // Le matches: no 6C
}

TEST_F(T0ModeTest, TheResendAfter6CGetsTheAnswerOfTheFirstRun) {
    ASSERT_EQ(Exchange(m_card, "80 E0 01 00 0E 4F 02 00 00 F0 F0 00 81 00 4D 56 54 4F 52"),
              "90 00");
    ASSERT_EQ(Exchange(m_card, "80 A6 00 00 05"), "6C 02");
    // Were the command run again, it would now name 4F02.
    m_card.Session().currentDf = m_card.State().mf->Child(0x4F02);
    // The first resend replays the answer kept from the run before the DF change; only the second
    // resend runs anew.
    EXPECT_EQ(Exchange(m_card, "80 A6 00 00 02"), "3F 00 90 00");
    EXPECT_EQ(Exchange(m_card, "80 A6 00 00 02"), "4F 02 90 00");
}

TEST_F(T0ModeTest, AtrAndUnknownCommands) {
    EXPECT_EQ(Exchange(m_card, "00 00 00 00 00"), SpacedHex(m_card.Atr()) + " 90 00");
    CVirtualCard t1(CardProfile::G3);
    EXPECT_EQ(Exchange(t1, "00 C0 00 00 10"), "6D 00");  // no GET RESPONSE without T=0
}
