// Random commands and damaged state files: every answer is well formed and nothing reads
// out of bounds (the sanitizer build watches).
#include <gtest/gtest.h>

#include <random>

#include "CardScript.h"
#include "virtualkey/card/CardStateFile.h"

namespace {

// Commands of both generations that the card takes, to be damaged a little.
const char* const kTemplates[] = {
    "80 E0 00 00 18 3F 00 00 00 F1 F1 01 00 00 31 50 41 59 2E 53 59 53 2E 44 44 46 30 31 00",
    "80 E0 00 00 16 3F 00 F1 F1 01 00 00 00 31 50 41 59 2E 53 59 53 2E 44 44 46 30 31",
    "80 E0 01 00 0E 4F 02 10 00 F0 F0 00 01 FF 4D 56 54 4F 52",
    "80 E0 01 00 0E 4F 03 00 00 F0 F0 00 81 00 4D 56 54 4F 52",
    "80 E0 02 00 0B 00 00 0A 03 00 F0 33 02 00 FF 00",
    "80 E0 02 00 0B 00 EF 60 00 20 F0 F0 03 00 00 00",
    "80 E0 02 00 0B 1E 00 00 03 00 0F 54 00 00 00 00",
    "80 E0 02 00 0E 04 2F 11 04 00 EF F2 01 F0 FF 00 F2 00 F2",
    "80 E0 02 00 0E 04 2F 12 04 00 EF F2 02 F0 00 00 F2 00 F2",
    "00 A4 00 00 02 3F 00",
    "00 A4 00 00 02 4F 02",
    "00 A4 00 00 02 4F 03",
    "00 A4 00 00 02 00 0A",
    "00 A4 00 00 02 EF 60",
    "00 A4 00 00 02 2F 11",
    "00 B0 00 00 F0",
    "00 B0 00 1E 10",
    "00 D6 00 00 04 01 02 03 04",
    "00 D6 00 1C 04 01 02 03 04",
    "80 34 01 00 0A",
    "80 A6 00 00 02",
    "80 EE 00 01 02 EF 60",
    "80 EE 00 02 02 4F 02",
    "80 EE 00 00 02 4F 03",
    "80 EE 00 01 00",
    "80 EE 00 00 00",
    "80 26 00 00 02",
    "80 26 01 00 00",
    "80 32 00 00 31",
    "80 32 00 03 22",
    "80 32 00 05 00",
    "80 30 00 03 05 06 03 41 42 43",
    "80 B4 00 00 20",
    "00 84 00 00 08",
    "00 C0 00 00 10",
    "00 00 00 00 00",
};

// A template with up to three bytes changed, sometimes cut short or lengthened.
std::vector<std::uint8_t> RandomCommand(std::mt19937& random) {
    std::uniform_int_distribution<int> byte(0, 255), percent(0, 99);
    auto command = HexBytes(kTemplates[random() % std::size(kTemplates)]);
    const int changes = percent(random) < 40 ? 0 : 1 + percent(random) % 3;
    for (int i = 0; i < changes; ++i)
        command[random() % command.size()] = static_cast<std::uint8_t>(byte(random));
    if (percent(random) < 5) command.resize(random() % command.size());
    if (percent(random) < 5) command.push_back(static_cast<std::uint8_t>(byte(random)));
    return command;
}

}  // namespace

TEST(Robustness, RandomCommandsGetWellFormedAnswers) {
    std::mt19937 random(20240611);
    for (CardProfile profile : {CardProfile::G1, CardProfile::G2, CardProfile::G3}) {
        for (CardProtocol protocol : {CardProtocol::T1, CardProtocol::T0}) {
            CVirtualCard card(profile, protocol);
            Send(card,
                 profile == CardProfile::G1
                     ? "80 E0 00 00 18 3F 00 00 00 F1 F1 01 00 00 31 50 41 59 2E 53 59 53 2E 44 "
                       "44 46 30 31 00"
                     : "80 E0 00 00 16 3F 00 F1 F1 01 00 00 00 31 50 41 59 2E 53 59 53 2E 44 "
                       "44 46 30 31");
            for (int i = 0; i < 4000; ++i) {
                const auto command = RandomCommand(random);
                const auto answer = card.Transmit(command.data(), command.size());
                ASSERT_GE(answer.size(), 2u) << SpacedHex(command);
                ASSERT_LE(answer.size(), 258u) << SpacedHex(command);
                if (answer.size() > 2) {
                    EXPECT_EQ(answer[answer.size() - 2] << 8 | answer.back(), 0x9000)
                        << SpacedHex(command);
                }
            }
            // The state it reached is one its state file can hold.
            std::string fault;
            const std::string text = SerialiseCardState(card.State());
            const auto parsed = ParseCardState(text, &fault);
            ASSERT_TRUE(parsed) << fault << "\n" << text;
            EXPECT_EQ(SerialiseCardState(*parsed), text);
        }
    }
}

TEST(Robustness, DamagedStateFilesAreRefusedOrReadWhole) {
    CVirtualCard card(CardProfile::G2);
    Send(card, "80 E0 00 00 16 3F 00 F1 F1 01 00 00 00 31 50 41 59 2E 53 59 53 2E 44 44 46 30 31");
    Send(card, "80 E0 01 00 0E 4F 02 00 00 F0 F0 00 81 00 4D 56 54 4F 52");
    Send(card, "00 A4 00 00 02 4F 02");
    Send(card, "80 E0 02 00 0B 00 EF 60 00 20 F0 F0 03 00 00 00");
    Send(card, "00 A4 00 00 02 EF 60");
    Send(card, "00 D6 00 00 04 01 02 03 04");
    const std::string valid = SerialiseCardState(card.State());
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> position(0, valid.size() - 1);
    const char replacements[] = "0123456789ABCDEFG%- /\nfilemdx";
    for (int i = 0; i < 3000; ++i) {
        std::string text = valid;
        switch (random() % 3) {
            case 0:
                text[position(random)] = replacements[random() % (sizeof replacements - 1)];
                break;
            case 1:
                text.erase(position(random));
                break;
            default:
                text.erase(position(random), 1 + random() % 8);
                break;
        }
        std::string fault;
        const auto parsed = ParseCardState(text, &fault);
        if (!parsed) {
            EXPECT_FALSE(fault.empty());
            continue;
        }
        const std::string again = SerialiseCardState(*parsed);
        const auto reparsed = ParseCardState(again, &fault);
        ASSERT_TRUE(reparsed) << fault;
        EXPECT_EQ(SerialiseCardState(*reparsed), again);
    }
}
