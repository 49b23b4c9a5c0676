// The Windows error values that this system's interfaces answer where Windows would
// (the registry stand-in, container operations, provider registration, the installer
// helper).
#pragma once

#include <cstdint>

inline constexpr long ERROR_SUCCESS = 0;
inline constexpr long ERROR_FILE_NOT_FOUND = 2;
inline constexpr long ERROR_ACCESS_DENIED = 5;
inline constexpr long ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr long ERROR_INVALID_DATA = 13;
inline constexpr long ERROR_INVALID_PARAMETER = 87;
inline constexpr long ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr long ERROR_INVALID_NAME = 123;
inline constexpr long ERROR_MORE_DATA = 234;
inline constexpr long ERROR_NO_MORE_ITEMS = 259;
inline constexpr long ERROR_BADDB = 1009;
inline constexpr long ERROR_KEY_DELETED = 1018;
