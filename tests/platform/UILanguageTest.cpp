/*
 * Tests how locale names map to Windows language ids, and the per-thread UI language built on that
 * mapping. A thread that never set its language follows the user's default, which comes from
 * LC_ALL, then LC_MESSAGES, then LANG. A thread's own setting stays with that thread, and setting
 * 0 makes it follow the locale again. CThreadUILangGuard switches a thread to a language for the
 * duration of its scope and restores the earlier state when it ends.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <thread>

#include "platform/UILanguage.h"
#include "support/ScopedVariable.h"

namespace {

struct LocaleCase {
    const char* locale;
    std::uint16_t langId;
};

// gtest uses this to print each parameter. A null locale is printed as (null) instead of being
// streamed as a null char pointer.
void PrintTo(const LocaleCase& localeCase, std::ostream* out) {
    *out << '"' << (localeCase.locale ? localeCase.locale : "(null)") << '"';
}

class LanguageOfLocaleTest : public testing::TestWithParam<LocaleCase> {};

TEST_P(LanguageOfLocaleTest, GivesTheWindowsLanguageId) {
    EXPECT_EQ(LanguageIdOfLocale(GetParam().locale), GetParam().langId)
        << (GetParam().locale ? GetParam().locale : "(null)");
}

// Codeset and modifier suffixes do not change the result. zh_HK groups with zh_TW as 1028, while
// bare zh and zh_SG give 2052. Every English region gives 1033, and C, POSIX, unknown, empty and
// null locales all fall back to 1033.
INSTANTIATE_TEST_SUITE_P(Locales, LanguageOfLocaleTest,
                         testing::Values(LocaleCase{"zh_TW.UTF-8", 1028}, LocaleCase{"zh_HK", 1028},
                                         LocaleCase{"zh_CN.UTF-8", 2052},
                                         LocaleCase{"zh_SG.GB2312", 2052}, LocaleCase{"zh", 2052},
                                         LocaleCase{"en_US.UTF-8", 1033}, LocaleCase{"en_GB", 1033},
                                         LocaleCase{"de_DE.UTF-8", 1031},
                                         LocaleCase{"de_AT@euro", 1031}, LocaleCase{"fr_CA", 1036},
                                         LocaleCase{"ja_JP.eucJP", 1041}, LocaleCase{"C", 1033},
                                         LocaleCase{"POSIX", 1033}, LocaleCase{"C.UTF-8", 1033},
                                         LocaleCase{"xx_YY", 1033}, LocaleCase{"", 1033},
                                         LocaleCase{nullptr, 1033}));

// What a thread that never set its language sees, asked on a thread of its own.
std::uint16_t FreshThreadLanguage() {
    std::uint16_t langId = 0;
    // A new thread is used because the calling thread may have set a language of its own. The join
    // comes before langId is read, so the thread's write is seen.
    std::thread([&] { langId = GetThreadUILanguage(); }).join();
    return langId;
}

TEST(ThreadUILanguageTest, UserDefaultFollowsTheMessagesLocale) {
    // LC_ALL and LC_MESSAGES are cleared here so that LANG alone decides the first answer, 1028.
    ScopedVariable all("LC_ALL", std::nullopt);
    ScopedVariable messages("LC_MESSAGES", std::nullopt);
    ScopedVariable lang("LANG", "zh_TW.UTF-8");
    EXPECT_EQ(GetUserDefaultUILanguage(), 1028);
    {
        ScopedVariable messagesSet("LC_MESSAGES", "de_DE.UTF-8");
        EXPECT_EQ(GetUserDefaultUILanguage(), 1031);
        // With LC_MESSAGES still set to de_DE, LC_ALL wins: the answer moves from 1031 to 2052.
        ScopedVariable allSet("LC_ALL", "zh_CN.UTF-8");
        EXPECT_EQ(GetUserDefaultUILanguage(), 2052);
        EXPECT_EQ(FreshThreadLanguage(), 2052);
    }
}

TEST(ThreadUILanguageTest, EachThreadKeepsItsOwn) {
    ScopedVariable all("LC_ALL", "en_US.UTF-8");
    std::uint16_t seenInOther = 0;
    std::thread([&] {
        EXPECT_EQ(SetThreadUILanguage(1028), 1028);
        seenInOther = GetThreadUILanguage();
    }).join();
    EXPECT_EQ(seenInOther, 1028);
    // The other thread's 1028 did not carry over to a fresh thread, which still follows LC_ALL
    // en_US.
    EXPECT_EQ(FreshThreadLanguage(), 1033);

    std::thread([] {
        SetThreadUILanguage(1031);
        EXPECT_EQ(SetThreadUILanguage(0), 1033) << "0 goes back to the user's default";
        // After setting 0 the thread follows the locale again, so changing LC_ALL to zh_HK changes
        // its answer to 1028.
        ScopedVariable localeChanged("LC_ALL", "zh_HK.UTF-8");
        EXPECT_EQ(GetThreadUILanguage(), 1028);
    }).join();
}

TEST(UILangGuardTest, AThreadThatFollowedTheLocaleFollowsItAgain) {
    ScopedVariable all("LC_ALL", "de_DE.UTF-8");
    std::thread([] {
        {
            // Inside the guard, a thread following de_DE is given 1033. After the guard it follows
            // the locale again rather than being fixed at 1031, as the change to zh_TW then shows.
            CThreadUILangGuard guard(false);
            EXPECT_EQ(GetThreadUILanguage(), 1033);
        }
        EXPECT_EQ(GetThreadUILanguage(), 1031);
        ScopedVariable localeChanged("LC_ALL", "zh_TW.UTF-8");
        EXPECT_EQ(GetThreadUILanguage(), 1028);
    }).join();
}

struct GuardCase {
    std::uint16_t before;
    bool serviceProcess;
    std::uint16_t inside;
};

void PrintTo(const GuardCase& guardCase, std::ostream* out) {
    *out << guardCase.before << (guardCase.serviceProcess ? ", service" : "");
}

class UILangGuardTest : public testing::TestWithParam<GuardCase> {};

TEST_P(UILangGuardTest, SwitchesOnlyToATextLanguageAndRestores) {
    std::thread([] {
        SetThreadUILanguage(GetParam().before);
        {
            CThreadUILangGuard guard(GetParam().serviceProcess);
            EXPECT_EQ(GetThreadUILanguage(), GetParam().inside);
        }
        EXPECT_EQ(GetThreadUILanguage(), GetParam().before);
    }).join();
}

// Without the service flag, 1031 and 1041 become 1033 inside the guard, while 1028, 2052 and 1033
// stay as they are. With the service flag, 1031 stays 1031.
INSTANTIATE_TEST_SUITE_P(Languages, UILangGuardTest,
                         testing::Values(GuardCase{1031, false, 1033}, GuardCase{1041, false, 1033},
                                         GuardCase{1028, false, 1028}, GuardCase{2052, false, 2052},
                                         GuardCase{1033, false, 1033},
                                         GuardCase{1031, true, 1031}));

}  // namespace
