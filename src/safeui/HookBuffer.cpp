/*
 * Records the real PIN characters in three fixed slots that the whole process shares.
 * RecordHookChar maps a virtual key and a Shift flag through the key table to a character, then
 * appends it to the selected slot up to the set maximum. RecordTypedChar goes from a character
 * back to its row and takes the same path. SelectHookBuffer and SetHookMaxLength come first:
 * maxLength starts at 0, so nothing is recorded until it is set. ClearHookBuffer wipes a slot with
 * SecureZeroMemory, and CopyHookBuffer hands out a zero-terminated copy.
 */
#include "safeui/HookBuffer.h"

#include <cstring>
#include <iterator>

#include "platform/SecureMemory.h"

namespace {

constexpr int kVirtualKeyA = 0x41;
constexpr int kVirtualKeyZ = 0x5A;
constexpr char kLowerCaseOffset = 'a' - 'A';

// Rows of one key are searched in order. For 0xBF the shifted '?' row comes first, and
// CharacterOfKey skips it when Shift is off to reach '/'. FindHookKey('/') gets the 0xBF row
// before the keypad's 0x6F one.
constexpr HookKey kHookKeys[] = {
    {0x30, '0', 0},
    {0x31, '1', 0},
    {0x32, '2', 0},
    {0x33, '3', 0},
    {0x34, '4', 0},
    {0x35, '5', 0},
    {0x36, '6', 0},
    {0x37, '7', 0},
    {0x38, '8', 0},
    {0x39, '9', 0},
    {0x41, 'A', 1},
    {0x42, 'B', 1},
    {0x43, 'C', 1},
    {0x44, 'D', 1},
    {0x45, 'E', 1},
    {0x46, 'F', 1},
    {0x47, 'G', 1},
    {0x48, 'H', 1},
    {0x49, 'I', 1},
    {0x4A, 'J', 1},
    {0x4B, 'K', 1},
    {0x4C, 'L', 1},
    {0x4D, 'M', 1},
    {0x4E, 'N', 1},
    {0x4F, 'O', 1},
    {0x50, 'P', 1},
    {0x51, 'Q', 1},
    {0x52, 'R', 1},
    {0x53, 'S', 1},
    {0x54, 'T', 1},
    {0x55, 'U', 1},
    {0x56, 'V', 1},
    {0x57, 'W', 1},
    {0x58, 'X', 1},
    {0x59, 'Y', 1},
    {0x5A, 'Z', 1},
    // The keypad's digits.
    {0x60, '0', 0},
    {0x61, '1', 0},
    {0x62, '2', 0},
    {0x63, '3', 0},
    {0x64, '4', 0},
    {0x65, '5', 0},
    {0x66, '6', 0},
    {0x67, '7', 0},
    {0x68, '8', 0},
    {0x69, '9', 0},
    {0x30, ')', 1},
    {0x31, '!', 1},
    {0x32, '@', 1},
    {0x33, '#', 1},
    {0x34, '$', 1},
    {0x35, '%', 1},
    {0x36, '^', 1},
    {0x37, '&', 1},
    {0x38, '*', 1},
    {0x39, '(', 1},
    {0xBA, ';', 0},
    {0xBA, ':', 1},
    {0xBB, '=', 0},
    {0xBB, '+', 1},
    {0xBC, ',', 0},
    {0xBC, '<', 1},
    {0xBD, '-', 0},
    {0xBD, '_', 1},
    {0xBE, '.', 0},
    {0xBE, '>', 1},
    {0xBF, '?', 1},
    {0xBF, '/', 0},
    {0xC0, '`', 0},
    {0xC0, '~', 1},
    {0xDB, '[', 0},
    {0xDD, ']', 0},
    {0xDB, '{', 1},
    {0xDD, '}', 1},
    {0xDC, '|', 1},
    {0xDC, '\\', 0},
    {0xDE, '\'', 0},
    {0xDE, '"', 1},
    // The keypad's operators; its separator key has no row.
    {0x6A, '*', 0},
    {0x6B, '+', 0},
    {0x6D, '-', 0},
    {0x6E, '.', 0},
    {0x6F, '/', 0},
};
// Adding or removing a row breaks the build until this count is changed with it.
static_assert(std::size(kHookKeys) == 83);

struct ShiftedChar {
    char plain;
    char shifted;
};

// Used for a non-letter key with Shift: the key's first row gives the plain character and this
// list gives its shifted one.
constexpr ShiftedChar kShiftedOemChars[] = {
    {'\'', '"'}, {',', '<'}, {'-', '_'}, {'.', '>'}, {'/', '?'},  {'0', ')'}, {'1', '!'},
    {'2', '@'},  {'3', '#'}, {'4', '$'}, {'5', '%'}, {'6', '^'},  {'7', '&'}, {'8', '*'},
    {'9', '('},  {';', ':'}, {'=', '+'}, {'[', '{'}, {'\\', '|'}, {']', '}'}, {'`', '~'},
};

struct HookSlot {
    int length;
    char characters[kHookSlotCapacity];
};

// Used by the dialogs' UI thread only: one PIN dialog at a time.
struct HookState {
    int selectedSlot = 0;
    int maxLength = 0;
    // Zero-initialised, so each slot starts empty with slot 0 selected.
    HookSlot slots[kHookSlotCount] = {};
};

HookState g_hook;

bool IsLetterKey(int virtualKey) {
    return virtualKey >= kVirtualKeyA && virtualKey <= kVirtualKeyZ;
}

bool IsSlot(int slot) { return slot >= 0 && slot < kHookSlotCount; }

// The character a key gives, 0 for a key without a row.
char CharacterOfKey(int virtualKey, int shifted) {
    for (const HookKey& key : kHookKeys) {
        if (key.virtualKey != virtualKey) continue;
        if (IsLetterKey(virtualKey))
            return shifted ? key.character : static_cast<char>(key.character + kLowerCaseOffset);
        if (shifted) return ShiftedOemChar(key.character);
        if (key.shifted == 0) return key.character;
    }
    return 0;
}

}  // namespace

char ShiftedOemChar(char character) {
    for (const ShiftedChar& pair : kShiftedOemChars)
        if (pair.plain == character) return pair.shifted;
    return character;
}

const HookKey* FindHookKey(char character) {
    // Lower-case letters are looked up by their upper-case rows, so 'q' finds the 0x51 'Q' row.
    const char wanted = character >= 'a' && character <= 'z'
                            ? static_cast<char>(character - kLowerCaseOffset)
                            : character;
    for (const HookKey& key : kHookKeys)
        if (key.character == wanted) return &key;
    return nullptr;
}

bool SelectHookBuffer(int slot) {
    if (!IsSlot(slot)) return false;
    g_hook.selectedSlot = slot;
    return true;
}

void SetHookMaxLength(int length) {
    // The limit is clamped into 0 to 16: -3 becomes 0, 20 becomes 16 and 6 stays 6.
    g_hook.maxLength = length < 0 ? 0 : length > kHookSlotCapacity ? kHookSlotCapacity : length;
}

void ClearHookBuffer(int slot) {
    // The length and the characters are zeroed together, leaving an empty slot.
    if (IsSlot(slot)) SecureZeroMemory(&g_hook.slots[slot], sizeof(HookSlot));
}

void ClearAllHookBuffers() {
    for (int slot = 0; slot < kHookSlotCount; ++slot) ClearHookBuffer(slot);
}

bool CopyHookBuffer(HookPinCopy* copy, int slot) {
    if (!IsSlot(slot)) return false;
    const HookSlot& source = g_hook.slots[slot];
    // A slot's length never passes 16, because RecordHookChar stops at maxLength, which is clamped
    // to the capacity. So the terminator at index length fits the 17-byte copy.
    std::memcpy(copy->Data(), source.characters, static_cast<std::size_t>(source.length));
    (*copy)[static_cast<std::size_t>(source.length)] = 0;
    return true;
}

bool RecordHookChar(int virtualKey, int shifted) {
    HookSlot& slot = g_hook.slots[g_hook.selectedSlot];
    // Backspace is checked before the cap, so a full slot can still shrink; the removed character
    // is overwritten with zero.
    if (virtualKey == VK_BACK) {
        if (slot.length == 0) return false;
        slot.characters[--slot.length] = 0;
        return true;
    }
    // A full slot is refused before the key is even looked up.
    if (slot.length >= g_hook.maxLength) return false;
    const char character = CharacterOfKey(virtualKey, shifted);
    // A key with no row stores nothing but still reports true.
    if (character != 0) slot.characters[slot.length++] = character;
    return true;
}

bool RecordTypedChar(char character, bool upperCaseLetter) {
    const HookKey* key = FindHookKey(character);
    if (!key) return false;
    const HookSlot& slot = g_hook.slots[g_hook.selectedSlot];
    const int lengthBefore = slot.length;
    // Letters take the caller's case, and other characters use their row's own shifted flag. For
    // example, '(' is recorded as 0x39 with Shift and comes back as '(' through
    // ShiftedOemChar('9').
    RecordHookChar(key->virtualKey, IsLetterKey(key->virtualKey) ? upperCaseLetter : key->shifted);
    // Lengths are compared because RecordHookChar also returns true when it stores nothing.
    return slot.length > lengthBefore;
}
