// The production configuration: an 8-byte record filled at library start by the outside
// configuration library, when that library is already loaded in the process. Only its
// first 32-bit value is read; it stays 0 without the library.
#pragma once

#include <cstdint>

inline constexpr char kConfigLibraryName[] = "libQXKDllConfig.so";
inline constexpr char kConfigExportName[] = "QX_GetProductionConfig";

// Calls the library's export once with the record; the library is never loaded here.
void ReadProductionConfig();

// The record's first value. Not 0: the token manager's cross-process lock is switched off.
std::uint32_t ProductionConfigValue();
