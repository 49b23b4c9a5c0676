// Block cipher operations with the session keys.
//   80 A2 80 00 Lc  keyid dir(00 encrypt, 01 decrypt) iv?(01 CBC, 00 ECB) [IV] 00
//                                     starts an operation on the slot; the IV is one block
//   80 A2 81 kk data                  the next data of slot kk's operation (not on a
//                                     first-generation COS: 6A 86)
//   80 A2 01 00 data                  the next data of the operation started last (a
//                                     slot's or the e-seal one)
//   80 A2 00 00                       starts the e-seal cipher (ESeal.h)
//   80 BC 20|21 00|01  keyid [IV16] data
//                                     OFB on the slot's key, 16 to 192 bytes in whole
//                                     16-byte pieces; P2 00 starts the register with the IV
//                                     (its first block), 01 goes on from where it stopped
// Data are whole blocks of the slot's cipher (67 00 otherwise), also in the extended form.
#include <algorithm>

#include "virtualkey/card/CardBytes.h"
#include "virtualkey/card/CardKeyAccess.h"
#include "virtualkey/card/ESeal.h"

namespace {

constexpr std::size_t kMaxOneShotLength = 192;
constexpr std::size_t kOneShotPiece = 16;
constexpr std::size_t kOneShotIvLength = 16;

SessionKeySlot* SlotOf(CardContext& context, std::uint16_t keyId) {
    auto& slots = context.session.crypto.sessionKeys;
    return keyId < slots.size() && slots[keyId] ? &*slots[keyId] : nullptr;
}

CardAnswer StartOperation(CardContext& context, const CCommandApdu& command) {
    const auto data = command.Data();
    if (data.size() < 5) return CardAnswer::Status(kSwWrongLength);
    const std::uint16_t keyId = ReadBigEndian16(data, 0);
    SessionKeySlot* slot = SlotOf(context, keyId);
    if (!slot) return CardAnswer::Status(kSwReferenceNotFound);
    const std::uint8_t direction = data[2];
    const std::uint8_t chained = data[3];
    if (direction > 1 || chained > 1 || data.back() != 0)
        return CardAnswer::Status(kSwIncorrectData);
    const auto iv = data.subspan(4, data.size() - 5);
    if (iv.size() != (chained ? slot->cipher.BlockSize() : 0))
        return CardAnswer::Status(kSwWrongLength);
    CipherOperation operation;
    operation.bEncrypt = direction == 0;
    operation.mode = chained ? CipherMode::CBC : CipherMode::ECB;
    operation.chain.assign(iv.begin(), iv.end());
    slot->operation = std::move(operation);
    context.session.crypto.currentOperation = keyId;
    return CardAnswer::Status(kSwOk);
}

CardAnswer RunOperation(const CCardBlockCipher& cipher, CipherOperation& operation,
                        std::span<const std::uint8_t> data) {
    if (data.empty() || data.size() % cipher.BlockSize() != 0)
        return CardAnswer::Status(kSwWrongLength);
    const auto output = operation.Run(cipher, data);
    if (!output) return CardAnswer::Status(kSwWrongLength);
    return CardAnswer::Data({output->begin(), output->end()});
}

CardAnswer RunSlot(CardContext& context, std::size_t keyId, std::span<const std::uint8_t> data) {
    SessionKeySlot* slot = SlotOf(context, static_cast<std::uint16_t>(keyId));
    if (!slot || !slot->operation) return CardAnswer::Status(kSwConditionsNotSatisfied);
    return RunOperation(slot->cipher, *slot->operation, data);
}

CardAnswer RunCurrent(CardContext& context, std::span<const std::uint8_t> data) {
    auto& crypto = context.session.crypto;
    if (crypto.currentOperation != kESealOperation)
        return crypto.currentOperation ? RunSlot(context, *crypto.currentOperation, data)
                                       : CardAnswer::Status(kSwConditionsNotSatisfied);
    if (const auto sw = CheckKeyUse(context, crypto.eseal->origin); sw != kSwOk)
        return CardAnswer::Status(sw);
    return RunOperation(crypto.eseal->cipher, crypto.eseal->operation, data);
}

CardAnswer BlockCipher(CardContext& context, const CCommandApdu& command) {
    switch (command.P1P2()) {
        case 0x8000:
            return StartOperation(context, command);
        case 0x0100:
            return RunCurrent(context, command.Data());
        case 0x0000:
            return StartESealOperation(context, command);
        default:
            if (command.P1() != 0x81 || context.FirstGeneration())
                return CardAnswer::Status(kSwWrongP1P2);
            return RunSlot(context, command.P2(), command.Data());
    }
}

CardAnswer OneShot(CardContext& context, const CCommandApdu& command) {
    if ((command.P1() != 0x20 && command.P1() != 0x21) || command.P2() > 1)
        return CardAnswer::Status(kSwWrongP1P2);
    const bool bStart = command.P2() == 0;
    const auto data = command.Data();
    const std::size_t head = 2 + (bStart ? kOneShotIvLength : 0);
    if (data.size() < head) return CardAnswer::Status(kSwWrongLength);
    const auto input = data.subspan(head);
    if (input.empty() || input.size() > kMaxOneShotLength || input.size() % kOneShotPiece != 0)
        return CardAnswer::Status(kSwWrongLength);
    SessionKeySlot* slot = SlotOf(context, ReadBigEndian16(data, 0));
    if (!slot) return CardAnswer::Status(kSwReferenceNotFound);
    const std::size_t block = slot->cipher.BlockSize();
    if (bStart) {
        slot->ofbRegister.assign(data.begin() + 2,
                                 data.begin() + 2 + static_cast<std::ptrdiff_t>(block));
    } else if (slot->ofbRegister.size() != block) {
        return CardAnswer::Status(kSwConditionsNotSatisfied);
    }
    CipherOperation stream{true, CipherMode::OFB, std::move(slot->ofbRegister)};
    const auto output = stream.Run(slot->cipher, input);
    slot->ofbRegister = std::move(stream.chain);
    if (!output) return CardAnswer::Status(kSwWrongLength);
    return CardAnswer::Data({output->begin(), output->end()});
}

}  // namespace

void AddSymmetricCommands(CCommandTable& table) {
    table.Add(0x80, 0xA2, BlockCipher);
    table.Add(0x80, 0xBC, OneShot);
}
