/*
 * Checks a new PIN's length and its mix of characters.
 */
#include "manager/PinRule.h"

namespace {

constexpr std::size_t kMinLength = 6;
constexpr std::size_t kMaxLength = 16;

}  // namespace

bool IsPinComplex(std::string_view pin) {
    if (pin.size() < kMinLength || pin.size() > kMaxLength) return false;
    bool upper = false;
    bool lower = false;
    for (char c : pin) {
        const bool isUpper = c >= 'A' && c <= 'Z';
        const bool isLower = c >= 'a' && c <= 'z';
        // Any other byte, such as a space or punctuation, fails at once, though the PIN edits
        // accept them.
        if (!isUpper && !isLower && !(c >= '0' && c <= '9')) return false;
        upper = upper || isUpper;
        lower = lower || isLower;
    }
    return upper && lower;
}
