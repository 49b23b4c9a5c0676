/*
 * Keeps each PIN's try counter in parameter byte 3 of its key record, looked up by key type and
 * the owner's slot. A wrong PIN lowers the counter. A right PIN refills it and marks the owner
 * verified in the session's security state. A key replacement also rewrites the owner's change
 * record and, for the SO, the user's unblock record. Every change that must outlive the session
 * sets context.bChanged.
 */
#include "virtualkey/card/CardPins.h"

#include "virtualkey/card/FileAccess.h"

namespace {

// The low nibble is ORed in with the tries left, so 2 tries left gives 0x63C2.
constexpr std::uint16_t kSwWrongPin = 0x63C0;

void SetTriesLeft(CKeyRecord& pin, std::uint8_t left) {
    // Rebuilds the whole byte and keeps the maximum in the high nibble: with a maximum of 3 and 1
    // try left it writes 0x31.
    pin.SetParameter(3, static_cast<std::uint8_t>(MaxTriesOf(pin) << 4 | left));
}

}  // namespace

std::uint8_t SlotOf(PinOwner owner) { return owner == PinOwner::User ? kSlotUser : kSlotSo; }

std::optional<CKeyRecord> PinRecordOf(const CCardFile* directory, PinOwner owner) {
    return FindKeyRecord(directory, kKeyTypePin, SlotOf(owner));
}

CardAnswer CountWrongPin(CardContext& context, CKeyRecord& pin) {
    // Stops at zero rather than wrapping, so a blocked PIN stays at 0 and answers 63 C0; with 3
    // tries left it stores 2 and answers 63 C2.
    const std::uint8_t left = TriesLeftOf(pin) ? TriesLeftOf(pin) - 1 : 0;
    SetTriesLeft(pin, left);
    context.bChanged = true;
    return CardAnswer::Status(static_cast<std::uint16_t>(kSwWrongPin | left));
}

void AcceptPin(CardContext& context, CKeyRecord& pin, PinOwner owner) {
    // Writes only when tries were lost, so a right PIN on a full counter does not mark the card as
    // changed.
    if (TriesLeftOf(pin) != MaxTriesOf(pin)) {
        SetTriesLeft(pin, MaxTriesOf(pin));
        context.bChanged = true;
    }
    auto& security = context.session.security;
    (owner == PinOwner::User ? security.userVerified : security.soVerified) = true;
    // The state is replaced, not raised: verifying the user PIN after the SO one drops it from 5
    // to 4.
    security.state = owner == PinOwner::User ? kSecurityStateUser : kSecurityStateSo;
}

void ReplacePinKey(CardContext& context, const CCardFile* directory, PinOwner owner,
                   std::span<const std::uint8_t> key) {
    // A missing record is skipped, yet bChanged is still set at the end.
    if (auto pin = PinRecordOf(directory, owner)) {
        pin->SetKey(key);
        pin->SetChanged();
        SetTriesLeft(*pin, MaxTriesOf(*pin));
    }
    if (auto change = FindKeyRecord(directory, kKeyTypePinChange, SlotOf(owner)))
        change->SetKey(key);
    if (owner == PinOwner::So) {
        if (auto unblock = FindKeyRecord(directory, kKeyTypeUnblock, kSlotUser))
            unblock->SetKey(key);
    }
    context.bChanged = true;
}

bool IsApplicationLocked(const CCardFile& directory) {
    const auto so = PinRecordOf(&directory, PinOwner::So);
    // A directory without an SO PIN record does not count as locked.
    return so && TriesLeftOf(*so) == 0;
}
