/*
 * Tests the manager's language texts: unescaping of file values, filling one printf-style
 * placeholder, the PIN complexity rule, choosing a language file from a language id, falling back
 * to built-in texts, captions for Qt controls and the limit on the file's path length. The
 * LanguageFiles fixture writes one file per tag into a ProgramFolder. Each case selects a language
 * id before reading texts, because LoadLanguageText reads from whichever file was selected last.
 * The last test reads the language files the build puts beside the program and checks that each
 * holds every key and its placeholder.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <fstream>
#include <string>

#include "manager/ControlText.h"
#include "manager/LanguageTexts.h"
#include "manager/ManagerTextIds.h"
#include "manager/PinRule.h"
#include "manager/ProgramFolder.h"
#include "manager/RecordingPrompter.h"
#include "platform/PrivateProfile.h"

namespace {

// Each file's IDS_APP_CAPTION and IDC_PIN values end with the file's tag, so a text shows which
// file it came from.
class LanguageFiles : public testing::Test {
protected:
    void SetUp() override {
        for (const char* tag : {"en-US", "zh-TW", "zh-CN"})
            m_folder.WriteLanguageFile(tag, std::string("[Language]\nIDS_APP_CAPTION=caption ") +
                                                tag + "\nIDC_PIN=pin " + tag + "\n");
    }

    // A return of 0 means the text was found; any other result fails the case and names the key.
    static std::string Text(const char* key, std::uint32_t id) {
        std::string text;
        EXPECT_EQ(LoadLanguageText(key, id, &text), 0) << key;
        return text;
    }

    ProgramFolder m_folder;
};

// Every key of the language files and the placeholders their values must keep.
struct ShippedKey {
    const char* key;
    const char* placeholder;  // the one conversion the value must hold, or none
};
// Keys must be spelled exactly as the files spell them. Only the two wrong-PIN formats take %d,
// and only the change-PIN info takes %s.
constexpr ShippedKey kShippedKeys[] = {
    {"IDS_APP_CAPTION", nullptr},
    {"IDS_WRONG_PIN_MSG", nullptr},
    {"IDS_CHANGE_PIN_INFO_FMT", "%s"},
    {"IDS_TOKEN_NOT_INTIALIAZED_MSG", nullptr},
    {"IDS_ROOT_KEY_DESC", nullptr},
    {"IDS_SELECT_DEVICE_MSG", nullptr},
    {"IDS_DEVICE_OPERATION_FAILED_MSG", nullptr},
    {"IDS_DEVICE_NOT_INIIALIZED_MSG", nullptr},
    {"IDS_WRONG_PIN_MSG_NO_RETRY", nullptr},
    {"IDS_USER_PIN_LOCKED", nullptr},
    {"IDS_BTN_LOGIN_CAPTION", nullptr},
    {"IDS_BTN_LOGOUT_CAPTION", nullptr},
    {"IDS_WRONG_OLD_PIN_MSG", nullptr},
    {"IDS_WRONG_OLD_PIN_MSG_NO_RETRY", nullptr},
    {"IDS_CHANGE_PIN_SUCCESS_MSG", nullptr},
    {"IDS_PIN_TOO_SIMPLE_MSG", nullptr},
    {"IDS_LOGIN_STATUS", nullptr},
    {"IDS_WRONG_PIN_MSG_FMT", "%d"},
    {"IDS_WRONG_OLD_PIN_MSG_FMT", "%d"},
    {"IDS_SERIALNO", nullptr},
    {"IDS_DEFAULT_PIN_TIP", nullptr},
    {"IDS_NEWPIN_SAME_AS_OLDPIN", nullptr},
    {"IDS_NEWPIN_IS_NOT_MATCH_CONFIRM_PIN", nullptr},
    {"IDC_STATIC_SERIALNO", nullptr},
    {"IDC_STATIC_LOGIN", nullptr},
    {"IDC_EXIT", nullptr},
    {"IDC_BTN_LOGIN", nullptr},
    {"IDC_BTN_CHANGEPIN", nullptr},
    {"IDC_BTN_VIEWCERT", nullptr},
    {"IDC_LOGIN_TO", nullptr},
    {"IDC_PIN", nullptr},
    {"IDC_OLD_PIN", nullptr},
    {"IDC_NEW_PIN", nullptr},
    {"IDC_NEW_PIN2", nullptr},
    {"IDOK", nullptr},
    {"IDCANCEL", nullptr},
};

}  // namespace

// Backslash n and backslash r become control characters, a double backslash becomes one backslash,
// and any other escaped character stands for itself. A lone trailing backslash is dropped. The
// text is read once from left to right, so "\\\\n" gives a backslash followed by n, and multi-byte
// text passes through unchanged.
TEST(LanguageTexts, UnescapeText) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a\\nb", "a\nb"},  {"a\\rb", "a\rb"}, {"a\\\\b", "a\\b"}, {"\\q", "q"},
        {"a\\qb", "aqb"},   {"end\\", "end"},  {"\\\\n", "\\n"},   {"\\n\\n", "\n\n"},
        {"plain", "plain"}, {"", ""},          {"\\", ""},         {"中\\n文", "中\n文"},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        UnescapeText(&text);
        EXPECT_EQ(text, c.out) << c.in;
    }
}

// Only the first placeholder of the given conversion is filled, and "%%" becomes "%" both before
// and after it. A "%" before any other character, or at the very end, stays as it is. The inserted
// value is not scanned again, so the "%d" inside it survives. With 'd', "%s%n" has no match and
// comes back unchanged.
TEST(LanguageTexts, FillTextPlaceholder) {
    const struct {
        const char* text;
        char conversion;
        const char* value;
        const char* filled;
    } cases[] = {
        {"修改%s的密码", 's', "Alpha", "修改Alpha的密码"},
        {"%s and %s", 's', "X", "X and %s"},
        {"100%% of %s", 's', "X", "100% of X"},
        {"%s%n", 's', "X", "X%n"},
        {"%s%n", 'd', "3", "%s%n"},
        {"%d tries, 100%%", 'd', "3", "3 tries, 100%"},
        {"%%d and %d", 'd', "2", "%d and 2"},
        {"50% off %d", 'd', "2", "50% off 2"},
        {"trailing %", 'd', "2", "trailing %"},
        {"a name with %d in it: %s", 's', "%d", "a name with %d in it: %d"},
        {"no placeholder", 's', "X", "no placeholder"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FillTextPlaceholder(c.text, c.conversion, c.value), c.filled) << c.text;
}

// A complex PIN is 6 to 16 ASCII letters and digits with at least one upper-case and one
// lower-case letter; a digit is not required. Symbols, spaces, non-ASCII letters and lengths of 5
// or 17 all fail.
TEST(LanguageTexts, IsPinComplex) {
    const struct {
        const char* pin;
        bool complex;
    } cases[] = {
        {"Abcdef", true},   {"A1b2C3", true},
        {"Ab1234", true},   {"Abcdefghijklmnop", true},
        {"abcdef1", false}, {"ABCDEF1", false},
        {"Abc-def", false}, {"Ab 123x", false},
        {"Abcde", false},   {"Abcdefghijklmnopq", false},
        {"", false},        {"Äbcdef", false},
        {"123456", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsPinComplex(c.pin), c.complex) << c.pin;
}

// 1028 selects zh-TW and 2052 selects zh-CN; the other ids tried, 1033, 1031 and 0, all get en-US.
TEST_F(LanguageFiles, TheFileFollowsTheLanguage) {
    const struct {
        std::uint16_t languageId;
        const char* tag;
    } cases[] = {{1028, "zh-TW"}, {2052, "zh-CN"}, {1033, "en-US"}, {1031, "en-US"}, {0, "en-US"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.languageId);
        ASSERT_EQ(m_folder.Select(c.languageId), 0);
        EXPECT_EQ(Text("IDS_APP_CAPTION", IDS_APP_CAPTION), std::string("caption ") + c.tag);
    }
}

TEST_F(LanguageFiles, ValuesAreUnescapedAndMissingOnesFallBack) {
    // Rewriting the en-US file replaces the fixture's version before Select, so only these three
    // keys are in it.
    m_folder.WriteLanguageFile("en-US",
                               "[Language]\nIDS_PIN_TOO_SIMPLE_MSG=Too simple.\\nUse letters.\n"
                               "IDS_WRONG_PIN_MSG=C:\\\\keys \\q\nIDS_LOGIN_STATUS=\n");
    ASSERT_EQ(m_folder.Select(1033), 0);
    EXPECT_EQ(Text("IDS_PIN_TOO_SIMPLE_MSG", IDS_PIN_TOO_SIMPLE_MSG), "Too simple.\nUse letters.");
    EXPECT_EQ(Text("IDS_WRONG_PIN_MSG", IDS_WRONG_PIN_MSG), "C:\\keys q");
    // A key missing from the file, or with an empty value, gives the built-in text.
    EXPECT_EQ(Text("IDS_USER_PIN_LOCKED", IDS_USER_PIN_LOCKED), "用户密码被锁定");
    EXPECT_EQ(Text("IDS_LOGIN_STATUS", IDS_LOGIN_STATUS), "已登录");
    // Built-in texts are not unescaped, and a text that neither has reads "??".
    EXPECT_EQ(Text("IDS_WRONG_PIN_MSG_NO_RETRY", IDS_WRONG_PIN_MSG_NO_RETRY),
              "密码不正确.\n是否重试?");
    std::string text;
    EXPECT_EQ(LoadLanguageText("IDS_NONE", 999, &text), -1);
    EXPECT_EQ(text, "??");
    // This key is in no written file, so its text comes from the built-in texts, and the call
    // still returns 0.
    EXPECT_EQ(LoadLanguageText("IDS_DEVICE_PULLED_OUT_MSG", IDS_DEVICE_PULLED_OUT_MSG, &text), 0);
    EXPECT_EQ(text, "USBKey已拔出，请插入");

    // No file for the language: built-in texts only.
    ProgramFolder empty;
    // Selecting a language in a folder with no file still returns 0.
    ASSERT_EQ(empty.Select(1033), 0);
    EXPECT_EQ(Text("IDS_PIN_TOO_SIMPLE_MSG", IDS_PIN_TOO_SIMPLE_MSG),
              "您的新密码的复杂度过低。\n\n密码必须是6-16位数字和字母的混合构成，\n"
              "并且包含至少一个大写字母，一个小写字母.");
}

// Select(1028) picks the zh-TW file, so the control's caption comes from that file, and a failed
// lookup leaves the text the control already had.
TEST_F(LanguageFiles, ControlsTakeOnlyTheFilesCaptions) {
    ASSERT_EQ(m_folder.Select(1028), 0);
    QLabel label("built in");
    EXPECT_EQ(SetControlText(&label, "IDC_PIN"), 0);
    EXPECT_EQ(label.text().toStdString(), "pin zh-TW");
    // A key only the built-in texts know does not reach a control.
    EXPECT_EQ(SetControlText(&label, "IDS_USER_PIN_LOCKED"), -1);
    EXPECT_EQ(label.text().toStdString(), "pin zh-TW");
}

// SelectLanguageFile joins folder, "/" and the file name, and the result must fit 260 bytes
// including the NUL. A longer path returns -2, shows one message with only an OK button, and
// leaves the built-in texts in use.
TEST_F(LanguageFiles, AFolderTooLongGivesTheMessageAndBuiltInTexts) {
    ASSERT_EQ(m_folder.Select(1033), 0);
    CRecordingPrompter prompter;
    // Folder, "/", "QXKManager_p11", "_en-US.usl" and the NUL: 234 + 26 bytes fit exactly.
    EXPECT_EQ(SelectLanguageFile(std::string(234, 'f'), 1033, &prompter), 0);
    EXPECT_TRUE(prompter.Prompts().empty());
    EXPECT_EQ(SelectLanguageFile(m_folder.Path() + "/" + std::string(240, 'f'), 1033, &prompter),
              -2);
    ASSERT_EQ(prompter.Prompts().size(), 1u);
    // The reported length includes the NUL: the folder's own length, its slash, the 240 f's, and
    // the same 26 bytes of slash, file name and NUL.
    const std::size_t length = m_folder.Path().size() + 1 + 240 + 26;
    EXPECT_EQ(prompter.Prompts()[0].text, "Language Config file (path + file) len(" +
                                              std::to_string(length) + ") > MAXlen(260)");
    EXPECT_EQ(prompter.Prompts()[0].buttons, PromptButtons::Ok);
    // After the rejected path, the caption is the built-in one and not the fixture's en-US value.
    EXPECT_EQ(Text("IDS_APP_CAPTION", IDS_APP_CAPTION), "NELQ UKey证书管理工具");
}

// The files the build puts beside the program hold every key, each value with the one
// placeholder its text is filled with and no other conversion.
TEST(ShippedLanguageFiles, HoldEveryKeyWithItsPlaceholder) {
    // Each shipped file is read with the same profile reader the program uses; a missing or empty
    // value reads as 0 characters and fails the case.
    for (const char* tag : {"en-US", "zh-TW", "zh-CN"}) {
        const std::string file =
            std::string(QXK_MANAGER_LANGUAGE_DIR) + "/" + ProgramFolder::FileName(tag);
        for (const ShippedKey& shipped : kShippedKeys) {
            SCOPED_TRACE(std::string(tag) + " " + shipped.key);
            char value[260];
            ASSERT_GT(GetPrivateProfileString("Language", shipped.key, "", value, sizeof value,
                                              file.c_str()),
                      0u);
            const std::string text = value;
            // Only the first '%' is compared with the placeholder, and any later '%' fails the
            // case, so "%%" cannot appear in a shipped text either.
            const std::size_t percent = text.find('%');
            if (!shipped.placeholder) {
                EXPECT_EQ(percent, std::string::npos);
                continue;
            }
            EXPECT_EQ(text.substr(percent, 2), shipped.placeholder);
            EXPECT_EQ(text.find('%', percent + 1), std::string::npos);
        }
    }
}
