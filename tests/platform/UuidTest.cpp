#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "platform/Uuid.h"

TEST(UuidTest, RandomVersionFourInLowerCase) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        char text[kUuidTextSize];
        ASSERT_EQ(NewUuidText(text), QXR_OK);
        EXPECT_TRUE(std::regex_match(text, form)) << text;
        EXPECT_TRUE(IsUuidText(text)) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(UuidTest, OnlyTheFormOfAMadeUpNameIsTakenForOne) {
    for (const char* chosen : {"", "keyL", "1b4e28ba-2fa1-11d2-883f-0016d3cca427",
                               "1B4E28BA-2FA1-41D2-883F-0016D3CCA427",
                               "1b4e28ba-2fa1-41d2-c83f-0016d3cca427",
                               "1b4e28ba-2fa1-41d2-883f-0016d3cca4270",
                               "{1b4e28ba-2fa1-41d2-883f-0016d3cca42}"})
        EXPECT_FALSE(IsUuidText(chosen)) << chosen;
    EXPECT_TRUE(IsUuidText("1b4e28ba-2fa1-41d2-883f-0016d3cca427"));
}
