// The keys of the soft keyboard: five rows whose ten digits are shuffled and whose letters
// start at a random letter each time the keys are built, so that the places a user clicks
// tell nothing from one showing to the next. The draws come from the system's random
// source, never from the C library's generator, whose sequence belongs to the host.
#pragma once

#include <QRect>
#include <cstdint>
#include <vector>

#include "softcrypto/SystemRandom.h"

// A key; normal character 0 marks a special entry, told by its shifted character.
struct SoftKey {
    char normal;
    char shifted;
    int width;  // in tenths of a standard key
    bool pressed;
};

inline constexpr char kSoftKeyRowEnd = 0;
inline constexpr char kSoftKeyCapsLock = 1;
inline constexpr char kSoftKeyBackspace = 2;

inline bool IsRowEnd(const SoftKey& key) {
    return key.normal == 0 && key.shifted == kSoftKeyRowEnd;
}
inline bool IsCapsLockKey(const SoftKey& key) {
    return key.normal == 0 && key.shifted == kSoftKeyCapsLock;
}
inline bool IsBackspaceKey(const SoftKey& key) {
    return key.normal == 0 && key.shifted == kSoftKeyBackspace;
}

// A value below bound drawn evenly from the source; 0 when the source fails.
std::uint32_t DrawBelow(RandomSource random, std::uint32_t bound);

// Row separators open the list and end each of rows 1 to 4.
std::vector<SoftKey> BuildSoftKeys(RandomSource random);

struct SoftKeyLayout {
    int rows = 0;
    int widestRow = 0;  // in tenths of a standard key
    int unitWidth = 0;  // pixels of one standard key
    int keyHeight = 0;
    std::vector<QRect> rects;  // one per key; empty for the row separators
};

// Places the keys in the area: Backspace spans three rows, Caps Lock two, both to the
// right edge.
SoftKeyLayout LayOutSoftKeys(const std::vector<SoftKey>& keys, const QRect& area);
