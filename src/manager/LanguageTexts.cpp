#include "manager/LanguageTexts.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "manager/MessagePrompter.h"
#include "platform/Log.h"
#include "platform/PrivateProfile.h"

namespace {

constexpr const char* kFileBaseName = "QXKManager_p11";
constexpr const char* kSection = "Language";
// "_", the five-character language tag and ".usl".
constexpr std::size_t kSuffixLength = 10;
// Caps a value read from the file, its NUL included.
constexpr std::uint32_t kValueBufferSize = 260;

constexpr std::uint16_t kTraditionalChinese = 1028;
constexpr std::uint16_t kSimplifiedChinese = 2052;

struct LanguageFile {
    std::string name;
    bool exists = false;
};

// A function-local static, so it is built on first use whatever the order of static
// initialisation.
LanguageFile& TheLanguageFile() {
    static LanguageFile file;
    return file;
}

const char* LanguageTag(std::uint16_t languageId) {
    switch (languageId) {
        case kTraditionalChinese:
            return "zh-TW";
        case kSimplifiedChinese:
            return "zh-CN";
        default:
            return "en-US";
    }
}

bool IsFile(const std::string& name) {
    struct stat status {};
    return ::stat(name.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

std::string LanguageFileName(std::uint16_t languageId) {
    return std::string(kFileBaseName) + "_" + LanguageTag(languageId) + ".usl";
}

int SelectLanguageFile(const std::string& programFolder, std::uint16_t languageId,
                       IMessagePrompter* prompter) {
    LanguageFile& file = TheLanguageFile();
    // Reset first, so a refused name leaves no file chosen and later lookups use the built-in
    // texts.
    file = {};
    // For folder "/opt/m" this is 6 + 1 + 14 + 10 + 1 = 32 bytes; the 10 assumes a five-character
    // tag, which every tag from LanguageTag has.
    const std::size_t length =
        programFolder.size() + 1 + std::strlen(kFileBaseName) + kSuffixLength + 1;
    if (length > kMaxLanguageFileName) {
        char message[128];
        std::snprintf(message, sizeof message,
                      "Language Config file (path + file) len(%zu) > MAXlen(%zu)", length,
                      kMaxLanguageFileName);
        if (prompter) prompter->Prompt(nullptr, message, PromptIcon::Warning, PromptButtons::Ok);
        return -2;
    }
    file.name = programFolder + "/" + LanguageFileName(languageId);
    // A missing or non-regular file is not an error: 0 is still returned, and the built-in texts
    // are used.
    file.exists = IsFile(file.name);
    if (file.exists)
        QXLOG_INF("Texts from %s", file.name.c_str());
    else
        QXLOG_WRN("No language file %s: the built-in texts are shown.", file.name.c_str());
    return 0;
}

int LoadLanguageText(const char* key, std::uint32_t id, std::string* text) {
    const LanguageFile& file = TheLanguageFile();
    if (file.exists) {
        char value[kValueBufferSize];
        // The empty default makes a missing key read as length zero, which falls through to the
        // built-in text; an empty value in the file does the same.
        if (GetPrivateProfileString(kSection, key, "", value, sizeof value, file.name.c_str()) >
            0) {
            *text = value;
            UnescapeText(text);
            return 0;
        }
    }
    *text = BuiltInText(id);
    if (!text->empty()) return 0;
    *text = "??";
    return -1;
}

void UnescapeText(std::string* text) {
    std::size_t out = 0;
    for (std::size_t in = 0; in < text->size(); ++in) {
        char c = (*text)[in];
        if (c == '\\') {
            // A backslash at the end is dropped by breaking out before anything is written.
            if (++in == text->size()) break;
            c = (*text)[in];
            if (c == 'n') c = '\n';
            // Any other escaped character, a backslash included, is copied as itself.
            if (c == 'r') c = '\r';
        }
        (*text)[out++] = c;
    }
    text->resize(out);
}

// For example, "%d%%, %d" with 'd' and "3" gives "3%, %d", because only the first matching
// placeholder is filled.
std::string FillTextPlaceholder(std::string_view text, char conversion, std::string_view value) {
    std::string filled;
    bool placed = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hasNext = i + 1 < text.size();
        // %% is tested first, so "%%s" yields a literal "%s" rather than the value.
        if (text[i] == '%' && hasNext && text[i + 1] == '%') {
            filled += '%';
            ++i;
        } else if (text[i] == '%' && hasNext && text[i + 1] == conversion && !placed) {
            filled += value;
            placed = true;
            ++i;
        } else {
            filled += text[i];
        }
    }
    return filled;
}
