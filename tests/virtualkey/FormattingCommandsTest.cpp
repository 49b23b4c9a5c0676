// The card side of key formatting: the MF's external authentication in its two forms,
// checked against the MF's record (F9, 01) with OpenSSL computing the cryptograms, and the
// erase of the whole file system it unlocks.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "CardScript.h"
#include "device/CardOracle.h"

namespace {

using oracle::Cat;
using oracle::Cipher;
using oracle::Ecb;
using oracle::Mac;
using Bytes = std::vector<std::uint8_t>;

const Bytes kFormatKey(16, 0x96);
const Bytes kOtherKey(16, 0x69);

std::uint16_t Sw(const Bytes& answer) {
    return static_cast<std::uint16_t>(answer[answer.size() - 2] << 8 | answer.back());
}

// A card with an MF holding a key file and a binary EF 0001; with the format key as record
// (F9, 01) unless the test leaves it out.
class FormattingCommands : public testing::TestWithParam<CardProfile> {
protected:
    void SetUp() override {
        const bool first = GetParam() == CardProfile::G1;
        const std::string tail = first ? " FF 00" : " 00 00";
        Run(first ? "80 E0 00 00 18 3F 00 00 00 F1 F1 01 00 00 31 50 41 59 2E 53 59 53 2E 44 44 "
                    "46 30 31 00"
                  : "80 E0 00 00 16 3F 00 F1 F1 01 00 00 00 31 50 41 59 2E 53 59 53 2E 44 44 46 "
                    "30 31");
        Run("00 A4 00 00 02 3F 00");
        Run("80 E0 02 00 0B 1E 00 00 03 00 F0 F0 00 00" + tail);
        Run("80 E0 02 00 0B 00 00 01 01 00 F0 33 03 00" + tail);
    }

    void AddFormatKey(const Bytes& key) {
        const Bytes command =
            Cat({{0x80, 0xD4, 0x01, 0x01, 0x15, 0xF9, 0xF0, 0x32, 0xAA, 0x13}, key});
        ASSERT_EQ(Sw(Send(command)), 0x9000);
    }

    Bytes Send(const Bytes& command) { return m_card.Transmit(command.data(), command.size()); }
    Bytes Send(const std::string& command) { return Send(HexBytes(command)); }
    void Run(const std::string& command) { ASSERT_EQ(Sw(Send(command)), 0x9000) << command; }
    Bytes Challenge() {
        const Bytes answer = Send("00 84 00 00 08");
        return Bytes(answer.begin(), answer.end() - 2);
    }

    // The cryptogram of the challenge followed by eight zero bytes.
    static Bytes ZeroPadded(const Bytes& key, const Bytes& challenge) {
        return Cat({{0x00, 0x82, 0x00, 0x01, 0x10},
                    Ecb(Cipher::TripleDes, key, challenge),
                    Bytes(8, 0x00)});
    }
    // The cryptogram and the MAC over the header with the cryptogram's length.
    static Bytes Maced(const Bytes& key, const Bytes& challenge, bool breakMac = false) {
        const Bytes cryptogram = Ecb(Cipher::TripleDes, key, challenge);
        Bytes mac = Mac(Cipher::TripleDes, key, challenge,
                        Cat({{0x00, 0x82, 0x00, 0x01, 0x08}, cryptogram}));
        if (breakMac) mac[2] ^= 0x40;
        return Cat({{0x00, 0x82, 0x00, 0x01, 0x0C}, cryptogram, mac});
    }

    void ExpectErased() {
        EXPECT_EQ(m_card.State().mf, nullptr);
        EXPECT_EQ(Exchange(m_card, "00 A4 00 00 02 3F 00"), "6A 82");
    }

    CVirtualCard m_card{GetParam()};
};

TEST_P(FormattingCommands, TheCryptogramWithZerosUnlocksTheErase) {
    ASSERT_NO_FATAL_FAILURE(AddFormatKey(kFormatKey));
    EXPECT_EQ(Sw(Send(ZeroPadded(kFormatKey, Challenge()))), 0x9000);
    EXPECT_EQ(Exchange(m_card, "80 0E 00 00 00"), "90 00");
    ExpectErased();
    EXPECT_EQ(Exchange(m_card, "80 0E 00 00 00"), "6A 82") << "nothing left to erase";
}

TEST_P(FormattingCommands, TheCryptogramWithItsMacUnlocksTheErase) {
    ASSERT_NO_FATAL_FAILURE(AddFormatKey(kFormatKey));
    EXPECT_EQ(Sw(Send(Maced(kFormatKey, Challenge()))), 0x9000);
    EXPECT_EQ(Exchange(m_card, "80 0E 00 00 00"), "90 00");
    ExpectErased();
}

TEST_P(FormattingCommands, TheEraseIsRefusedWithoutAPassedAuthentication) {
    ASSERT_NO_FATAL_FAILURE(AddFormatKey(kFormatKey));
    EXPECT_EQ(Exchange(m_card, "80 0E 00 00 00"), "69 82") << "before any authentication";

    // Each case asks for its challenge when it runs.
    struct Case {
        const char* name;
        std::function<Bytes()> command;
        std::uint16_t sw;
    };
    const Case cases[] = {
        {"a wrong MAC", [&] { return Maced(kFormatKey, Challenge(), true); }, 0x6988},
        {"the cryptogram of another key", [&] { return ZeroPadded(kOtherKey, Challenge()); },
         0x6984},
        {"no zeros after the cryptogram",
         [&] {
             Bytes command = ZeroPadded(kFormatKey, Challenge());
             command.back() = 0x01;
             return command;
         },
         0x6984},
        {"no challenge", [&] { return ZeroPadded(kFormatKey, Bytes(8, 0x00)); }, 0x6985},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Sw(Send(c.command())), c.sw);
        EXPECT_EQ(Exchange(m_card, "80 0E 00 00 00"), "69 82");
        EXPECT_NE(m_card.State().mf, nullptr);
    }

    // A select after the authentication locks the MF again.
    EXPECT_EQ(Sw(Send(Maced(kFormatKey, Challenge()))), 0x9000);
    Run("00 A4 00 00 02 3F 00");
    EXPECT_EQ(Exchange(m_card, "80 0E 00 00 00"), "69 82");
}

TEST_P(FormattingCommands, AnMFWithoutTheFormatKeyIsErasedWithoutAuthentication) {
    EXPECT_EQ(Sw(Send(ZeroPadded(kFormatKey, Challenge()))), 0x6A88);
    EXPECT_EQ(Exchange(m_card, "80 0E 00 00 00"), "90 00");
    ExpectErased();
}

TEST_P(FormattingCommands, TheCommandBeforeTheMFsCreationChangesNothing) {
    EXPECT_EQ(Exchange(m_card, "80 2A 00 00 08 FF FF FF FF FF FF FF FF"), "90 00");
    EXPECT_EQ(Exchange(m_card, "80 2A 00 00 02 FF FF"), "67 00");
    EXPECT_EQ(Exchange(m_card, "00 A4 00 00 02 3F 00").substr(0, 2), "6F");
}

INSTANTIATE_TEST_SUITE_P(Profiles, FormattingCommands,
                         testing::Values(CardProfile::G1, CardProfile::G3),
                         [](const auto& info) { return std::string(ProfileName(info.param)); });

}  // namespace
