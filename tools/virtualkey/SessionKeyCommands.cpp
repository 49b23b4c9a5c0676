// 80 A0: the three session-key slots. A key id is the slot number.
//   80 A0 80 00 02 keyid        frees the slot; 6A 88 when it holds no key
#include "virtualkey/CardBytes.h"
#include "virtualkey/CardCommands.h"

namespace {

CardAnswer DestroySessionKey(CardContext& context, const CCommandApdu& command) {
    const auto data = command.Data();
    if (data.size() != 2) return CardAnswer::Status(kSwWrongLength);
    const std::uint16_t keyId = ReadBigEndian16(data, 0);
    auto& crypto = context.session.crypto;
    if (keyId >= kSessionKeySlots || !crypto.sessionKeys[keyId])
        return CardAnswer::Status(kSwReferenceNotFound);
    crypto.sessionKeys[keyId].reset();
    if (crypto.currentSlot == keyId) crypto.currentSlot.reset();
    return CardAnswer::Status(kSwOk);
}

CardAnswer SessionKey(CardContext& context, const CCommandApdu& command) {
    if (command.P1P2() == 0x8000) return DestroySessionKey(context, command);
    return CardAnswer::Status(kSwWrongP1P2);
}

}  // namespace

void AddSessionKeyCommands(CCommandTable& table) { table.Add(0x80, 0xA0, SessionKey); }
