// The PIN characters that the user really typed, kept apart from the edits, which only
// ever show masks. One set of three slots per process: 0 the PIN or the old PIN, 1 the new
// PIN, 2 its confirmation. Keys are named by their Windows virtual-key codes, as the
// table of PIN keys is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/SecretBytes.h"

inline constexpr int VK_BACK = 0x08;

inline constexpr int kHookSlotCount = 3;
inline constexpr int kHookSlotCapacity = 16;
// A slot's characters and a terminating zero.
using HookPinCopy = CSecretBytes<kHookSlotCapacity + 1>;

// One row of the table of PIN keys: the key, its character and whether Shift gives it.
struct HookKey {
    int virtualKey;
    char character;
    int shifted;
};

// The shifted character of a key on a United States layout; others map to themselves.
char ShiftedOemChar(char character);

// The first row that carries the character, a letter in either case by its upper-case
// row; null for a character that is not a PIN character.
const HookKey* FindHookKey(char character);

// Slot 0 to 2 receives the characters from now on; false for another value.
bool SelectHookBuffer(int slot);
// The most characters a slot takes, at most its capacity.
void SetHookMaxLength(int length);
// Wipes slot 0, 1 or 2; another value does nothing.
void ClearHookBuffer(int slot);
void ClearAllHookBuffers();
// The slot's characters and a terminating zero; false for a slot outside 0 to 2.
bool CopyHookBuffer(HookPinCopy* copy, int slot);

// Appends the character of the key (Shift applied when shifted is nonzero) to the selected
// slot, or removes the last one for Backspace. False when nothing could be removed or the
// slot is full; true otherwise, also for a key without a row, which stores nothing.
bool RecordHookChar(int virtualKey, int shifted);

// Records a typed character by its row: a letter in the case given, another character as
// its row has it. True only when the character was appended.
bool RecordTypedChar(char character, bool upperCaseLetter);
