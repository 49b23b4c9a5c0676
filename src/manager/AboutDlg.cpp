#include "manager/AboutDlg.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "manager/ControlText.h"
#include "manager/DialogParts.h"

void ShowAboutDialog(QWidget* parent) {
    QDialog dialog(parent);
    dialog.setObjectName("aboutDialog");
    SetProgramCaption(&dialog);
    auto* icon = new QLabel(&dialog);
    icon->setPixmap(dialog.style()->standardIcon(QStyle::SP_DriveHDIcon).pixmap(32, 32));
    auto* caption = MakePlainLabel(dialog.windowTitle().toUtf8().constData(), &dialog);
    auto* name = MakePlainLabel("QXKManager-P11", &dialog);
    auto* ok = new QPushButton(QString::fromUtf8("确定(&O)"), &dialog);
    ok->setDefault(true);
    SetControlText(ok, "IDOK");
    QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);

    auto* texts = new QVBoxLayout;
    texts->addWidget(caption);
    texts->addWidget(name);
    auto* row = new QHBoxLayout;
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addLayout(texts, 1);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addLayout(row);
    layout->addSpacing(8);
    layout->addWidget(ok, 0, Qt::AlignRight);
    dialog.setMinimumWidth(320);
    dialog.exec();
}
