// The names of a device's cross-process mutexes: every process that opens the same path,
// in whatever letter case, meets the same mutex. The whole path is hashed, however long.
#pragma once

#include <string>
#include <string_view>

// SM3 of the upper-cased "<prefix><path>" as 64 upper-case hexadecimal digits.
std::string DeviceMutexName(std::string_view prefix, std::string_view path);

// The name of the mutex of the key's command exchanges, from "QX_Ukey_Mutex_".
inline std::string DeviceMutexName(std::string_view path) {
    return DeviceMutexName("QX_Ukey_Mutex_", path);
}
