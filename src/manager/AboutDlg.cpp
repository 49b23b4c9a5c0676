/*
 * Shows the About box modally; its caption and program text come from the language file when it
 * has them and otherwise from fixed strings, and the OK button accepts the dialog.
 */
#include "manager/AboutDlg.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <string>

#include "manager/ControlText.h"
#include "manager/DialogParts.h"
#include "manager/LanguageTexts.h"

void ShowAboutDialog(QWidget* parent) {
    QDialog dialog(parent);
    dialog.setObjectName("aboutDialog");
    std::string caption;
    if (LoadLanguageText("IDS_ABOUT_CAPTION", 0, &caption) != 0) caption = "关于QXKManager管理工具";
    dialog.setWindowTitle(QString::fromStdString(caption));
    auto* icon = new QLabel(&dialog);
    // Taken from the dialog's window icon, which Qt falls back to the application's icon for when
    // none is set.
    icon->setPixmap(dialog.windowIcon().pixmap(32, 32));
    auto* name = MakePlainLabel("QXKManager证书管理工具", &dialog);
    name->setObjectName("aboutText");
    SetControlText(name, "IDC_STATIC_ABOUT");
    auto* ok = new QPushButton(QString::fromUtf8("确定(&O)"), &dialog);
    ok->setDefault(true);
    SetControlText(ok, "IDOK");
    QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);

    auto* row = new QHBoxLayout;
    row->addWidget(icon, 0, Qt::AlignTop);
    // Stretch factor 1 gives the text all the width left beside the icon.
    row->addWidget(name, 1);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addLayout(row);
    layout->addSpacing(8);
    layout->addWidget(ok, 0, Qt::AlignRight);
    dialog.setMinimumWidth(320);
    dialog.exec();
}
