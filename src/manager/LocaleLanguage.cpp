/*
 * Reduces a locale name to its language part and maps it to one of three fixed identifiers,
 * reading the environment's locale variables in order of precedence.
 */
#include "manager/LocaleLanguage.h"

#include <cstdlib>

std::uint16_t LanguageIdOfLocale(std::string_view locale) {
    // Codeset and modifier are dropped, so "zh_HK.Big5@x" is compared as "zh_HK"; a name with
    // neither is kept whole.
    const std::string_view language = locale.substr(0, locale.find_first_of(".@"));
    if (language.substr(0, 2) != "zh") return kLanguageEnglishUS;
    for (std::string_view traditional : {"zh_TW", "zh_HK", "zh_MO"}) {
        if (language == traditional) return kLanguageChineseTraditional;
    }
    return kLanguageChineseSimplified;
}

std::uint16_t LanguageIdFromLocale() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value && *value) return LanguageIdOfLocale(value);
    }
    return kLanguageEnglishUS;
}
