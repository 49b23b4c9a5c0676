#include "manager/MessagePrompter.h"

#include <QMessageBox>

#include "manager/LanguageTexts.h"
#include "manager/ManagerTextIds.h"

PromptAnswer CMessageBoxPrompter::Prompt(QWidget* parent, const std::string& text, PromptIcon icon,
                                         PromptButtons buttons) {
    std::string caption;
    LoadLanguageText("IDS_APP_CAPTION", IDS_APP_CAPTION, &caption);
    QMessageBox box(
        icon == PromptIcon::Warning ? QMessageBox::Warning : QMessageBox::Information,
        QString::fromStdString(caption), QString::fromStdString(text),
        buttons == PromptButtons::YesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok,
        parent);
    box.setTextFormat(Qt::PlainText);
    if (buttons == PromptButtons::YesNo) box.setEscapeButton(QMessageBox::No);
    const int answer = box.exec();
    if (buttons == PromptButtons::Ok) return PromptAnswer::Ok;
    return answer == QMessageBox::Yes ? PromptAnswer::Yes : PromptAnswer::No;
}
