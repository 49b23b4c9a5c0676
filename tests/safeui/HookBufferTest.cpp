/*
 * Tests the hook buffers that turn key presses into characters. RecordHookChar takes a virtual key
 * and a shifted flag, RecordTypedChar takes the character itself, and both append to the slot last
 * chosen with SelectHookBuffer. CopyHookBuffer reads a slot back out. Each slot holds
 * kHookSlotCapacity characters, SetHookMaxLength can lower that limit, and a backspace key takes
 * the last character back. The slots and the selection are reached through free functions and
 * persist between calls, so the fixture resets them around every test. ShiftedOemChar and
 * FindHookKey are checked separately by plain tests.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

#include "safeui/HookBuffer.h"

namespace {

// Resets the shared buffers: every slot empty, slot 0 selected and the maximum at the full slot
// capacity, so no test sees characters or limits left behind by another.
class HookBufferTest : public testing::Test {
protected:
    void SetUp() override {
        ClearAllHookBuffers();
        SelectHookBuffer(0);
        SetHookMaxLength(kHookSlotCapacity);
    }
    void TearDown() override { ClearAllHookBuffers(); }

    // Reads a slot as the text up to its first NUL byte; the EXPECT_TRUE fails the calling test
    // when the slot number is refused.
    static std::string Slot(int slot) {
        HookPinCopy copy;
        EXPECT_TRUE(CopyHookBuffer(&copy, slot));
        return reinterpret_cast<const char*>(copy.Data());
    }
};

// One key press, with the slot text it must leave; an empty text means the key records nothing.
struct KeyCase {
    int virtualKey;
    int shifted;
    const char* recorded;
};

// Lets gtest name a failing case by its key in hex and its shifted flag rather than by raw bytes.
void PrintTo(const KeyCase& key, std::ostream* out) {
    *out << std::hex << "0x" << key.virtualKey << (key.shifted ? " shifted" : "");
}

class RecordHookCharTest : public HookBufferTest, public testing::WithParamInterface<KeyCase> {};

// RecordHookChar must return true for every listed key, even those expected to record nothing,
// such as 0x6C and 0x20.
TEST_P(RecordHookCharTest, RecordsTheKeysCharacter) {
    EXPECT_TRUE(RecordHookChar(GetParam().virtualKey, GetParam().shifted));
    EXPECT_EQ(Slot(0), GetParam().recorded);
}

// Letters take their case from the shifted flag (the hook's Shift XOR Caps Lock); digits and
// symbols their shifted character; the keypad separator has no character.
INSTANTIATE_TEST_SUITE_P(
    Keys, RecordHookCharTest,
    testing::Values(KeyCase{0x41, 0, "a"}, KeyCase{0x41, 1, "A"}, KeyCase{0x5A, 1, "Z"},
                    KeyCase{0x31, 0, "1"}, KeyCase{0x31, 1, "!"}, KeyCase{0x30, 1, ")"},
                    KeyCase{0x61, 0, "1"}, KeyCase{0x6F, 0, "/"}, KeyCase{0xBF, 0, "/"},
                    KeyCase{0xBF, 1, "?"}, KeyCase{0xBA, 1, ":"}, KeyCase{0xDC, 0, "\\"},
                    KeyCase{0xDC, 1, "|"}, KeyCase{0xDE, 1, "\""}, KeyCase{0xC0, 1, "~"},
                    KeyCase{0x6C, 0, ""}, KeyCase{0x6C, 1, ""}, KeyCase{0x20, 0, ""}));

// The 94 characters from '!' to '~' fill the 16-character slot five times, so the slot is checked
// and emptied each time it is full, and the last check sees the remaining 14.
TEST_F(HookBufferTest, EveryPrintableCharacterTypedIsRecordedAsItself) {
    std::string typed;
    for (char character = '!'; character <= '~'; ++character) {
        if (typed.size() == kHookSlotCapacity) {
            EXPECT_EQ(Slot(0), typed);
            ClearHookBuffer(0);
            typed.clear();
        }
        // The shifted flag is true only for capital letters, so a symbol such as '!' must be
        // recorded from the character alone.
        EXPECT_TRUE(RecordTypedChar(character, std::isupper(character) != 0)) << character;
        typed += character;
    }
    EXPECT_EQ(Slot(0), typed);
    // Space, tab and a non-ASCII byte are refused and leave the slot unchanged.
    EXPECT_FALSE(RecordTypedChar(' ', false));
    EXPECT_FALSE(RecordTypedChar('\t', false));
    EXPECT_FALSE(RecordTypedChar('\xE9', false));
    EXPECT_EQ(Slot(0), typed);
}

// Sixteen digits fill the slot; both record functions then refuse more, and backspace succeeds
// only while there is a character to remove.
TEST_F(HookBufferTest, ASlotHoldsSixteenAndBackspaceTakesOneBack) {
    for (int i = 0; i < kHookSlotCapacity; ++i) EXPECT_TRUE(RecordHookChar(0x30 + i % 10, 0));
    EXPECT_FALSE(RecordHookChar(0x41, 1)) << "the 17th";
    EXPECT_FALSE(RecordTypedChar('x', false));
    EXPECT_EQ(Slot(0), "0123456789012345");

    EXPECT_TRUE(RecordHookChar(VK_BACK, 0));
    EXPECT_EQ(Slot(0), "012345678901234");
    ClearHookBuffer(0);
    EXPECT_FALSE(RecordHookChar(VK_BACK, 0)) << "an empty slot";
    EXPECT_EQ(Slot(0), "");
}

// A maximum of 6 stops recording at six characters, while a maximum of 1000 is held to the 16 a
// slot can take.
TEST_F(HookBufferTest, TheMaximumIsSetAndNeverPassesTheSlot) {
    SetHookMaxLength(6);
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(RecordHookChar(0x41, 0));
    EXPECT_FALSE(RecordHookChar(0x41, 0));

    SetHookMaxLength(1000);
    ClearHookBuffer(0);
    for (int i = 0; i < kHookSlotCapacity; ++i) EXPECT_TRUE(RecordHookChar(0x42, 0));
    EXPECT_FALSE(RecordHookChar(0x42, 0));
    EXPECT_EQ(Slot(0), std::string(kHookSlotCapacity, 'b'));
}

// Each slot receives one capital letter while it is selected. Out-of-range numbers are refused by
// select and copy, are ignored by clear, and do not change the selection.
TEST_F(HookBufferTest, SlotsAreSeparateAndOnlyThreeExist) {
    for (int slot = 0; slot < kHookSlotCount; ++slot) {
        ASSERT_TRUE(SelectHookBuffer(slot));
        // 0x41 plus the slot number, shifted, gives 'A', 'B' and 'C' in slots 0 to 2.
        RecordHookChar(0x41 + slot, 1);
    }
    EXPECT_EQ(Slot(0), "A");
    EXPECT_EQ(Slot(1), "B");
    EXPECT_EQ(Slot(2), "C");

    for (int slot : {-1, 3, 1000}) {
        EXPECT_FALSE(SelectHookBuffer(slot)) << slot;
        HookPinCopy copy;
        EXPECT_FALSE(CopyHookBuffer(&copy, slot)) << slot;
        ClearHookBuffer(slot);
    }
    RecordHookChar(0x44, 1);
    EXPECT_EQ(Slot(2), "CD") << "slot 2 stays selected";

    ClearHookBuffer(1);
    EXPECT_EQ(Slot(1), "");
    ClearAllHookBuffers();
    // Concatenating the two slots compares both at once: the result is empty only if each of them
    // is.
    EXPECT_EQ(Slot(0) + Slot(2), "");
}

// The two strings are aligned by index, so each plain character's shifted form sits at the same
// position; the 21 pairs follow the United States layout.
TEST(ShiftedOemCharTest, UnitedStatesLayout) {
    const std::string plain = "',-./0123456789;=[\\]`";
    const std::string shifted = "\"<_>?)!@#$%^&*(:+{|}~";
    for (std::size_t i = 0; i < plain.size(); ++i)
        EXPECT_EQ(ShiftedOemChar(plain[i]), shifted[i]) << plain[i];
    for (char unchanged : {'a', 'A', '!', '*', ' '})
        EXPECT_EQ(ShiftedOemChar(unchanged), unchanged);
}

// Where several keys produce a character, the first matching row wins: '1' comes from the main row
// rather than the keypad, and '*' comes from shifted 0x38.
TEST(FindHookKeyTest, TheFirstRowCarryingTheCharacter) {
    ASSERT_NE(FindHookKey('a'), nullptr);
    EXPECT_EQ(FindHookKey('a')->virtualKey, 0x41);
    EXPECT_EQ(FindHookKey('Z')->virtualKey, 0x5A);
    EXPECT_EQ(FindHookKey('1')->virtualKey, 0x31) << "the main row, not the keypad";
    EXPECT_EQ(FindHookKey('*')->virtualKey, 0x38);
    EXPECT_EQ(FindHookKey('*')->shifted, 1);
    EXPECT_EQ(FindHookKey('/')->virtualKey, 0xBF);
    EXPECT_EQ(FindHookKey(' '), nullptr);
    EXPECT_EQ(FindHookKey('\0'), nullptr);
}

}  // namespace
