#include "virtualkey/card/BlockCiphers.h"
#include "virtualkey/card/CardKeyAccess.h"
#include "virtualkey/card/ESeal.h"
#include "virtualkey/card/KeyRecords.h"

namespace {

constexpr std::size_t kESealKeyLength = 16;
constexpr std::size_t kESealIvLength = 16;
constexpr std::uint8_t kESealSlots = 2;
// What an application made by the host gives its e-seal records.
constexpr std::uint8_t kESealRecordParameters[4] = {0x44, 0x44, 0x00, 0x60};

}  // namespace

CardAnswer WriteESealKey(CardContext& context, const CCommandApdu& command) {
    if (command.P2() >= kESealSlots) return CardAnswer::Status(kSwWrongP1P2);
    const auto key = command.Data();
    if (key.size() != kESealKeyLength) return CardAnswer::Status(kSwWrongLength);
    if (const auto sw = CheckKeyUse(context, FileKeyOrigin(context)); sw != kSwOk)
        return CardAnswer::Status(sw);
    const CCardFile* current = context.session.currentDf;
    std::uint16_t sw = kSwOk;
    if (auto record = FindKeyRecord(current, command.P1(), command.P2()))
        record->SetKey(key);
    else
        sw = AddKeyRecord(current, command.P1(), command.P2(), kESealRecordParameters, key);
    if (sw == kSwOk) context.bChanged = true;
    return CardAnswer::Status(sw);
}

CardAnswer StartESealOperation(CardContext& context, const CCommandApdu& command) {
    const auto data = command.Data();
    if (data.size() != 4 && data.size() != 4 + kESealIvLength)
        return CardAnswer::Status(kSwWrongLength);
    const std::uint8_t direction = data[1];
    const std::uint8_t slot = data[2];
    const std::uint8_t chained = data[3];
    if (data[0] != 0 || direction > 1 || slot >= kESealSlots || chained > 1 ||
        data.size() != (chained ? 4 + kESealIvLength : 4))
        return CardAnswer::Status(kSwIncorrectData);
    if (const auto sw = CheckKeyUse(context, FileKeyOrigin(context)); sw != kSwOk)
        return CardAnswer::Status(sw);
    auto& crypto = context.session.crypto;
    crypto.eseal.reset();
    crypto.currentOperation.reset();
    const auto record = FindKeyRecord(
        context.session.currentDf, direction ? kKeyTypeESealDecrypt : kKeyTypeESealEncrypt, slot);
    if (!record) return CardAnswer::Status(kSwRecordNotFound);
    auto cipher = CCardBlockCipher::Make(kCardAlgorithmSm4, record->Key());
    if (!cipher) return CardAnswer::Status(kSwIncorrectData);
    CipherOperation operation;
    operation.bEncrypt = direction == 0;
    operation.mode = chained ? CipherMode::CBC : CipherMode::ECB;
    operation.chain.assign(data.begin() + 4, data.end());
    crypto.eseal = ESealOperation{std::move(*cipher), std::move(operation), FileKeyOrigin(context)};
    crypto.currentOperation = kESealOperation;
    return CardAnswer::Status(kSwOk);
}
