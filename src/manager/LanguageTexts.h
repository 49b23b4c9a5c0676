// The certificate manager's user texts: the language file chosen by the user's language,
// the texts built into the program, and the escapes and placeholders of their values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class IMessagePrompter;

// Bytes of the language file's full name, its terminating NUL included.
inline constexpr std::size_t kMaxLanguageFileName = 260;

// The language file of the language: "QXKManager_p11_<tag>.usl", tag as below.
std::string LanguageFileName(std::uint16_t languageId);

// Chooses "QXKManager_p11_<tag>.usl" in programFolder by the language: 1028 zh-TW, 2052
// zh-CN, any other en-US; the file is used when it exists. 0; or -2 when the name would be
// longer than kMaxLanguageFileName, after telling the user through prompter: only built-in
// texts are used then.
int SelectLanguageFile(const std::string& programFolder, std::uint16_t languageId,
                       IMessagePrompter* prompter);

// The value of key in section "Language" of the language file, unescaped, else the
// built-in text id (0 for none): 0. Otherwise "??" and -1.
int LoadLanguageText(const char* key, std::uint32_t id, std::string* text);

// The built-in text of id, empty when there is none.
std::string BuiltInText(std::uint32_t id);

// "\n", "\r" and "\\" become a line feed, a carriage return and one backslash; a backslash
// before any other character is dropped, and so is one at the end.
void UnescapeText(std::string* text);

// The text with its first "%s" or "%d" (conversion 's' or 'd') replaced by value and each
// "%%" by "%"; every other "%" stays as written.
std::string FillTextPlaceholder(std::string_view text, char conversion, std::string_view value);
