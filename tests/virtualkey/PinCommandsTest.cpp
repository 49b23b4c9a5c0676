// The card side of PINs, key records and secure messaging, driven with commands computed
// by OpenSSL in the test.
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "CardScript.h"
#include "device/CardOracle.h"
#include "support/TempFolder.h"
#include "virtualkey/card/CardPins.h"

namespace {

using oracle::Cat;
using oracle::Cipher;
using oracle::Ecb;
using oracle::Mac;
using oracle::PinKey;
using Bytes = std::vector<std::uint8_t>;

const Bytes kSmKey(16, 0x5C);
const Bytes kDevAuthKey(16, 0xA7);
const Bytes kKeyA(16, 0x39);

std::uint16_t Sw(const Bytes& answer) {
    return static_cast<std::uint16_t>(answer[answer.size() - 2] << 8 | answer.back());
}

// A card with an MF (key file with the device-authentication key and key A) and the
// application 4F02 (key file, user PIN "1234" with 3 tries, SO PIN "SO" with 2, the SM key,
// a binary EF 0010 and a private-key EF 2F11), left current.
class CardPins : public testing::TestWithParam<CardProfile> {
protected:
    void SetUp() override {
        const bool first = GetParam() == CardProfile::G1;
        Run(first ? "80 E0 00 00 18 3F 00 00 00 F1 F1 01 00 00 31 50 41 59 2E 53 59 53 2E 44 44 "
                    "46 30 31 00"
                  : "80 E0 00 00 16 3F 00 F1 F1 01 00 00 00 31 50 41 59 2E 53 59 53 2E 44 44 46 "
                    "30 31");
        Run("00 A4 00 00 02 3F 00");
        CreateEf("1E 00 00 03 00 F0 F0 00 00");
        WriteRecord(0x00, 0x3F, {0xF0, 0x32, 0xFF, 0x33}, kDevAuthKey);
        WriteRecord(0x00, 0xF9, {0xF0, 0x16, 0xFF, 0x12}, kKeyA);
        Run(first ? "80 E0 01 00 0E 4F 02 10 00 F0 F0 00 01 FF 4D 56 54 4F 52"
                  : "80 E0 01 00 0E 4F 02 00 00 F0 F0 00 81 00 4D 56 54 4F 52");
        Run("00 A4 00 00 02 4F 02");
        CreateEf("1E 00 00 03 00 0F 54 00 00");
        WriteRecord(0x00, 0x3A, {0xF0, 0x54, 0x33, 0x14}, PinKey("1234"));
        WriteRecord(0x01, 0x3A, {0xF0, 0x55, 0x22, 0x15}, PinKey("SO"));
        WriteRecord(0x00, 0x38, {0x33, 0x33, 0xFF, 0x10}, PinKey("SO"));
        WriteRecord(0x00, 0x36, {0xF0, 0x22, 0xFF, 0x10}, kSmKey);
        WriteRecord(0x00, 0x39, {0xF0, 0x22, 0xFF, 0x12}, kKeyA);
        CreateEf("00 00 10 00 40 F0 F0 01 00");
        const std::string privateTail = first ? " FF 00 F2 00 F2" : " 00 00 F2 00 F2";
        Run("80 E0 02 00 0E 04 2F 11 00 40 EF F2 0B F0" + privateTail);
    }

    Bytes Send(const Bytes& command) { return m_card.Transmit(command.data(), command.size()); }
    Bytes Send(const std::string& command) { return Send(HexBytes(command)); }
    void Run(const std::string& command) { ASSERT_EQ(Sw(Send(command)), 0x9000) << command; }
    void CreateEf(const std::string& data) {
        const std::string tail = GetParam() == CardProfile::G1 ? " FF 00" : " 00 00";
        Run("80 E0 02 00 0B " + data + tail);
    }
    void WriteRecord(std::uint8_t slot, std::uint8_t type, const Bytes& parameters,
                     const Bytes& key) {
        const Bytes command =
            Cat({{0x80, 0xD4, 0x01, slot, static_cast<std::uint8_t>(5 + key.size()), type},
                 parameters,
                 key});
        ASSERT_EQ(Sw(Send(command)), 0x9000);
    }
    Bytes Challenge() {
        const Bytes answer = Send("00 84 00 00 08");
        return Bytes(answer.begin(), answer.end() - 2);
    }
    bool NewCos() const { return GetParam() == CardProfile::G3; }

    // A verify of the profile's form under the challenge.
    Bytes Verify(const std::string& pin, bool user, const Bytes& challenge, bool breakMac = false) {
        const Bytes key = PinKey(pin);
        if (NewCos()) {
            Bytes block = challenge;
            block.resize(16, 0x00);
            const std::uint8_t q = user ? 0x01 : 0x00;
            return Cat(
                {{0x80, 0x18, 0x00, q, 0x19, 0x80, 0x18, 0x00, q, 0x00, 0x00, 0x12, 0x4F, 0x02},
                 Ecb(Cipher::Sm4, key, block)});
        }
        const std::uint8_t p2 = user ? 0x00 : 0x01;
        const Bytes cryptogram = Ecb(Cipher::TripleDes, key, challenge);
        Bytes mac =
            Mac(Cipher::TripleDes, key, challenge, Cat({{0x04, 0x20, 0x00, p2, 0x08}, cryptogram}));
        if (breakMac) mac[0] ^= 0x01;
        return Cat({{0x04, 0x20, 0x00, p2, 0x0C}, cryptogram, mac});
    }

    Bytes SecureWrite(std::uint16_t offset, const Bytes& data, const Bytes& challenge,
                      bool breakMac = false) {
        Bytes block = Cat({{static_cast<std::uint8_t>(data.size())}, data});
        if (block.size() % 8) {
            block.push_back(0x80);
            while (block.size() % 8) block.push_back(0x00);
        }
        const Bytes cipher = Ecb(Cipher::TripleDes, kSmKey, block);
        const Bytes header{0x04, 0xD6, static_cast<std::uint8_t>(offset >> 8),
                           static_cast<std::uint8_t>(offset),
                           static_cast<std::uint8_t>(cipher.size())};
        Bytes mac = Mac(Cipher::TripleDes, kSmKey, challenge, Cat({header, cipher}));
        if (breakMac) mac[3] ^= 0x80;
        Bytes command = Cat({header, cipher, mac});
        command[4] = static_cast<std::uint8_t>(command[4] + 4);
        return command;
    }

    CVirtualCard m_card{GetParam()};
};

TEST_P(CardPins, EachChallengeServesOneCheck) {
    EXPECT_EQ(Sw(Send(Verify("1234", true, Bytes(8, 0x00)))), 0x6985) << "no challenge yet";
    const Bytes challenge = Challenge();
    EXPECT_EQ(Sw(Send(Verify("1234", true, challenge))), 0x9000);
    EXPECT_EQ(Sw(Send(Verify("1234", true, challenge))), 0x6985) << "the challenge was used";
    EXPECT_EQ(Sw(Send(Verify("1234", true, Challenge()))), 0x9000);
}

TEST_P(CardPins, WrongPinsAndBrokenMacsCostTries) {
    EXPECT_EQ(Sw(Send(Verify("9999", true, Challenge()))), 0x63C2);
    if (!NewCos()) {
        EXPECT_EQ(Sw(Send(Verify("1234", true, Challenge(), true))), 0x63C1);
    } else {
        EXPECT_EQ(Sw(Send(Verify("9999", true, Challenge()))), 0x63C1);
    }
    EXPECT_EQ(Exchange(m_card, "00 20 00 00 00"), "31 00 90 00");
    EXPECT_EQ(Sw(Send(Verify("1234", true, Challenge()))), 0x9000);
    EXPECT_EQ(Exchange(m_card, "00 20 00 00 00"), "33 00 90 00");
    for (int i = 0; i < 3; ++i) Send(Verify("9999", true, Challenge()));
    EXPECT_EQ(Sw(Send(Verify("1234", true, Challenge()))), 0x6983);
}

TEST_P(CardPins, PinStateSurvivesTheStateFile) {
    EXPECT_EQ(Sw(Send(Verify("SO", false, Challenge()))), 0x9000);
    EXPECT_EQ(Sw(Send(Verify("9999", true, Challenge()))), 0x63C2);
    TempFolder folder;
    const auto path = folder.Path() / "key.state";
    ASSERT_EQ(m_card.SaveTo(path), QXR_OK);
    EXPECT_EQ(Sw(Send(Verify("9999", true, Challenge()))), 0x63C1);
    QXR status = QXR_FAILED;
    auto reopened = CVirtualCard::Open(path, &status);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(Exchange(*reopened, "00 A4 00 00 02 4F 02").substr(0, 2), "6F");
    EXPECT_EQ(Exchange(*reopened, "00 20 00 00 00"), "31 00 90 00");
    EXPECT_EQ(Exchange(*reopened, "00 20 00 01 00"), "22 00 90 00");
}

TEST_P(CardPins, KeyRecordsAreAddedButNeverReplaced) {
    EXPECT_EQ(Exchange(m_card,
                       "80 D4 01 00 15 3A F0 54 FF 14 00 00 00 00 00 00 00 00 00 00 00 "
                       "00 00 00 00 00"),
              "69 85");
    EXPECT_EQ(Exchange(m_card, "80 D4 01 00 05 3A F0 54 FF 14"), "67 00");
    EXPECT_EQ(Exchange(m_card, "80 D4 02 00 06 3A F0 54 FF 14 00"), "6A 86");
    EXPECT_EQ(Exchange(m_card, "00 A4 00 00 02 00 00"), "90 00");
    EXPECT_EQ(Exchange(m_card, "00 B0 00 00 10"), "69 82") << "key files are not readable";
    std::string answer;
    for (int slot = 10; slot < 26 && answer != "6A 84"; ++slot)
        answer = Exchange(m_card, "80 D4 01 " + std::to_string(slot) + " 06 40 00 00 00 00 11");
    EXPECT_EQ(answer, "6A 84") << "a full key file";
}

TEST_P(CardPins, PrivateKeyFilesTakeOnlySecureWrites) {
    Run("00 A4 00 00 02 2F 11");
    EXPECT_EQ(Exchange(m_card, "00 B0 00 00 08"), "69 82");
    EXPECT_EQ(Exchange(m_card, "00 D6 00 00 02 64 20"), "69 82");
    const Bytes key = {'d', 0x20, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(Sw(Send(SecureWrite(0, key, Challenge()))), 0x6982) << "its update right (F2)";
    ASSERT_EQ(Sw(Send(Verify("1234", true, Challenge()))), 0x9000);
    Run("00 A4 00 00 02 2F 11");
    EXPECT_EQ(Sw(Send(SecureWrite(0, key, Challenge(), true))), 0x6988);
    EXPECT_EQ(Sw(Send(SecureWrite(0, key, Challenge()))), 0x9000);
    const CCardFile* file = m_card.State().mf->Child(0x4F02)->Child(0x2F11);
    EXPECT_EQ(Bytes(file->Content().begin(), file->Content().begin() + 9), key);
    Challenge();
    EXPECT_EQ(Exchange(m_card, "04 B0 00 00 08"), "69 82");
    EXPECT_EQ(Sw(Send(SecureWrite(0x3FC, key, Challenge()))), 0x6B00);
}

// Who holds the card's security state when a file is read, updated or deleted.
enum class Holder { Nobody, User, So };

struct AccessRule {
    const char* name;
    std::uint8_t access;  // the read and the update byte alike
    bool byNobody;
    bool byUser;
    bool bySo;
};

constexpr AccessRule kAccessRules[] = {
    {"free", 0xF0, true, true, true},
    {"user PIN", 0x44, false, true, false},
    {"SO PIN", 0x55, false, false, true},
    {"either PIN", 0x54, false, true, true},
    {"at least the user", 0xF4, false, true, true},
    {"never", 0x0F, false, false, false},
    {"never (EF)", 0xEF, false, false, false},
};

// A file of each rule, made afresh for each holder: reading, updating and deleting it goes
// through exactly when the holder's state lies within the access byte; 69 82 otherwise.
TEST_P(CardPins, FilesOpenAsTheirAccessBytesSay) {
    const std::string deleteEf =
        GetParam() == CardProfile::G1 ? "80 EE 00 01 02 " : "80 EE 00 02 02 ";
    std::uint8_t fileNumber = 0x20;
    for (Holder holder : {Holder::Nobody, Holder::User, Holder::So}) {
        for (const AccessRule& rule : kAccessRules) {
            SCOPED_TRACE(testing::Message()
                         << rule.name << ", holder " << static_cast<int>(holder));
            Run("00 A4 00 00 02 4F 02");  // resets the security state
            if (holder != Holder::Nobody) {
                const bool user = holder == Holder::User;
                ASSERT_EQ(Sw(Send(Verify(user ? "1234" : "SO", user, Challenge()))), 0x9000);
            }
            const bool allowed = holder == Holder::Nobody
                                     ? rule.byNobody
                                     : (holder == Holder::User ? rule.byUser : rule.bySo);
            const std::uint16_t expected = allowed ? 0x9000 : 0x6982;
            ++fileNumber;
            const std::string id = "01 " + SpacedHex(std::span(&fileNumber, 1));
            const std::string access = SpacedHex(std::span(&rule.access, 1));
            CreateEf("00 " + id + " 00 10 " + access + " " + access + " 01 00");
            Run("00 A4 00 00 02 " + id);
            EXPECT_EQ(Sw(Send("00 B0 00 00 04")), expected) << "read";
            EXPECT_EQ(Sw(Send("00 D6 00 00 02 12 34")), expected) << "update";
            EXPECT_EQ(Sw(Send(deleteEf + id)), expected) << "delete";
        }
    }
}

TEST_P(CardPins, DeviceAuthenticationGuardsTheKeyChange) {
    Run("00 A4 00 00 02 3F 00");
    const Bytes newKey(16, 0x42);
    auto change = [&](const Bytes& challenge) {
        if (!NewCos()) return Cat({{0x80, 0xD4, 0x3F, 0x00, 0x10}, newKey});
        const Bytes inner =
            Cat({{0x84, 0x12, 0x01, 0x02, 0x00, 0x00, 0x14}, Ecb(Cipher::Sm4, kKeyA, newKey)});
        return Cat(
            {{0x84, 0x12, 0x01, 0x02, 0x1B}, inner, Mac(Cipher::Sm4, kKeyA, challenge, inner)});
    };
    auto authenticate = [&](const Bytes& key) {
        Bytes block = Challenge();
        block.resize(16, 0x00);
        return Sw(Send(Cat({{0x80, 0x82, 0x00, 0x00, 0x10}, Ecb(Cipher::Sm4, key, block)})));
    };
    EXPECT_EQ(Sw(Send(change(Challenge()))), 0x6982);
    EXPECT_EQ(authenticate(newKey), 0x6984);
    EXPECT_EQ(authenticate(kDevAuthKey), 0x9000);
    EXPECT_EQ(Sw(Send(change(Challenge()))), 0x9000);
    EXPECT_EQ(authenticate(kDevAuthKey), 0x6984);
    EXPECT_EQ(authenticate(newKey), 0x9000);
}

TEST_P(CardPins, EachGenerationTakesOnlyItsOwnForms) {
    const Bytes challenge = Challenge();
    if (NewCos()) {
        EXPECT_EQ(Exchange(m_card, "04 20 00 00 0C 00 00 00 00 00 00 00 00 00 00 00 00"), "6D 00");
        EXPECT_EQ(Exchange(m_card, "84 5E 01 00 00"), "6D 00");
        EXPECT_EQ(
            Exchange(m_card, "80 D4 3F 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
            "6A 86");
    } else {
        EXPECT_EQ(Exchange(m_card, "80 18 00 01 00"), "6D 00");
        EXPECT_EQ(Exchange(m_card, "84 16 00 01 00"), "6D 00");
        EXPECT_EQ(Exchange(m_card, "84 12 01 02 00"), "6D 00");
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, CardPins,
                         testing::Values(CardProfile::G1, CardProfile::G2, CardProfile::G3),
                         [](const auto& info) { return std::string(ProfileName(info.param)); });

}  // namespace
