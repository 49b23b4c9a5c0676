/*
 * Reads hidraw node names: "hidraw" followed by one to nine decimal digits gives their value, so
 * "hidraw12" gives 12, while "hidraw", "hidraw1a" and "hidrawx" are refused.
 */
#include "device/transports/HidNodeName.h"

#include <algorithm>
#include <charconv>

namespace {

constexpr std::string_view kNodePrefix = "hidraw";
// Nine digits keep the value below 10^9, which fits even a 32-bit unsigned long.
constexpr std::size_t kMaxNodeDigits = 9;

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool HidNodeNumber(std::string_view name, unsigned long* number) {
    if (!name.starts_with(kNodePrefix)) return false;
    const std::string_view digits = name.substr(kNodePrefix.size());
    if (digits.empty() || digits.size() > kMaxNodeDigits ||
        !std::all_of(digits.begin(), digits.end(), IsDecimalDigit))
        return false;
    std::from_chars(digits.data(), digits.data() + digits.size(), *number);
    return true;
}
