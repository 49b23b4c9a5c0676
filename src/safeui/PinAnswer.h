// What a key's answer to a PIN operation means to a PIN dialog.
#pragma once

#include <cstdint>

#include "device/Device.h"

class CMessageLine;

enum class PinOutcome { Success, Locked, WrongPin, Failed };

struct PinAnswer {
    PinOutcome outcome;
    int triesLeft;  // for WrongPin
};

// A card status word (0xC000xxxx) counts by its status word; 63C0, 6983 and QXR_PIN_LOCKED
// mean locked, another 63xx a wrong PIN with the tries left in its low four bits.
PinAnswer InterpretPinStatus(QXR status);

// Shows on message what a PIN dialog tells of the answer and gives the dialog's result: OK,
// lockedResult, the tries left of a wrong PIN or failed. A locked PIN's message is the
// dialog's own to show.
int ShowPinAnswer(const PinAnswer& answer, int lockedResult, CMessageLine& message);

// The most tries of the PIN, as the "locked" messages tell it; 15 when the key does not say.
int GetMaxPinRetries(IDevice* device, std::uint32_t pinType);

// Reads the tries left of pinType as a PIN dialog opens and tells them on message when the
// key does not answer (Failed) or 2 or fewer are left (WrongPin); Locked when none are left.
PinOutcome ShowTriesAtOpen(IDevice* device, std::uint32_t pinType, CMessageLine& message);
