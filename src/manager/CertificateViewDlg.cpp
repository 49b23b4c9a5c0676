/*
 * Prints a DER certificate to text through PrintX509Certificate and shows the result in a
 * read-only text view with an OK button, titled with the program's caption.
 */
#include "manager/CertificateViewDlg.h"

#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "manager/ControlText.h"
#include "manager/DialogParts.h"
#include "platform/CertX509.h"

CCertificateViewDlg::CCertificateViewDlg(const std::string& text, QWidget* parent)
    : QDialog(parent) {
    auto* view = new QPlainTextEdit(QString::fromStdString(text), this);
    view->setObjectName("certificateText");
    view->setReadOnly(true);
    // No wrapping and a fixed-width font keep the printed columns and hex dumps lined up.
    view->setLineWrapMode(QPlainTextEdit::NoWrap);
    view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    auto* ok = new QPushButton(QString::fromUtf8("确定(&O)"), this);
    ok->setObjectName("okButton");
    ok->setDefault(true);
    SetControlText(ok, "IDOK");
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(view);
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(ok);
    layout->addLayout(row);
    SetProgramCaption(this);
    resize(640, 480);
}

void ShowCertificate(const std::vector<std::uint8_t>& der, QWidget* parent) {
    std::string text;
    // Any status other than QXR_OK returns without showing a dialog or a message.
    if (PrintX509Certificate(der.data(), der.size(), &text) != QXR_OK) return;
    CCertificateViewDlg dialog(text, parent);
    dialog.exec();
}
