// The rule a new user PIN must follow.
#pragma once

#include <string_view>

// 6 to 16 characters, each an ASCII digit or letter, with at least one upper-case and one
// lower-case letter; digits are allowed, not required.
bool IsPinComplex(std::string_view pin);
