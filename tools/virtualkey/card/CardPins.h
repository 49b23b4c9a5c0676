// The PINs of an application, held in its key records: the user's PIN key is record
// (3A, 00), the SO's (3A, 01); parameter byte 3 of each holds the maximum tries in its high
// nibble and the tries left in its low one. The SO's key also unblocks the user PIN, as
// record (38, 00).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "virtualkey/card/CardAnswer.h"
#include "virtualkey/card/CardCommands.h"
#include "virtualkey/card/KeyRecords.h"

enum class PinOwner { User, So };

std::uint8_t SlotOf(PinOwner owner);
std::optional<CKeyRecord> PinRecordOf(const CCardFile* directory, PinOwner owner);

inline std::uint8_t MaxTriesOf(const CKeyRecord& pin) { return pin.Parameter(3) >> 4; }
inline std::uint8_t TriesLeftOf(const CKeyRecord& pin) { return pin.Parameter(3) & 0x0F; }

// A wrong PIN costs a try: 63 Cx with the tries left, 63 C0 when that was the last.
CardAnswer CountWrongPin(CardContext& context, CKeyRecord& pin);
// A right PIN gets all its tries back and is verified until the security state is reset.
void AcceptPin(CardContext& context, CKeyRecord& pin, PinOwner owner);
// A new PIN key: the owner's records and, for the SO, the unblock key. The PIN counts as
// changed and has all its tries.
void ReplacePinKey(CardContext& context, const CCardFile* directory, PinOwner owner,
                   std::span<const std::uint8_t> key);

// An application whose SO PIN has no tries left can no longer be unblocked.
bool IsApplicationLocked(const CCardFile& directory);
