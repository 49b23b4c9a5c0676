// The user's language as a language identifier, read from the locale the environment names.
#pragma once

#include <cstdint>
#include <string_view>

inline constexpr std::uint16_t kLanguageEnglishUS = 1033;
inline constexpr std::uint16_t kLanguageChineseTraditional = 1028;
inline constexpr std::uint16_t kLanguageChineseSimplified = 2052;

// The identifier of a locale name such as "zh_TW.UTF-8": Chinese of Taiwan, Hong Kong and
// Macao 1028, any other Chinese 2052, everything else 1033.
std::uint16_t LanguageIdOfLocale(std::string_view locale);

// The language of the first of LC_ALL, LC_MESSAGES and LANG that is set and not empty.
std::uint16_t LanguageIdFromLocale();
