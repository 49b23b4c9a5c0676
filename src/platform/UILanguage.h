// The UI language of a thread, as a Windows language id: a thread follows the user's
// default one, taken from the locale of messages, until it sets its own. Texts of the
// dialogs are chosen by it. Each library and program keeps its own threads' settings, so
// what reaches all of them is the locale.
#pragma once

#include <cstdint>

#include "platform/ServiceProcess.h"

inline constexpr std::uint16_t LANG_ID_ENGLISH_US = 1033;
inline constexpr std::uint16_t LANG_ID_CHINESE_SIMPLIFIED = 2052;
inline constexpr std::uint16_t LANG_ID_CHINESE_TRADITIONAL = 1028;

// The language id of a locale name such as "zh_TW.UTF-8": zh_TW and zh_HK 1028, other
// Chinese 2052, any English 1033, other languages their id with the default sublanguage;
// an unknown language, "C" and "POSIX" 1033.
std::uint16_t LanguageIdOfLocale(const char* locale);

// The language of LC_ALL, else LC_MESSAGES, else LANG.
std::uint16_t GetUserDefaultUILanguage();
std::uint16_t GetThreadUILanguage();
// Returns the language now in force; 0 makes the thread follow the user's default again.
std::uint16_t SetThreadUILanguage(std::uint16_t langId);

// For the time of a dialog the thread's UI language is one that the texts exist in:
// another one is replaced by English and set again at the end of the scope. A service
// process shows no dialogs, so its language is left alone.
class CThreadUILangGuard {
public:
    explicit CThreadUILangGuard(bool serviceProcess = IsServiceProcess());
    ~CThreadUILangGuard();
    CThreadUILangGuard(const CThreadUILangGuard&) = delete;
    CThreadUILangGuard& operator=(const CThreadUILangGuard&) = delete;

private:
    bool m_bRestoreNeeded = false;
    std::uint16_t m_nSavedLanguage = 0;
};
