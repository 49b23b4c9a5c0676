/*
 * Builds the pieces that the PIN dialogs share: plain-text labels, the program's title, and an OK
 * and Cancel row. The row's captions come from the language file, and the buttons keep their fixed
 * texts when the file has no value.
 */
#include "manager/DialogParts.h"

#include <QBoxLayout>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <string>

#include "manager/ControlText.h"
#include "manager/LanguageTexts.h"
#include "manager/ManagerTextIds.h"

QLabel* MakePlainLabel(const char* text, QWidget* parent) {
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    // PlainText makes text such as a token name containing "<" show as written instead of as
    // markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

void SetProgramCaption(QWidget* window) {
    std::string caption;
    // Falls back to the built-in IDS_APP_CAPTION text when the file lacks the key.
    LoadLanguageText("IDS_APP_CAPTION", IDS_APP_CAPTION, &caption);
    window->setWindowTitle(QString::fromStdString(caption));
}

QPushButton* AddOkCancel(QDialog* dialog, QBoxLayout* layout) {
    auto* ok = new QPushButton(QString::fromUtf8("确定(&O)"), dialog);
    ok->setObjectName("okButton");
    ok->setDefault(true);
    auto* cancel = new QPushButton(QString::fromUtf8("取消(&C)"), dialog);
    cancel->setObjectName("cancelButton");
    // Without a key in the language file, the fixed captions set above stay.
    SetControlText(ok, "IDOK");
    SetControlText(cancel, "IDCANCEL");
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);

    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(ok);
    row->addWidget(cancel);
    layout->addLayout(row);
    return ok;
}
