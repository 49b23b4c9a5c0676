// A temporary program folder holding the language files a test writes or copies there,
// chosen as the language file's folder for the lifetime of the object.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "manager/LanguageTexts.h"
#include "support/TempFolder.h"

class ProgramFolder {
public:
    std::string Path() const { return m_folder.Path().string(); }

    // "QXKManager_p11_<tag>.usl" with the content given.
    void WriteLanguageFile(const std::string& tag, const std::string& content) const {
        std::ofstream(FileOf(tag), std::ios::binary) << content;
    }

    // The language file the build puts beside the program.
    void CopyShippedLanguageFile(const std::string& tag) const {
        std::filesystem::copy_file(std::string(QXK_MANAGER_LANGUAGE_DIR) + "/" + FileName(tag),
                                   FileOf(tag));
    }

    int Select(std::uint16_t languageId, IMessagePrompter* prompter = nullptr) const {
        return SelectLanguageFile(Path(), languageId, prompter);
    }

    static std::string FileName(const std::string& tag) { return "QXKManager_p11_" + tag + ".usl"; }

private:
    std::filesystem::path FileOf(const std::string& tag) const {
        return m_folder.Path() / FileName(tag);
    }

    TempFolder m_folder;
};
