// The token's information, its serial number and its making, against the virtual key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <string>

#include "platform/ByteHelpers.h"
#include "token/CardTokenFixture.h"
#include "token/token/TokenFactory.h"

namespace {

const Bytes kShortSerial = {0x51, 0x58, 0x00, 0x01, 0x02, 0x03, 0xA4, 0xB5};
const Bytes kLongSerial = {0x51, 0x58, 0x00, 0x01, 0x02, 0x03, 0xA4, 0xB5,
                           0xC6, 0xD7, 0xE8, 0xF9, 0x0A, 0x1B, 0x2C, 0x3D};

std::string Field(const unsigned char* field, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(field), size);
}

std::string HexText(const Bytes& bytes) {
    std::string text(2 * bytes.size() + 1, '\0');
    BytesToHexString(bytes.data(), bytes.size(), text.data());
    text.pop_back();
    return text;
}

std::string UTCNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[17] = {};
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S00", &utc);
    return text;
}

struct TokenInfoCase {
    const char* name;
    bool formatted;
    Bytes serial;
};

class TokenInfo : public CardTokenFixture, public testing::WithParamInterface<TokenInfoCase> {};

// The expected values come from the virtual key's own state; the session counts are those
// other processes left in the key's device-info record.
TEST_P(TokenInfo, FieldByField) {
    const TokenInfoCase& param = GetParam();
    ASSERT_NO_FATAL_FAILURE(MakeKey(param.serial, param.formatted, "ABCDE"));
    CToken* token = OpenToken();
    ASSERT_NE(token, nullptr);
    const std::string serial = HexText(param.serial);
    // The serial's hex text is the key under which the session counts are stored in the
    // device-info cache, and GetTokenInfo is expected to report these stored counts.
    const auto* cacheKey = reinterpret_cast<const std::uint8_t*>(serial.data());
    const std::uint32_t sessions = 3, rwSessions = 2;
    ASSERT_EQ(
        GetDevInfoCache()->SetInfo(cacheKey, serial.size(), &sessions, QX_CACHE_INFO_SESSION_COUNT),
        QXR_OK);
    ASSERT_EQ(GetDevInfoCache()->SetInfo(cacheKey, serial.size(), &rwSessions,
                                         QX_CACHE_INFO_RW_SESSION_COUNT),
              QXR_OK);
    // On a formatted key, one wrong user PIN takes the tries below their full count. A
    // ulFreePrivateMemory equal to UserTriesLeft() then shows the tries as they are now, not a
    // fixed value.
    if (param.formatted) {
        EXPECT_EQ(PinVerifyStatus(token->GetIDevice()->VerifyPIN("WRONG-PIN", PIN_TYPE_USER)),
                  QXR_PIN_INCORRECT);
        ASSERT_EQ(UserTriesLeft(), kUserTries - 1);
    }

    CK_TOKEN_INFO info;
    // Every byte starts as 0xCC, so a field GetTokenInfo never writes fails its check instead of
    // passing as zero.
    std::memset(&info, 0xCC, sizeof info);
    // The times taken just before and after the call bracket the token's utcTime. Fixed-width
    // digit strings sort by plain string comparison, so the check at the end can use <= directly.
    const std::string before = UTCNow();
    ASSERT_EQ(token->GetTokenInfo(&info), QXR_OK);
    const std::string after = UTCNow();

    const CardIdentity& identity = m_card->State().identity;
    // Text fields are fixed-size and space-padded with no terminator: the 32-byte label holds
    // "ABCDE" plus 27 spaces, and the 16-byte model holds 8 characters plus 8 spaces.
    EXPECT_EQ(Field(info.label, sizeof info.label), "ABCDE" + std::string(27, ' '));
    EXPECT_EQ(Field(info.manufacturerID, sizeof info.manufacturerID),
              "Tavrimon" + std::string(24, ' '));
    EXPECT_EQ(Field(info.model, sizeof info.model), "QXK40652" + std::string(8, ' '));
    // An 8-byte serial becomes 16 hex characters, which fill the 16-byte serialNumber exactly. A
    // 16-byte serial would need 32 characters, so its raw bytes are expected there instead.
    if (param.serial.size() == 8) {
        EXPECT_EQ(Field(info.serialNumber, sizeof info.serialNumber), serial);
    } else {
        EXPECT_EQ(Bytes(info.serialNumber, info.serialNumber + sizeof info.serialNumber),
                  param.serial);
    }
    // The expected flags differ between a formatted and an unformatted key; the unformatted key
    // reports only 1.
    EXPECT_EQ(info.flags, param.formatted ? 0x40Du : 1u);
    EXPECT_EQ(info.ulMaxSessionCount, 0u);
    EXPECT_EQ(info.ulMaxRwSessionCount, 0u);
    // The session counts come from the device-info record written above, not from sessions this
    // token opened.
    EXPECT_EQ(info.ulSessionCount, sessions);
    EXPECT_EQ(info.ulRwSessionCount, rwSessions);
    EXPECT_EQ(info.ulMaxPinLen, 16u);
    EXPECT_EQ(info.ulMinPinLen, 6u);
    EXPECT_EQ(info.ulTotalPublicMemory, identity.totalRoom);
    EXPECT_EQ(info.ulTotalPrivateMemory, identity.totalRoom);
    EXPECT_EQ(info.ulFreePublicMemory, m_card->State().FreeRoom());
    // ulFreePrivateMemory carries the user PIN tries left on a formatted key and 0 on an
    // unformatted one.
    EXPECT_EQ(info.ulFreePrivateMemory, param.formatted ? UserTriesLeft() : 0u);
    // Versions are split into a high-byte major and a low-byte minor, e.g. 0x0203 gives major 2
    // and minor 3.
    EXPECT_EQ(info.hardwareVersion.major, identity.hardwareVersion >> 8);
    EXPECT_EQ(info.hardwareVersion.minor, identity.hardwareVersion & 0xFF);
    EXPECT_EQ(info.firmwareVersion.major, identity.cosVersion >> 8);
    EXPECT_EQ(info.firmwareVersion.minor, identity.cosVersion & 0xFF);
    const std::string time = Field(info.utcTime, sizeof info.utcTime);
    EXPECT_TRUE(std::all_of(time.begin(), time.end(), ::isdigit)) << time;
    EXPECT_TRUE(before <= time && time <= after) << before << " " << time << " " << after;
}

// The lambda turns each case's name into the test name.
INSTANTIATE_TEST_SUITE_P(Keys, TokenInfo,
                         testing::Values(TokenInfoCase{"Formatted16Digits", true, kShortSerial},
                                         TokenInfoCase{"Formatted32Digits", true, kLongSerial},
                                         TokenInfoCase{"Unformatted16Digits", false, kShortSerial}),
                         [](const auto& info) { return std::string(info.param.name); });

// The token keeps what cannot change while its key is present; what another process or
// handle changes on the key shows in the next information all the same.
class TokenInfoChanges : public CardTokenFixture {};

// A second device renames the key, creates a file that uses card room, and spends one user PIN
// try. It is released before the token is asked again, so the next information must reflect every
// one of these changes.
TEST_F(TokenInfoChanges, MadeThroughAnotherDeviceShowInTheNextInformation) {
    ASSERT_NO_FATAL_FAILURE(MakeKey(kShortSerial, true, "ABCDE"));
    CToken* token = OpenToken();
    ASSERT_NE(token, nullptr);
    CK_TOKEN_INFO first{};
    ASSERT_EQ(token->GetTokenInfo(&first), QXR_OK);

    CTransportDevice* other = OpenDevice();
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(other->SetLabel("RENAMED"), QXR_OK);
    ASSERT_EQ(other->SelectFile(kAppId), QXR_OK);
    ASSERT_EQ(other->CreateFile(1, 0x3A00, 0x800, 0, 0, false), QXR_OK);
    EXPECT_EQ(PinVerifyStatus(other->VerifyPIN("WRONG-PIN", PIN_TYPE_USER)), QXR_PIN_INCORRECT);
    other->Release();

    CK_TOKEN_INFO next{};
    ASSERT_EQ(token->GetTokenInfo(&next), QXR_OK);
    const CardIdentity& identity = m_card->State().identity;
    EXPECT_EQ(Field(next.label, sizeof next.label), "RENAMED" + std::string(25, ' '));
    EXPECT_EQ(next.ulFreePublicMemory, m_card->State().FreeRoom());
    // The created file must have shrunk the free room compared with the first reading.
    EXPECT_LT(next.ulFreePublicMemory, first.ulFreePublicMemory);
    EXPECT_EQ(next.ulFreePrivateMemory, UserTriesLeft());
    // The single wrong PIN on the other device lowers the tries, and so the free private memory,
    // by exactly one.
    EXPECT_EQ(next.ulFreePrivateMemory, first.ulFreePrivateMemory - 1);
    EXPECT_EQ(next.ulTotalPublicMemory, identity.totalRoom);
    EXPECT_EQ(next.hardwareVersion.major, identity.hardwareVersion >> 8);
    EXPECT_EQ(next.hardwareVersion.minor, identity.hardwareVersion & 0xFF);
    EXPECT_EQ(next.firmwareVersion.major, identity.cosVersion >> 8);
    EXPECT_EQ(next.firmwareVersion.minor, identity.cosVersion & 0xFF);
}

class TokenIdentity : public CardTokenFixture {};

// GetSN follows a size-query protocol. A null buffer only reports the length, 32 for a 16-byte
// serial. A length of 31 is refused with QXR_BUFFER_TOO_SMALL and the buffer is left untouched.
// With room for 40, exactly 32 characters are written with no terminator, so the last 8 'x'
// survive.
TEST_F(TokenIdentity, SerialNumberWithoutTerminatorAndItsLength) {
    ASSERT_NO_FATAL_FAILURE(MakeKey(kLongSerial));
    CToken* token = OpenToken();
    ASSERT_NE(token, nullptr);
    const std::string serial = HexText(kLongSerial);

    std::uint32_t length = 0;
    ASSERT_EQ(token->GetSN(nullptr, &length), QXR_OK);
    EXPECT_EQ(length, 32u);
    std::string buffer(40, 'x');
    length = 31;
    EXPECT_EQ(token->GetSN(buffer.data(), &length), QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(buffer, std::string(40, 'x'));
    length = static_cast<std::uint32_t>(buffer.size());
    ASSERT_EQ(token->GetSN(buffer.data(), &length), QXR_OK);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(buffer, serial + std::string(8, 'x'));

    std::uint16_t dfId = 0;
    EXPECT_EQ(token->GetAppID(&dfId), QXR_OK);
    EXPECT_EQ(dfId, kAppId);
    EXPECT_EQ(token->GetInterfaceFlags(), 0x07);
    EXPECT_EQ(token->IsInitialized(), 1u);

    // The value starts at 2, so a call that never wrote it fails both the 1 and the 0 checks.
    // GetPINInfo reports 1 while the user PIN is still the one the key was made with, and 0 once
    // it has been changed.
    std::uint32_t defaultPin = 2;
    ASSERT_EQ(token->GetPINInfo(1, &defaultPin), QXR_OK);
    EXPECT_EQ(defaultPin, 1u) << "the user PIN was never changed";
    ASSERT_EQ(token->GetIDevice()->ChangePIN(kUserPin, "USER-NEW", PIN_TYPE_USER), QXR_OK);
    ASSERT_EQ(token->GetPINInfo(1, &defaultPin), QXR_OK);
    EXPECT_EQ(defaultPin, 0u);
}

// The token manager makes tokens through IToken::CreateIToken, which asks the device for
// the serial number when it has none and takes over the device only when it made a token.
TEST_F(TokenIdentity, CreatedThroughTheFactory) {
    ASSERT_NO_FATAL_FAILURE(MakeKey(kShortSerial));
    CTransportDevice* device = OpenDevice();
    ASSERT_NE(device, nullptr);
    const TokenApplication application = OpenApplication(device);

    // The non-null sentinel shows that a refused CreateIToken still writes null to its output.
    IToken* token = reinterpret_cast<IToken*>(1);
    EXPECT_EQ(IToken::CreateIToken(nullptr, &token, nullptr, 0, 7, 1, kAppId, 1),
              QXR_INVALID_HANDLE);
    EXPECT_EQ(token, nullptr);
    // A serial one character longer than kMaxTokenSerialLength is refused with QXR_INVALID_PARAM.
    const std::string tooLong(kMaxTokenSerialLength + 1, 'A');
    EXPECT_EQ(
        IToken::CreateIToken(device, &token, tooLong.c_str(), tooLong.size(), 7, 1, kAppId, 1),
        QXR_INVALID_PARAM);

    // A null serial of length 0 makes the factory read the serial from the device, and GetSN then
    // returns it as hex text.
    ASSERT_EQ(
        IToken::CreateIToken(device, &token, nullptr, 0, application.interfaceFlags,
                             application.keepCurrent, application.dfId, application.initialised),
        QXR_OK);
    // Stored in m_tokens so the fixture releases it at the end.
    m_tokens.push_back(token);
    char serial[kSerialTextSize] = {};
    std::uint32_t length = sizeof serial;
    ASSERT_EQ(token->GetSN(serial, &length), QXR_OK);
    EXPECT_EQ(std::string(serial, length), HexText(kShortSerial));
    EXPECT_EQ(token->GetIDevice(), device);
    // The count goes from 1 to 2 and back, so the factory hands out the token with a single
    // reference.
    EXPECT_EQ(token->AddRef(), 2);
    EXPECT_EQ(token->Release(), 1);
    EXPECT_EQ(token->IsRemoved(), 0u);
    // Once the token is marked removed, information, application switching and initialisation all
    // return QXR_DEVICE_REMOVED.
    token->SetRemoved();
    EXPECT_EQ(token->IsRemoved(), 1u);
    CK_TOKEN_INFO info;
    EXPECT_EQ(token->GetTokenInfo(&info), QXR_DEVICE_REMOVED);
    EXPECT_EQ(token->SwitchToCurrentApp(1, 0, 0), QXR_DEVICE_REMOVED);
    EXPECT_EQ(token->InitToken(kSoPin, 8, "LABEL", [] {}), QXR_DEVICE_REMOVED);
}

}  // namespace
