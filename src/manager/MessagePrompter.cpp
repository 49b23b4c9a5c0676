/*
 * Implements the prompter with a modal QMessageBox whose icon and buttons follow the enums.
 */
#include "manager/MessagePrompter.h"

#include <QMessageBox>

#include "manager/DialogParts.h"

PromptAnswer CMessageBoxPrompter::Prompt(QWidget* parent, const std::string& text, PromptIcon icon,
                                         PromptButtons buttons) {
    QMessageBox box(
        icon == PromptIcon::Warning ? QMessageBox::Warning : QMessageBox::Information, QString(),
        QString::fromStdString(text),
        buttons == PromptButtons::YesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok,
        parent);
    SetProgramCaption(&box);
    // Plain text, so markup-like characters in a message show as typed.
    box.setTextFormat(Qt::PlainText);
    // With this, Escape gives No rather than an unset answer.
    if (buttons == PromptButtons::YesNo) box.setEscapeButton(QMessageBox::No);
    const int answer = box.exec();
    // With OK only, every way of closing counts as Ok, whatever exec returned.
    if (buttons == PromptButtons::Ok) return PromptAnswer::Ok;
    return answer == QMessageBox::Yes ? PromptAnswer::Yes : PromptAnswer::No;
}
