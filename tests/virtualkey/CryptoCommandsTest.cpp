// The card side of the cryptographic commands: what it refuses and with which status,
// damaged key files and commands, and keys that outlive a power cycle in the state file.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "CardScript.h"
#include "device/AsymmetricOracle.h"
#include "support/TempFolder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint16_t Sw(const Bytes& answer) {
    return static_cast<std::uint16_t>(answer[answer.size() - 2] << 8 | answer.back());
}

Bytes DataOf(const Bytes& answer) { return Bytes(answer.begin(), answer.end() - 2); }

// " 00 00 ..." for count zero bytes.
std::string HexZeros(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += " 00";
    return text;
}

// A card with an MF and the application 4F02 holding a key file with device key C, two
// public key files (2F31, 2F32) and two private key files (2F11, 2F12), left current.
class CryptoCommands : public testing::TestWithParam<CardProfile> {
protected:
    void SetUp() override { MakeApplication(*m_card); }

    void MakeApplication(CVirtualCard& card) {
        const bool first = GetParam() == CardProfile::G1;
        Run(card, first ? "80 E0 00 00 18 3F 00 00 00 F1 F1 01 00 00 31 50 41 59 2E 53 59 53 2E 44 "
                          "44 46 30 31 00"
                        : "80 E0 00 00 16 3F 00 F1 F1 01 00 00 00 31 50 41 59 2E 53 59 53 2E 44 "
                          "44 46 30 31");
        Run(card, first ? "80 E0 01 00 0E 4F 02 10 00 F0 F0 00 01 FF 4D 56 54 4F 52"
                        : "80 E0 01 00 0E 4F 02 00 00 F0 F0 00 81 00 4D 56 54 4F 52");
        Run(card, "00 A4 00 00 02 4F 02");
        const std::string tail = first ? " FF 00" : " 00 00";
        Run(card, "80 E0 02 00 0B 1E 00 00 03 00 0F 54 00 00" + tail);
        Run(card, "80 D4 01 00 15 36 F0 22 FF 10 5C 5C 5C 5C 5C 5C 5C 5C 5C 5C 5C 5C 5C 5C 5C 5C");
        for (const char* id : {"2F 31", "2F 32"})
            Run(card, std::string("80 E0 02 00 0B 00 ") + id + " 04 00 F0 F0 01 00" + tail);
        for (const char* id : {"2F 11", "2F 12"})
            Run(card,
                std::string("80 E0 02 00 0E 04 ") + id + " 04 00 EF F2 01 F0" + tail + " F2 00 F2");
    }

    void Run(CVirtualCard& card, const std::string& command) {
        ASSERT_EQ(Sw(::Send(card, command)), 0x9000) << command;
    }

    Bytes Send(const std::string& command) { return ::Send(*m_card, command); }
    Bytes Send(const Bytes& command) { return m_card->Transmit(command.data(), command.size()); }
    void Login() { m_card->Session().security.userVerified = true; }

    std::shared_ptr<CVirtualCard> m_card = std::make_shared<CVirtualCard>(GetParam());
};

struct Step {
    const char* command;
    std::uint16_t sw;
};

TEST_P(CryptoCommands, RefusalsOfTheAsymmetricCommands) {
    const Step beforeLogin[] = {
        {"80 CE 01 00 05 80 2F 11 2F 31", 0x6982},  // generation needs the user PIN
        {"80 CE 01 00 05 80 2F 19 2F 31", 0x6A82},
    };
    for (const Step& step : beforeLogin) EXPECT_EQ(Sw(Send(step.command)), step.sw) << step.command;
    Login();
    const Step steps[] = {
        {"80 CE 01 00 05 80 2F 11 2F 31", 0x9000},
        {"80 CE 01 00 05 05 2F 12 2F 32", 0x6A80},
        {"80 CE 01 00 05 00 2F 31 2F 11", 0x6A82},  // the files the other way round
        {"80 CA 02 00 02 2F 19", 0x6985},
        {"80 CA 02 00 02 2F 31", 0x6985},  // a public key file is no private key
        {"80 CA 02 00 02 2F 12", 0x6985},  // empty
        {"80 CA 00 02 00", 0x6985},        // no key chosen
        {"80 CA 82 00 00", 0x9000},
        {"80 CA 82 02 03 64 20 01", 0x6A80},  // a key of one byte
        {"80 CA 02 00 02 2F 11", 0x9000},
        {"80 CA 00 01 01 00", 0x6985},  // a further piece without a first
        {"80 CA 00 00 00", 0x9000},
        {"80 CA 00 02 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", 0x6700},  // not 32
        {"80 CA 03 00 00", 0x6A86},
        {"80 E6 80 00 02 00 00", 0x6700},
        {"80 EA 00 02 00", 0x6985},        // no encryption started
        {"80 EA 00 00 02 2F 32", 0x6985},  // empty public key file
        {"80 E8 00 00 02 2F 11", 0x6700},
        {"80 E8 00 02 00", 0x6985},
        {"80 C6 01 02 00", 0x6985},  // no key loaded
        {"80 C6 80 00 03 6E 00 00", 0x9000},
        {"80 C6 80 02 00", 0x6A80},
        {"00 C9 00 00 05 00 00 00 00 00", 0x6700},
        {"00 C7 00 00 00", 0x9000},
        {"80 CE 00 08 01 00", 0x6A86},
        {"80 CE 00 03 01 00", 0x6985},  // no pair being handed out
    };
    for (const Step& step : steps) EXPECT_EQ(Sw(Send(step.command)), step.sw) << step.command;

    // Data chains have a bound.
    Bytes piece = HexBytes("80 CA 80 01 80");
    piece.resize(5 + 128, 0x70);
    Send(HexBytes("80 CA 80 00 00"));
    std::uint16_t sw = 0x9000;
    for (int i = 0; i < 10 && sw == 0x9000; ++i) sw = Sw(Send(piece));
    EXPECT_EQ(sw, 0x6700);
    // After an overflow the chain is closed.
    EXPECT_EQ(Sw(Send("80 CA 80 02 00")), 0x6985);

    // A key file serves only while its DF is current with the user PIN verified: a key
    // chosen there is of no use from another DF, whatever PIN is verified there.
    m_card->Session().security.userVerified = false;
    EXPECT_EQ(Sw(Send("80 CA 02 00 02 2F 11")), 0x6982);
    Login();
    ASSERT_EQ(Sw(Send("80 CA 02 00 02 2F 11")), 0x9000);
    ASSERT_EQ(Sw(Send("80 CA 00 00 00")), 0x9000);
    m_card->Session().security.userVerified = false;
    EXPECT_EQ(Sw(Send("80 CA 00 02 20" + HexZeros(32))), 0x6982);
    Send("00 A4 00 00 02 3F 00");
    Login();
    ASSERT_EQ(Sw(Send("80 CA 00 00 00")), 0x9000);
    EXPECT_EQ(Sw(Send("80 CA 00 02 20" + HexZeros(32))), 0x6985);
    EXPECT_EQ(Sw(Send("80 CA 02 00 02 2F 11")), 0x6985);
}

TEST_P(CryptoCommands, RefusalsOfTheSymmetricCommands) {
    const Step steps[] = {
        {"80 A0 80 00 02 00 05", 0x6A88},
        {"80 A0 80 00 02 00 00", 0x6A88},
        {"80 A0 01 00 09 06 00 00 00 00 00 00 00 00", 0x6A80},  // not a key block
        {"80 A2 80 00 05 00 00 00 00 00", 0x6A88},
        {"80 A2 01 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", 0x6985},
        {"80 BC 20 01 12 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", 0x6A88},
        {"80 BC 22 00 02 00 00", 0x6A86},
        {"80 C0 40 02 00", 0x6985},
        {"80 C0 40 00 00", 0x9000},
        {"80 C0 10 01 01 00", 0x6985},  // another hash than the one started
        {"80 C0 20 00 00", 0x6A86},
        {"80 A2 00 00 04 00 00 00 00", 0x6982},  // the e-seal cipher needs the user PIN
        {"80 D4 30 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", 0x6982},
    };
    for (const Step& step : steps) EXPECT_EQ(Sw(Send(step.command)), step.sw) << step.command;
    Login();
    EXPECT_EQ(Sw(Send("80 D4 30 02 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00")), 0x6A86);
    EXPECT_EQ(Sw(Send("80 A2 00 00 04 00 00 00 00")), 0x6A83);  // no key written yet
    EXPECT_EQ(Sw(Send("80 D4 30 00 10 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10")), 0x9000);
    EXPECT_EQ(Sw(Send("80 A2 00 00 04 00 00 00 00")), 0x9000);
    EXPECT_EQ(Sw(Send("80 A2 01 00 08 00 00 00 00 00 00 00 00")), 0x6700);
    EXPECT_EQ(Sw(Send("80 A2 01 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00")), 0x9000);
    EXPECT_EQ(Sw(Send("80 A2 00 00 05 00 00 00 00 00")), 0x6700);
}

// Damaged key files are no keys: the commands that read them answer 69 85.
TEST_P(CryptoCommands, DamagedKeyFilesAreRefused) {
    Login();
    const char* privateContents[] = {
        "70 40 01 02",  // runs past its data then zeros
        "64 21 01 02",  // SM2 d of 33 bytes
        "70 40",        // a tag and length only
        "71 40 01",     // no 'p' first
        "FF",
    };
    for (const char* content : privateContents) {
        // Private key files take only secure messaging: plant the content directly.
        CCardFile* file = m_card->Session().currentDf->Child(0x2F11);
        std::fill(file->Content().begin(), file->Content().end(), 0);
        const Bytes bytes = HexBytes(content);
        std::copy(bytes.begin(), bytes.end(), file->Content().begin());
        EXPECT_EQ(Sw(Send("80 CA 02 00 02 2F 11")), 0x6985) << content;
        EXPECT_EQ(Sw(Send("80 C6 00 00 02 2F 11")), 0x6985) << content;
        EXPECT_EQ(Sw(Send("00 CB 01 00 22 2F 11" + HexZeros(32))),
                  GetParam() == CardProfile::G1 ? 0x6D00 : 0x6985)
            << content;
    }
    for (const char* content : {"78 20 01 02", "6E 80 00", "78 20", "78 20 01 79 20 02"}) {
        ASSERT_EQ(Sw(Send("00 A4 00 00 02 2F 31")), 0x9000);
        Bytes write = HexBytes("00 D6 00 00 00");
        const Bytes bytes = HexBytes(content);
        write.insert(write.end(), bytes.begin(), bytes.end());
        write.resize(write.size() + 8, 0x00);
        write[4] = static_cast<std::uint8_t>(write.size() - 5);
        EXPECT_EQ(Sw(Send(write)), 0x9000) << content;
        EXPECT_EQ(Sw(Send("80 EA 00 00 02 2F 31")), 0x6985) << content;
        EXPECT_EQ(Sw(Send("80 C6 00 00 02 2F 31")), 0x6985) << content;
    }
}

// A pair made on the card lives in its key files: it signs after the card was powered
// off and opened again from its state file.
TEST_P(CryptoCommands, CardMadeKeysOutliveAPowerCycle) {
    TempFolder folder;
    const auto stateFile = folder.Path() / "key.state";
    ASSERT_EQ(m_card->SaveTo(stateFile), QXR_OK);
    Login();
    ASSERT_EQ(Sw(Send("80 CE 01 00 05 80 2F 11 2F 31")), 0x9000);
    ASSERT_EQ(Sw(Send("80 CE 01 00 05 00 2F 12 2F 32")), 0x9000);

    QXR status = QXR_FAILED;
    m_card = CVirtualCard::Open(stateFile, &status);
    ASSERT_EQ(status, QXR_OK);
    ASSERT_EQ(Sw(Send("00 A4 00 00 02 4F 02")), 0x9000);
    Login();
    ASSERT_EQ(Sw(Send("00 A4 00 00 02 2F 31")), 0x9000);
    const Bytes publicFile = DataOf(Send("00 B0 00 00 44"));
    ASSERT_EQ(publicFile.size(), 68u);
    const Bytes point = asym::Cat({Bytes(publicFile.begin() + 2, publicFile.begin() + 34),
                                   Bytes(publicFile.begin() + 36, publicFile.end())});
    const Bytes message = HexBytes("01 02 03");
    const Bytes hash = asym::Sm2MessageHash(point, message);
    ASSERT_EQ(Sw(Send("80 CA 02 00 02 2F 11")), 0x9000);
    ASSERT_EQ(Sw(Send("80 CA 00 00 00")), 0x9000);
    const Bytes signature = DataOf(Send(asym::Cat({HexBytes("80 CA 00 02 20"), hash})));
    const asym::PKey key = asym::Sm2PublicKey(point);
    EXPECT_TRUE(asym::Sm2MessageVerifies(key.get(), message, signature));

    // The RSA pair: a raw block through the private key and back through the public one.
    ASSERT_EQ(Sw(Send("80 CA 02 00 02 2F 12")), 0x9000);
    Bytes block = HexBytes("80 CA 00 00 80 00");
    block.resize(5 + 128, 0x42);
    ASSERT_EQ(Sw(Send(block)), 0x9000);
    const Bytes result = DataOf(Send("80 CA 00 02 00"));
    ASSERT_EQ(result.size(), 128u);
    ASSERT_EQ(Sw(Send("80 C6 00 00 02 2F 32")), 0x9000);
    ASSERT_EQ(Sw(Send(asym::Cat({HexBytes("80 C6 01 00 80"), result}))), 0x9000);
    const Bytes back = DataOf(Send("80 C6 01 02 00"));
    EXPECT_EQ(back, Bytes(block.begin() + 5, block.end()));
}

// Damaged variants of every cryptographic command: each gets a well-formed answer (the
// sanitizer build watches for reads out of bounds).
TEST_P(CryptoCommands, RandomCommandsGetWellFormedAnswers) {
    Login();
    ASSERT_EQ(Sw(Send("80 CE 01 00 05 80 2F 11 2F 31")), 0x9000);
    ASSERT_EQ(Sw(Send("80 CE 01 00 05 00 2F 12 2F 32")), 0x9000);
    const char* const templates[] = {
        "80 CE 01 00 05 80 2F 11 2F 31",
        "80 CE 00 00 01 00",
        "80 CE 00 01 01 00",
        "80 CA 02 00 02 2F 11",
        "80 CA 02 00 02 2F 12",
        "80 CA 00 00 00",
        "80 CA 00 02 20 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 "
        "19 1A 1B 1C 1D 1E 1F 20",
        "80 CA 82 00 00",
        "80 CA 82 02 22 64 20 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 "
        "17 18 19 1A 1B 1C 1D 1E 1F 20",
        "80 CA 80 00 04 70 40 01 02",
        "00 CB 01 00 22 2F 11 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 "
        "17 18 19 1A 1B 1C 1D 1E 1F 20",
        "80 C6 00 00 02 2F 32",
        "80 C6 80 00 0A 6E 00 04 01 02 03 04 65 00 01",
        "80 C6 01 02 00",
        "80 EA 00 00 02 2F 31",
        "80 EA 00 00 04 2F 31 01 02",
        "80 EA 00 02 03 01 02 03",
        "80 E8 00 00 02 2F 11",
        "80 E8 00 02 02 01 02",
        "00 C7 00 00 00",
        "00 C8 00 00 08 00 01 02 03 04 05 06 07",
        "80 A0 01 00 09 06 01 02 03 04 05 06 07 08",
        "80 A0 80 00 02 00 01",
        "80 A2 80 00 05 00 00 00 00 00",
        "80 A2 81 00 10 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10",
        "80 A2 01 00 08 01 02 03 04 05 06 07 08",
        "80 A2 00 00 04 00 00 00 00",
        "80 BC 20 00 22 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 01 02 03 04 05 06 "
        "07 08 09 0A 0B 0C 0D 0E 0F 10",
        "80 C0 40 00 00",
        "80 C0 40 01 03 01 02 03",
        "80 C0 40 02 00",
        "80 D4 31 01 10 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10",
    };
    std::mt19937 random(20240612);
    std::uniform_int_distribution<int> byte(0, 255), percent(0, 99);
    for (int i = 0; i < 3000; ++i) {
        Bytes command = HexBytes(templates[random() % std::size(templates)]);
        const int changes = percent(random) < 30 ? 0 : 1 + percent(random) % 3;
        for (int c = 0; c < changes; ++c)
            command[random() % command.size()] = static_cast<std::uint8_t>(byte(random));
        if (percent(random) < 5) command.resize(random() % command.size());
        if (percent(random) < 10) command.resize(command.size() + random() % 200, 0x11);
        const Bytes answer = Send(command);
        ASSERT_GE(answer.size(), 2u) << SpacedHex(command);
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, CryptoCommands,
                         testing::Values(CardProfile::G1, CardProfile::G2, CardProfile::G3),
                         [](const auto& info) { return std::string(ProfileName(info.param)); });

}  // namespace
