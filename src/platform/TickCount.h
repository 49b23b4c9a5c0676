// Milliseconds since an unspecified start, the same clock in every process of the machine;
// wraps after about 49.7 days.
#pragma once

#include <cstdint>

std::uint32_t GetTickCount();
