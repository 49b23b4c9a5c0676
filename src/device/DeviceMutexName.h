// The name of a device's cross-process mutex: every process that opens the same path,
// in whatever letter case, meets the same mutex.
#pragma once

#include <string>
#include <string_view>

// SM3 of the upper-cased "QX_Ukey_Mutex_<path>" as 64 upper-case hexadecimal digits.
std::string DeviceMutexName(std::string_view path);
