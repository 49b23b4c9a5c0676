// The manager's message boxes with Qt's own button texts in the language of the program's
// texts: English before any translation, then Simplified and Traditional Chinese. A binary of
// its own: the translations stay installed in its application.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <string>

#include "manager/LanguageTexts.h"
#include "manager/ManagerTextIds.h"
#include "manager/MessagePrompter.h"
#include "manager/ModalAnswer.h"
#include "manager/ProgramFolder.h"
#include "qtlocale/QtLocale.h"
#include "support/Screenshot.h"

namespace {

// The Yes and No buttons' texts of a question the manager asks.
std::pair<std::string, std::string> AskedButtons(const char* screenshot) {
    std::pair<std::string, std::string> texts;
    ModalAnswer<QMessageBox> answer([&](QMessageBox* box) {
        texts = {box->button(QMessageBox::Yes)->text().toStdString(),
                 box->button(QMessageBox::No)->text().toStdString()};
        SaveScreenshot(box, screenshot);
        box->done(QMessageBox::No);
    });
    std::string question;
    LoadLanguageText("IDS_WRONG_PIN_MSG_FMT", IDS_WRONG_PIN_MSG_FMT, &question);
    CMessageBoxPrompter prompter;
    EXPECT_EQ(prompter.Prompt(nullptr, FillTextPlaceholder(question, 'd', "2"), PromptIcon::Information,
                              PromptButtons::YesNo),
              PromptAnswer::No);
    return texts;
}

}  // namespace

TEST(QtTranslations, MessageBoxButtonsSpeakTheProgramsLanguage) {
    ProgramFolder folder;
    for (const char* tag : {"en-US", "zh-CN", "zh-TW"}) folder.CopyShippedLanguageFile(tag);

    ASSERT_EQ(folder.Select(1033), 0);
    EXPECT_FALSE(InstallQtTranslations(1033)) << "English is Qt's own";
    EXPECT_EQ(AskedButtons("en-US"), std::make_pair(std::string("&Yes"), std::string("&No")));

    const struct {
        std::uint16_t languageId;
        const char* tag;
        const char* yes;
    } cases[] = {{2052, "zh-CN", "是"}, {1028, "zh-TW", "是"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        ASSERT_EQ(folder.Select(c.languageId), 0);
        ASSERT_TRUE(InstallQtTranslations(c.languageId)) << "qt6-translations-l10n is installed";
        const auto [yes, no] = AskedButtons(c.tag);
        EXPECT_NE(yes.find(c.yes), std::string::npos) << yes;
        EXPECT_EQ(no.find("No"), std::string::npos) << no;
    }
}
