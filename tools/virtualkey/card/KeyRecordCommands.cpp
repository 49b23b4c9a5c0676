// Key records and device authentication: WRITE KEY (80 D4: a new record of the current DF,
// the legacy plain change of the device-authentication key, or an e-seal key), the newest COS's
// enciphered change of that key (84 12) and DEVICE AUTHENTICATION (80 82).
#include "virtualkey/card/CardCommands.h"
#include "virtualkey/card/ESeal.h"
#include "virtualkey/card/KeyRecords.h"
#include "virtualkey/card/SecureMessaging.h"

namespace {

constexpr std::uint8_t kWriteRecord = 0x01;
constexpr std::uint8_t kWriteDevAuthKey = 0x3F;
constexpr std::size_t kRecordHeaderLength = 5;  // key type and four parameter bytes
constexpr std::size_t kDevAuthKeyCipherLength = 16;
constexpr std::size_t kDevAuthCryptogramLength = 16;
// The configuration byte names the device-authentication cipher; this card has SM4.
constexpr std::uint8_t kDevAuthWithSm4 = 0x06;

bool NewCos(const CardContext& context) { return IsNewCos(context.state.identity.cosVersion); }

std::optional<CKeyRecord> DevAuthKey(const CardContext& context) {
    return FindKeyRecord(context.state.mf.get(), kKeyTypeDevAuth, 0x00);
}

// Data: key type, four parameter bytes, the key. Records are added, never replaced.
CardAnswer WriteRecord(CardContext& context, const CCommandApdu& command) {
    const auto data = command.Data();
    if (data.size() <= kRecordHeaderLength || data.size() > kRecordHeaderLength + kMaxCardKeyLength)
        return CardAnswer::Status(kSwWrongLength);
    const auto sw = AddKeyRecord(context.session.currentDf, data[0], command.P2(),
                                 data.subspan<1, 4>(), data.subspan(kRecordHeaderLength));
    if (sw == kSwOk) context.bChanged = true;
    return CardAnswer::Status(sw);
}

// Legacy COS: the new device-authentication key in plain, after device authentication.
CardAnswer WriteDevAuthKey(CardContext& context, const CCommandApdu& command) {
    if (NewCos(context) || command.P2() != 0) return CardAnswer::Status(kSwWrongP1P2);
    const auto key = command.Data();
    if (key.empty() || key.size() > kMaxCardKeyLength) return CardAnswer::Status(kSwWrongLength);
    if (!context.session.security.deviceAuthenticated)
        return CardAnswer::Status(kSwSecurityNotSatisfied);
    auto record = DevAuthKey(context);
    if (!record) return CardAnswer::Status(kSwRecordNotFound);
    record->SetKey(key);
    context.bChanged = true;
    return CardAnswer::Status(kSwOk);
}

CardAnswer WriteKey(CardContext& context, const CCommandApdu& command) {
    switch (command.P1()) {
        case kWriteRecord:
            return WriteRecord(context, command);
        case kWriteDevAuthKey:
            return WriteDevAuthKey(context, command);
        case kKeyTypeESealEncrypt:
        case kKeyTypeESealDecrypt:
            return WriteESealKey(context, command);
        default:
            return CardAnswer::Status(kSwWrongP1P2);
    }
}

// Body: the new key enciphered with SM4 under device key A, and a MAC under the same key.
// Key A is the current application's record (39, 00), or (F9, 00) in the MF.
CardAnswer ChangeDevAuthKey(CardContext& context, const CCommandApdu& command) {
    if (!NewCos(context)) return CardAnswer::Status(kSwInsNotSupported);
    if (command.P1P2() != 0x0102) return CardAnswer::Status(kSwWrongP1P2);
    const auto body = command.WrappedBody();
    if (!body) return CardAnswer::Status(kSwIncorrectData);
    if (body->size() != kDevAuthKeyCipherLength + kCardMacLength)
        return CardAnswer::Status(kSwWrongLength);
    if (!context.session.security.deviceAuthenticated)
        return CardAnswer::Status(kSwSecurityNotSatisfied);
    const auto keyA = DeviceKeyAOf(context.session.currentDf);
    auto record = DevAuthKey(context);
    if (!keyA || !record) return CardAnswer::Status(kSwRecordNotFound);
    const auto challenge = context.session.TakeChallenge();
    if (!challenge) return CardAnswer::Status(kSwConditionsNotSatisfied);
    if (!WrappedMacMatches(command, CardCipher::Sm4, keyA->Key(), *challenge))
        return CardAnswer::Status(kSwBadSecureMessaging);
    const auto key = EcbDecrypt(CardCipher::Sm4, keyA->Key(), body->first(kDevAuthKeyCipherLength));
    if (!key) return CardAnswer::Status(kSwIncorrectData);
    record->SetKey(*key);
    context.bChanged = true;
    return CardAnswer::Status(kSwOk);
}

// Data: the challenge and eight zero bytes, enciphered with SM4 under the MF's
// device-authentication key.
CardAnswer DeviceAuthentication(CardContext& context, const CCommandApdu& command) {
    if (command.P1P2() != 0) return CardAnswer::Status(kSwWrongP1P2);
    if (!command.HasData()) return CardAnswer::Status(kSwWrongLength);
    const auto record = DevAuthKey(context);
    if (!record) return CardAnswer::Status(kSwRecordNotFound);
    const auto challenge = context.session.TakeChallenge();
    if (!challenge || context.state.identity.configByte != kDevAuthWithSm4)
        return CardAnswer::Status(kSwConditionsNotSatisfied);
    const auto expected = EcbEncrypt(CardCipher::Sm4, record->Key(), ChallengeBlock(*challenge));
    const auto data = command.Data();
    if (!expected || data.size() != kDevAuthCryptogramLength || !SameSecret(*expected, data))
        return CardAnswer::Status(kSwBadAuthenticationData);
    context.session.security.deviceAuthenticated = true;
    context.session.security.AuthenticateDevice();
    return CardAnswer::Status(kSwOk);
}

}  // namespace

void AddKeyRecordCommands(CCommandTable& table) {
    table.Add(0x80, 0xD4, WriteKey);
    table.Add(0x84, 0x12, ChangeDevAuthKey);
    table.Add(0x80, 0x82, DeviceAuthentication);
}
