/*
 * Draws 64 UUID texts and requires each to match the lower-case version-4 pattern, with the
 * variant digit 8, 9, a or b, and all 64 to differ.
 */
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
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 64u);
}
