// 80 A0: the three session-key slots. A key id is the slot number.
//   80 A0 01 00 Lc alg E        imports a key into the first free slot and answers its key
//                               id (2 bytes); E = 3DES-ECB(device key C, `len key [80
//                               00..]`); 6A 84 when every slot holds a key
//   80 A0 80 00 02 keyid        frees the slot; 6A 88 when it holds no key
#include "virtualkey/card/BlockCiphers.h"
#include "virtualkey/card/CardBytes.h"
#include "virtualkey/card/CardCommands.h"
#include "virtualkey/card/KeyRecords.h"
#include "virtualkey/card/SecureMessaging.h"

namespace {

constexpr std::size_t kWrapBlock = 8;

CardAnswer ImportSessionKey(CardContext& context, const CCommandApdu& command) {
    const auto data = command.Data();
    if (data.size() < 1 + kWrapBlock || (data.size() - 1) % kWrapBlock != 0)
        return CardAnswer::Status(kSwWrongLength);
    const auto keyC = SecureMessagingKeyOf(context.session.currentDf);
    if (!keyC) return CardAnswer::Status(kSwRecordNotFound);
    const auto block = EcbDecrypt(CardCipher::TripleDes, keyC->Key(), data.subspan(1));
    const auto key = block ? DataOfPaddedBlock(*block) : std::nullopt;
    if (!key) return CardAnswer::Status(kSwIncorrectData);
    auto cipher = CCardBlockCipher::Make(data[0], *key);
    if (!cipher) return CardAnswer::Status(kSwIncorrectData);
    auto& slots = context.session.crypto.sessionKeys;
    for (std::size_t slot = 0; slot < slots.size(); ++slot) {
        if (slots[slot]) continue;
        slots[slot] = SessionKeySlot{std::move(*cipher), std::nullopt, {}};
        std::vector<std::uint8_t> keyId;
        AppendBigEndian(keyId, static_cast<std::uint32_t>(slot), 2);
        return CardAnswer::Data(std::move(keyId));
    }
    return CardAnswer::Status(kSwNoRoom);
}

CardAnswer DestroySessionKey(CardContext& context, const CCommandApdu& command) {
    const auto data = command.Data();
    if (data.size() != 2) return CardAnswer::Status(kSwWrongLength);
    const std::uint16_t keyId = ReadBigEndian16(data, 0);
    auto& crypto = context.session.crypto;
    if (keyId >= kSessionKeySlots || !crypto.sessionKeys[keyId])
        return CardAnswer::Status(kSwReferenceNotFound);
    crypto.sessionKeys[keyId].reset();
    if (crypto.currentOperation == keyId) crypto.currentOperation.reset();
    return CardAnswer::Status(kSwOk);
}

CardAnswer SessionKey(CardContext& context, const CCommandApdu& command) {
    switch (command.P1P2()) {
        case 0x0100:
            return ImportSessionKey(context, command);
        case 0x8000:
            return DestroySessionKey(context, command);
        default:
            return CardAnswer::Status(kSwWrongP1P2);
    }
}

}  // namespace

void AddSessionKeyCommands(CCommandTable& table) { table.Add(0x80, 0xA0, SessionKey); }
