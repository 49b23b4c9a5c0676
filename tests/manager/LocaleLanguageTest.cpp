// The language identifier the manager takes from the locale.
#include <gtest/gtest.h>

#include "manager/LocaleLanguage.h"

// Only zh_TW, zh_HK and zh_MO give 1028, whatever codeset or modifier follows. Any other Chinese
// locale gives 2052, including zh_TWX, whose region must match exactly. All else gives 1033, the
// empty locale included.
TEST(LocaleLanguage, ChineseOfTheTraditionalRegionsAndOtherChineseAndTheRest) {
    const struct {
        const char* locale;
        std::uint16_t languageId;
    } cases[] = {
        {"zh_TW.UTF-8", 1028}, {"zh_HK", 1028},    {"zh_MO.UTF-8@x", 1028}, {"zh_CN.UTF-8", 2052},
        {"zh_SG", 2052},       {"zh", 2052},       {"en_US.UTF-8", 1033},  {"C", 1033},
        {"POSIX", 1033},       {"de_DE@euro", 1033}, {"zh_TWX", 2052},     {"", 1033},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LanguageIdOfLocale(c.locale), c.languageId) << c.locale;
    }
}
