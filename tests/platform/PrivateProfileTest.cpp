/*
 * Checks GetPrivateProfileString and GetPrivateProfileInt against INI text written to a temporary
 * file. It covers how sections, keys, blanks, quotes, comments, a byte-order mark and duplicate
 * keys are read. It also covers what defaults and short buffers yield, and how numbers are parsed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "platform/PrivateProfile.h"
#include "support/TempFolder.h"

namespace {

class PrivateProfileTest : public testing::Test {
protected:
    std::string Write(const std::string& content) {
        // Every call overwrites the same profile.ini. Binary mode keeps "\r\n" and the byte-order
        // mark exactly as written.
        const std::string file = (m_folder.Path() / "profile.ini").string();
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

    TempFolder m_folder;
};

}  // namespace

TEST_F(PrivateProfileTest, ReadsValuesAsTheProfileFunctionsDo) {
    const struct {
        const char* name;
        const char* content;
        const char* expected;
    } cases[] = {
        {"plain", "[Language]\nIDS_A=Hello\n", "Hello"},
        {"names without regard to case", "[language]\nids_a=Hello\n", "Hello"},
        {"blanks around names and value", "  [ Language ]  \n \t IDS_A  =  Hello world \t\n",
         "Hello world"},
        {"line ends of Windows", "[Language]\r\nIDS_A=Hello\r\n", "Hello"},
        {"byte-order mark", "\xEF\xBB\xBF[Language]\nIDS_A=Hi\n", "Hi"},
        {"quotes around the whole value", "[Language]\nIDS_A=\"  quoted  \"\n", "  quoted  "},
        {"single quotes", "[Language]\nIDS_A='x'\n", "x"},
        {"inner quotes stay", "[Language]\nIDS_A=say \"hi\" now\n", "say \"hi\" now"},
        {"an unmatched quote stays", "[Language]\nIDS_A=\"open\n", "\"open"},
        {"commas stay", "[Language]\nIDS_A=a,b c\n", "a,b c"},
        {"backslashes stay", "[Language]\nIDS_A=\\q and \\n\n", "\\q and \\n"},
        {"equals signs in the value", "[Language]\nIDS_A=a=b\n", "a=b"},
        {"comment lines", "[Language]\n;IDS_A=no\nIDS_A=yes\n", "yes"},
        {"a line without equals sign", "[Language]\nIDS_A\nIDS_A=v\n", "v"},
        {"the first of two keys", "[Language]\nIDS_A=one\nIDS_A=two\n", "one"},
        {"an empty value", "[Language]\nIDS_A=\nIDS_A=two\n", ""},
        {"UTF-8", "[Language]\nIDS_A=修改%s的密码\n", "修改%s的密码"},
        {"the key in another section", "[Other]\nIDS_A=no\n[Language]\nIDS_B=x\n", "default"},
        {"only the first section of the name",
         "[Language]\nIDS_B=x\n[Other]\n[Language]\nIDS_A=late\n", "default"},
        {"no section", "IDS_A=no\n", "default"},
        {"empty file", "", "default"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = Write(c.content);
        char buffer[260];
        // The returned length is the byte count of the copied value without its terminator; for
        // example, "Hello world" gives 11.
        const std::uint32_t length = GetPrivateProfileString("Language", "IDS_A", "default", buffer,
                                                             sizeof buffer, file.c_str());
        EXPECT_EQ(std::string(buffer), c.expected);
        EXPECT_EQ(length, std::string(c.expected).size());
    }
}

TEST_F(PrivateProfileTest, DefaultsAndShortBuffers) {
    char buffer[260] = "untouched";
    const std::string missing = (m_folder.Path() / "missing.ini").string();
    // The default's trailing blanks are trimmed: "fallback  " becomes "fallback", with length 8.
    EXPECT_EQ(GetPrivateProfileString("Language", "IDS_A", "fallback  ", buffer, sizeof buffer,
                                      missing.c_str()),
              8u);
    EXPECT_STREQ(buffer, "fallback");
    // A null default yields an empty string and a length of 0.
    EXPECT_EQ(GetPrivateProfileString("Language", "IDS_A", nullptr, buffer, sizeof buffer,
                                      missing.c_str()),
              0u);
    EXPECT_STREQ(buffer, "");

    const std::string file = Write("[Language]\nIDS_A=Hello world\nIDS_B=密码\n");
    // A buffer of 6 holds 5 bytes plus the terminator, so the value is cut to "Hello".
    EXPECT_EQ(GetPrivateProfileString("Language", "IDS_A", "", buffer, 6, file.c_str()), 5u);
    EXPECT_STREQ(buffer, "Hello");
    // Four bytes hold one whole character of three bytes and a part of the second.
    EXPECT_EQ(GetPrivateProfileString("Language", "IDS_B", "", buffer, 5, file.c_str()), 3u);
    EXPECT_STREQ(buffer, "密");
    // Three bytes cannot hold a three-byte character plus its terminator, so nothing of the value
    // is copied.
    EXPECT_EQ(GetPrivateProfileString("Language", "IDS_B", "", buffer, 3, file.c_str()), 0u);
    EXPECT_STREQ(buffer, "");

    std::strcpy(buffer, "untouched");
    // With a size of 0, nothing is written, not even a terminator.
    EXPECT_EQ(GetPrivateProfileString("Language", "IDS_A", "", buffer, 0, file.c_str()), 0u);
    EXPECT_STREQ(buffer, "untouched");
}

TEST_F(PrivateProfileTest, ReadsNumbersWithTheirDefault) {
    const struct {
        const char* content;
        int expected;
    } cases[] = {
        {"[DevMonConfig]\nType=1\n", 1},   {"[devmonconfig]\n type = 12abc \n", 12},
        {"[DevMonConfig]\nType=-3\n", -3}, {"[DevMonConfig]\nType=none\n", 0},
        {"[DevMonConfig]\nType=\n", 0},    {"[DevMonConfig]\nOther=1\n", 7},
        {"[Other]\nType=1\n", 7},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetPrivateProfileInt("DevMonConfig", "Type", 7, Write(c.content).c_str()),
                  c.expected)
            << c.content;
    EXPECT_EQ(
        GetPrivateProfileInt("DevMonConfig", "Type", 7, (m_folder.Path() / "missing.ini").c_str()),
        7);
}
