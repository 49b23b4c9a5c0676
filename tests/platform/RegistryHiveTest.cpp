/*
 * Tests the hive's text form: a round trip of keys and values whose names and data contain
 * brackets, '=', '%', tabs and newlines; refusal of malformed text; and normalisation of key
 * paths.
 */
#include <gtest/gtest.h>

#include "platform/RegistryHive.h"

TEST(RegistryHive, SerialisesAndParsesAwkwardNamesAndData) {
    CRegHive hive;
    auto& key = hive.Create("Soft[ware]\\a=b\\100%\\line\nbreak");
    key.values.push_back({"", RegValue::String("default")});
    key.values.push_back({"n=a%m[e]\t", RegValue::Binary({0, 1, 2, 0xFF})});
    key.values.push_back({"multi", RegValue::MultiString({"x=y", "%41"})});
    // A type number with no named constructor must also survive the round trip with its raw bytes.
    key.values.push_back({"other type", RegValue{static_cast<RegType>(11), {1, 2, 3, 4, 5, 6, 7, 8}}});
    auto parsed = CRegHive::Parse(hive.Serialise());
    ASSERT_TRUE(parsed);
    // The key is found by its upper-cased path, so lookups ignore case.
    auto* read = parsed->Find("SOFT[WARE]\\A=B\\100%\\LINE\nBREAK");
    ASSERT_TRUE(read);
    ASSERT_EQ(read->values.size(), key.values.size());
    for (std::size_t i = 0; i < key.values.size(); ++i) {
        EXPECT_EQ(read->values[i].name, key.values[i].name);
        EXPECT_EQ(read->values[i].value, key.values[i].value);
    }
    // Serialising the parsed hive gives exactly the original text, so the format is stable over a
    // round trip.
    EXPECT_EQ(parsed->Serialise(), hive.Serialise());
}

TEST(RegistryHive, MalformedFilesAreRefused) {
    const char* cases[] = {
        "garbage",
        "QXREG 1\nname=dword:1\n",           // a value before any key
        "QXREG 1\n[K\n",                     // unterminated key
        "QXREG 1\n[K]\nv=dword:zz\n",        // bad number
        "QXREG 1\n[K]\nv=3:hex:abc\n",       // odd hex
        "QXREG 1\n[K]\nv=1:bad%4\n",         // truncated escape
        "QXREG 1\n[K]\nv=3:raw\n",           // binary without hex
        "QXREG 1\n[K]\nv\n",                 // no '='
        "QXREG 1\n[K]\nv=4\n",               // no type separator
        "QXREG 1\n[K]\nv=1:a\nV=1:b\n",      // one name twice
    };
    for (const char* text : cases) EXPECT_FALSE(CRegHive::Parse(text)) << text;
    // Empty text is not malformed; it parses as a hive with no keys.
    EXPECT_TRUE(CRegHive::Parse(""));
}

TEST(RegistryHive, PathsAreNormalised) {
    // Leading and trailing separators are dropped, doubled ones collapse, and '/' becomes '\\'.
    EXPECT_EQ(RegNormalisePath("\\A\\\\B/C\\"), "A\\B\\C");
    EXPECT_EQ(RegNormalisePath(""), "");
}
