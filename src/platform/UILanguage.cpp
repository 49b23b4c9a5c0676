/*
 * Maps the locale of messages to a Windows language id, keeps each thread's own choice under a
 * pthread key, and lets a guard swap an unsupported thread language for English for a while. A
 * thread that set nothing holds 0 under the key, so GetThreadUILanguage falls back to
 * GetUserDefaultUILanguage, which reads the environment again on every call. SetThreadUILanguage
 * and the guard both write the raw key value, so either can return a thread to following the
 * default.
 */
#include "platform/UILanguage.h"

#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

// ORed with a primary id from the table: "de" gives 0x07 | 0x0400 = 0x0407 (1031), "en" gives
// 0x0409 (1033), the same value as LANG_ID_ENGLISH_US.
constexpr std::uint16_t kSublanguageDefault = 0x0400;

struct PrimaryLanguage {
    const char* code;
    std::uint16_t id;
};

// ISO 639-1 codes and their Windows primary language ids.
constexpr PrimaryLanguage kPrimaryLanguages[] = {
    {"ar", 0x01}, {"bg", 0x02}, {"ca", 0x03}, {"cs", 0x05}, {"da", 0x06}, {"de", 0x07},
    {"el", 0x08}, {"en", 0x09}, {"es", 0x0A}, {"fi", 0x0B}, {"fr", 0x0C}, {"he", 0x0D},
    {"hu", 0x0E}, {"is", 0x0F}, {"it", 0x10}, {"ja", 0x11}, {"ko", 0x12}, {"nl", 0x13},
    {"nb", 0x14}, {"nn", 0x14}, {"no", 0x14}, {"pl", 0x15}, {"pt", 0x16}, {"ro", 0x18},
    {"ru", 0x19}, {"hr", 0x1A}, {"sk", 0x1B}, {"sq", 0x1C}, {"sv", 0x1D}, {"th", 0x1E},
    {"tr", 0x1F}, {"ur", 0x20}, {"id", 0x21}, {"uk", 0x22}, {"be", 0x23}, {"sl", 0x24},
    {"et", 0x25}, {"lv", 0x26}, {"lt", 0x27}, {"fa", 0x29}, {"vi", 0x2A}, {"hy", 0x2B},
    {"az", 0x2C}, {"eu", 0x2D}, {"mk", 0x2F}, {"af", 0x36}, {"ka", 0x37}, {"hi", 0x39},
    {"ms", 0x3E}, {"kk", 0x3F}, {"sw", 0x41}, {"uz", 0x43}, {"bn", 0x45}, {"ta", 0x49},
    {"te", 0x4A}, {"mn", 0x50}, {"gl", 0x56},
};

// Only these three ids have texts; the guard replaces any other one with English.
bool IsKnownUILanguage(std::uint16_t langId) {
    return langId == LANG_ID_ENGLISH_US || langId == LANG_ID_CHINESE_SIMPLIFIED ||
           langId == LANG_ID_CHINESE_TRADITIONAL;
}

const char* MessagesLocale() {
    // LC_ALL wins over LC_MESSAGES, which wins over LANG; a variable that is set but empty counts
    // as unset.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) return value;
    }
    return nullptr;
}

// The thread's language, 0 while it follows the user's default one. A key of the threads'
// own data rather than thread-local storage: a library unloaded deletes its key, where its
// thread-local storage would stay behind in every thread that touched it.
class CThreadLanguageKey {
public:
    CThreadLanguageKey() { m_bCreated = ::pthread_key_create(&m_key, nullptr) == 0; }
    ~CThreadLanguageKey() {
        if (m_bCreated) ::pthread_key_delete(m_key);
    }
    CThreadLanguageKey(const CThreadLanguageKey&) = delete;
    CThreadLanguageKey& operator=(const CThreadLanguageKey&) = delete;

    std::uint16_t Get() const {
        if (!m_bCreated) return 0;
        // The id lives in the pointer value itself, so nothing is allocated; a thread that never
        // set it reads null, which is 0.
        return static_cast<std::uint16_t>(
            reinterpret_cast<std::uintptr_t>(::pthread_getspecific(m_key)));
    }
    void Set(std::uint16_t langId) {
        if (m_bCreated)
            ::pthread_setspecific(m_key, reinterpret_cast<void*>(std::uintptr_t{langId}));
    }

private:
    pthread_key_t m_key{};
    bool m_bCreated = false;
};

CThreadLanguageKey g_threadLanguage;

}  // namespace

std::uint16_t LanguageIdOfLocale(const char* locale) {
    if (!locale) return LANG_ID_ENGLISH_US;
    const std::string_view name(locale);
    // The language is the text before the first '_', '.' or '@', or the whole name if none occurs:
    // "zh_TW.UTF-8" gives "zh" and the territory "_TW.UTF-8", so 1028; "C" matches nothing in the
    // table and gives 1033.
    const std::string_view language = name.substr(0, name.find_first_of("_.@"));
    if (language == "zh") {
        const std::string_view territory = name.substr(language.size());
        const bool traditional = territory.starts_with("_TW") || territory.starts_with("_HK");
        return traditional ? LANG_ID_CHINESE_TRADITIONAL : LANG_ID_CHINESE_SIMPLIFIED;
    }
    // A linear scan; "nb", "nn" and "no" share primary id 0x14.
    for (const PrimaryLanguage& primary : kPrimaryLanguages)
        if (language == primary.code) return kSublanguageDefault | primary.id;
    return LANG_ID_ENGLISH_US;
}

std::uint16_t GetUserDefaultUILanguage() { return LanguageIdOfLocale(MessagesLocale()); }

std::uint16_t GetThreadUILanguage() {
    const std::uint16_t own = g_threadLanguage.Get();
    return own != 0 ? own : GetUserDefaultUILanguage();
}

std::uint16_t SetThreadUILanguage(std::uint16_t langId) {
    // The value returned is the one now in force, so Set(0) returns the user's default rather than
    // 0.
    g_threadLanguage.Set(langId);
    return GetThreadUILanguage();
}

// What the thread had is put back as it was: a thread that followed the user's default
// language follows it again.
CThreadUILangGuard::CThreadUILangGuard(bool serviceProcess) {
    // It does nothing in a service process or when the thread already has one of the three
    // languages; otherwise it saves the raw key value, which may be 0, and not the effective
    // language.
    if (serviceProcess || IsKnownUILanguage(GetThreadUILanguage())) return;
    m_nSavedLanguage = g_threadLanguage.Get();
    g_threadLanguage.Set(LANG_ID_ENGLISH_US);
    m_bRestoreNeeded = true;
}

CThreadUILangGuard::~CThreadUILangGuard() {
    // Restores only what the constructor changed; putting back a saved 0 makes the thread follow
    // the default again.
    if (m_bRestoreNeeded) g_threadLanguage.Set(m_nSavedLanguage);
}
