/*
 * Builds the soft keyboard's key list and lays it out. BuildSoftKeys draws from the given random
 * source through DrawBelow to shuffle the digits and to pick the first letter. LayOutSoftKeys
 * measures the rows between separators and turns each key's width in tenths into a rectangle
 * inside the area.
 */
#include "safeui/SoftKeys.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

namespace {

constexpr int kStandardWidth = 10;
constexpr int kWideKeyWidth = 35;
constexpr int kBackspaceRows = 3;
constexpr int kCapsLockRows = 2;
constexpr int kDigitCount = 10;
constexpr int kLetterCount = 26;
constexpr int kRow3Letters = 10;
constexpr int kRow4Letters = 9;

void AddSymbols(std::vector<SoftKey>* keys, const char* symbols) {
    for (const char* symbol = symbols; *symbol; ++symbol)
        keys->push_back({*symbol, *symbol, kStandardWidth, false});
}

void AddRowEnd(std::vector<SoftKey>* keys) {
    keys->push_back({0, kSoftKeyRowEnd, kStandardWidth, false});
}

// The next count letters from *letter on, wrapping from z to a.
void AddLetters(std::vector<SoftKey>* keys, int* letter, int count) {
    // The index wraps with % 26, so a start of 24 gives y, z, a and so on.
    for (int i = 0; i < count; ++i, *letter = (*letter + 1) % kLetterCount) {
        const char lower = static_cast<char>('a' + *letter);
        keys->push_back({lower, static_cast<char>(lower - ('a' - 'A')), kStandardWidth, false});
    }
}

}  // namespace

std::uint32_t DrawBelow(RandomSource random, std::uint32_t bound) {
    if (bound < 2) return 0;
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    // Values from here up would favour the low remainders.
    const std::uint32_t limit = kMax - kMax % bound;
    for (;;) {
        std::uint32_t value = 0;
        // A failed read ends the draw with 0 instead of retrying.
        if (random(reinterpret_cast<std::uint8_t*>(&value), sizeof(value)) != QXR_OK) return 0;
        if (value < limit) return value % bound;
    }
}

std::vector<SoftKey> BuildSoftKeys(RandomSource random) {
    std::vector<SoftKey> keys;
    AddRowEnd(&keys);

    AddSymbols(&keys, "~!@#$%^&*()_+|");
    keys.push_back({0, kSoftKeyBackspace, kWideKeyWidth, false});
    AddRowEnd(&keys);

    char digits[] = "1234567890";
    // This is a Fisher–Yates shuffle: place k swaps with a place drawn from 0 to k. With even
    // draws, every order of the ten digits is equally likely.
    for (int k = 1; k < kDigitCount; ++k)
        std::swap(digits[k], digits[DrawBelow(random, static_cast<std::uint32_t>(k + 1))]);
    AddSymbols(&keys, "`");
    AddSymbols(&keys, digits);
    AddSymbols(&keys, "-=\\");
    AddRowEnd(&keys);

    // Rows 3, 4 and 5 take 10, 9 and 7 consecutive letters from this start, so each of the 26
    // letters appears once.
    int letter = static_cast<int>(DrawBelow(random, kLetterCount));
    AddLetters(&keys, &letter, kRow3Letters);
    AddSymbols(&keys, "{}[]");
    AddRowEnd(&keys);

    AddLetters(&keys, &letter, kRow4Letters);
    AddSymbols(&keys, ":\";'");
    keys.push_back({0, kSoftKeyCapsLock, kWideKeyWidth, false});
    AddRowEnd(&keys);

    AddLetters(&keys, &letter, kLetterCount - kRow3Letters - kRow4Letters);
    AddSymbols(&keys, "<>?,./");
    return keys;
}

SoftKeyLayout LayOutSoftKeys(const std::vector<SoftKey>& keys, const QRect& area) {
    SoftKeyLayout layout;
    int rowWidth = 0;
    for (const SoftKey& key : keys) {
        if (IsRowEnd(key)) {
            // Each separator closes the row before it. The opening one closes an empty row, so the
            // built keys give five rows.
            ++layout.rows;
            layout.widestRow = std::max(layout.widestRow, rowWidth);
            rowWidth = 0;
        } else {
            rowWidth += std::abs(key.width);
        }
    }
    if (layout.rows == 0 || layout.widestRow == 0) return layout;
    layout.keyHeight = area.height() / layout.rows;
    // With the built keys the widest row is row 1, at 14 × 10 + 35 = 175 tenths. An area 350
    // pixels wide then gives a unitWidth of 20.
    layout.unitWidth = area.width() * kStandardWidth / layout.widestRow;

    int x = 0;
    // y starts one row above the area, because the opening separator moves it down to the first
    // row.
    int y = -layout.keyHeight;
    for (const SoftKey& key : keys) {
        if (IsRowEnd(key)) {
            y += layout.keyHeight;
            x = 0;
            // An empty rect for each separator keeps rects aligned one to one with keys.
            layout.rects.emplace_back();
            continue;
        }
        const int width = key.width * layout.unitWidth / kStandardWidth;
        QRect rect(area.left() + x, area.top() + y, width, layout.keyHeight);
        if (IsBackspaceKey(key) || IsCapsLockKey(key)) {
            // The tall keys reach the right edge, filling the space beside the shorter rows under
            // them. Backspace sits at x 140 in the 175-tenth row 1, beside the 140-tenth rows 2
            // and 3.
            rect.setRight(area.right());
            rect.setHeight(layout.keyHeight *
                           (IsBackspaceKey(key) ? kBackspaceRows : kCapsLockRows));
        }
        layout.rects.push_back(rect);
        x += width;
    }
    return layout;
}
