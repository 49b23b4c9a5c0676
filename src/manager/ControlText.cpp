/*
 * Looks up a control's caption in the language file only, with no built-in fallback, and sets it
 * on a label or a button.
 */
#include "manager/ControlText.h"

#include <QAbstractButton>
#include <QLabel>
#include <string>

#include "manager/LanguageTexts.h"

int SetControlText(QWidget* control, const char* key) {
    std::string text;
    if (LoadLanguageText(key, 0, &text) != 0) return -1;
    const QString caption = QString::fromStdString(text);
    if (auto* label = qobject_cast<QLabel*>(control)) label->setText(caption);
    // A control that is neither a label nor a button keeps its text, yet the call still returns 0.
    if (auto* button = qobject_cast<QAbstractButton*>(control)) button->setText(caption);
    return 0;
}
