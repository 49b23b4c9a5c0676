/*
 * Tests the randomised on-screen keyboard. BuildSoftKeys takes a random source that fills a byte
 * buffer and returns keys in five rows, each opened by a row-end marker, with the digits shuffled
 * and the letters rotated. DrawBelow turns a source into an even draw below a bound, and
 * LayOutSoftKeys maps keys onto a rectangle. The fake sources here make each draw predictable, so
 * exact rows and rects can be checked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "safeui/SoftKeys.h"

namespace {

// Draws 0, 1, 2, ... as 32-bit values.
std::uint32_t g_nNextDraw = 0;
QXR CountingRandom(std::uint8_t* buffer, std::size_t length) {
    // Fills whole 32-bit words only; a tail shorter than four bytes is left as it was.
    for (std::size_t at = 0; at + sizeof(std::uint32_t) <= length; at += sizeof(std::uint32_t)) {
        const std::uint32_t value = g_nNextDraw++;
        std::memcpy(buffer + at, &value, sizeof(value));
    }
    return QXR_OK;
}

// Gives the values of a list in turn.
std::vector<std::uint32_t> g_draws;
QXR ListedRandom(std::uint8_t* buffer, std::size_t length) {
    // Takes exactly one 32-bit value per call; an empty list or any other length fails.
    if (g_draws.empty() || length != sizeof(std::uint32_t)) return QXR_FAILED;
    std::memcpy(buffer, &g_draws.front(), length);
    g_draws.erase(g_draws.begin());
    return QXR_OK;
}

QXR FailingRandom(std::uint8_t*, std::size_t) { return QXR_FAILED; }

std::vector<std::vector<SoftKey>> Rows(const std::vector<SoftKey>& keys) {
    std::vector<std::vector<SoftKey>> rows;
    for (const SoftKey& key : keys) {
        // A row-end key opens a new row, so the list must start with one, as the first test
        // checks.
        if (IsRowEnd(key))
            rows.emplace_back();
        else
            rows.back().push_back(key);
    }
    return rows;
}

std::string Characters(const std::vector<SoftKey>& row) {
    std::string characters;
    // Keys without a character, such as backspace and caps lock, appear as '#'.
    for (const SoftKey& key : row) characters += key.normal ? key.normal : '#';
    return characters;
}

std::string Digits(const std::vector<SoftKey>& keys) {
    std::string digits;
    for (const SoftKey& key : keys)
        if (key.normal >= '0' && key.normal <= '9') digits += key.normal;
    return digits;
}

std::string Letters(const std::vector<SoftKey>& keys) {
    std::string letters;
    for (const SoftKey& key : keys)
        if (key.normal >= 'a' && key.normal <= 'z') letters += key.normal;
    return letters;
}

TEST(SoftKeysTest, FiveRowsWithShuffledDigitsAndRotatedLetters) {
    g_nNextDraw = 0;
    const std::vector<SoftKey> keys = BuildSoftKeys(CountingRandom);
    ASSERT_FALSE(keys.empty());
    EXPECT_TRUE(IsRowEnd(keys.front()));
    const auto rows = Rows(keys);
    ASSERT_EQ(rows.size(), 5u);
    // Draws 0..8 swap each digit with the one before it; draw 9 starts the letters at j.
    EXPECT_EQ(Characters(rows[0]), "~!@#$%^&*()_+|#");
    EXPECT_EQ(Characters(rows[1]), "`2345678901-=\\");
    // Draw 9 is below 26, so the letters start at the tenth, j, and run through z on to a, b and c
    // up to i.
    EXPECT_EQ(Characters(rows[2]), "jklmnopqrs{}[]");
    EXPECT_EQ(Characters(rows[3]), "tuvwxyzab:\";'#");
    EXPECT_EQ(Characters(rows[4]), "cdefghi<>?,./");
    EXPECT_TRUE(IsBackspaceKey(rows[0].back()));
    EXPECT_TRUE(IsCapsLockKey(rows[3].back()));
    // Backspace and caps lock are 35 units wide against 10 for the others; 14 keys of 10 plus 35
    // make the widest row, 175.
    EXPECT_EQ(rows[0].back().width, 35);
    EXPECT_EQ(rows[3].back().width, 35);
    for (const SoftKey& key : keys) {
        if (key.normal >= 'a' && key.normal <= 'z') {
            // Letters shift to upper case, 32 below in ASCII; every other key with a character
            // keeps it when shifted.
            EXPECT_EQ(key.shifted, key.normal - 32);
        } else if (key.normal) {
            EXPECT_EQ(key.shifted, key.normal);
        }
        EXPECT_FALSE(key.pressed);
    }
}

TEST(SoftKeysTest, EveryBuildHasEachLetterOnceAndADigitPermutation) {
    // Starts at 0, 7, ..., 196: 29 builds, each from different draws.
    for (std::uint32_t start = 0; start < 200; start += 7) {
        g_nNextDraw = start;
        const std::vector<SoftKey> keys = BuildSoftKeys(CountingRandom);
        std::string digits = Digits(keys);
        std::string letters = Letters(keys);
        std::sort(digits.begin(), digits.end());
        std::sort(letters.begin(), letters.end());
        EXPECT_EQ(digits, "0123456789") << start;
        EXPECT_EQ(letters, "abcdefghijklmnopqrstuvwxyz") << start;
    }
}

TEST(SoftKeysTest, ShowingsDifferAndTheHostsRandSequenceIsLeftAlone) {
    // The host seeds and reads rand once, then reseeds; if FillSystemRandom used rand, the value
    // read after two builds would differ.
    std::srand(4711);
    const int hostsFirst = std::rand();
    std::srand(4711);
    const std::vector<SoftKey> first = BuildSoftKeys(FillSystemRandom);
    const std::vector<SoftKey> second = BuildSoftKeys(FillSystemRandom);
    EXPECT_EQ(std::rand(), hostsFirst);
    // Equal by chance once in 10! * 26 builds.
    EXPECT_NE(Digits(first) + Letters(first), Digits(second) + Letters(second));
}

TEST(SoftKeysTest, DrawsAreEvenAndAFailingSourceGivesZero) {
    // From 0xFFFFFFFA on, values lie in the last, incomplete run of ten and are drawn again.
    g_draws = {0xFFFFFFFF, 0xFFFFFFFA, 0xFFFFFFF9, 17};
    // 2^32 mod 10 is 6, hence redraws from 0xFFFFFFFA; 0xFFFFFFF9 is 4294967289, kept, giving 9,
    // and 17 stays in the list.
    EXPECT_EQ(DrawBelow(ListedRandom, 10), 9u);
    EXPECT_EQ(g_draws.size(), 1u);
    EXPECT_EQ(DrawBelow(ListedRandom, 10), 7u);
    // A failing source gives 0 whatever the bound.
    EXPECT_EQ(DrawBelow(FailingRandom, 10), 0u);
    EXPECT_EQ(DrawBelow(FailingRandom, 1), 0u);

    // With every draw 0 the digits stay in order 0 to 9 and the letters start at a.
    const std::vector<SoftKey> keys = BuildSoftKeys(FailingRandom);
    EXPECT_EQ(Digits(keys), "0123456789");
    EXPECT_EQ(Letters(keys).front(), 'a');
}

TEST(SoftKeysTest, LayoutFillsTheAreaRowByRow) {
    g_nNextDraw = 0;
    const std::vector<SoftKey> keys = BuildSoftKeys(CountingRandom);
    const QRect area(2, 3, 420, 125);
    // 125 pixels over five rows give keys 25 high; 420 pixels over the widest row of 175 units
    // give 24 for a 10-unit key.
    const SoftKeyLayout layout = LayOutSoftKeys(keys, area);
    EXPECT_EQ(layout.rows, 5);
    EXPECT_EQ(layout.widestRow, 175);
    EXPECT_EQ(layout.keyHeight, 25);
    EXPECT_EQ(layout.unitWidth, 24);
    ASSERT_EQ(layout.rects.size(), keys.size());

    std::vector<QRect> placed;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const QRect& rect = layout.rects[i];
        // Row ends get a null rect, so rects lines up index for index with keys.
        if (IsRowEnd(keys[i])) {
            EXPECT_TRUE(rect.isNull());
            continue;
        }
        EXPECT_TRUE(area.contains(rect)) << i;
        for (const QRect& other : placed) EXPECT_FALSE(rect.intersects(other)) << i;
        placed.push_back(rect);
        if (IsBackspaceKey(keys[i])) {
            // Backspace follows the 14 keys of its row and takes the rest of the width and three
            // rows' height, 75.
            EXPECT_EQ(rect, QRect(2 + 14 * 24, 3, 420 - 14 * 24, 75));
        } else if (IsCapsLockKey(keys[i])) {
            // Caps lock follows 13 keys on the fourth row, starts 75 down and spans the last two
            // rows, 50 high, to the right edge.
            EXPECT_EQ(rect, QRect(2 + 13 * 24, 3 + 75, 420 - 13 * 24, 50));
        } else {
            EXPECT_EQ(rect.size(), QSize(24, 25));
        }
    }
    // Index 0 is the leading row end, so the first real key is at index 1.
    EXPECT_EQ(layout.rects[1], QRect(2, 3, 24, 25)) << "\"~\" opens the first row";
}

}  // namespace
