/*
 * A modal log-in dialog that shows the token's name above a PIN field and OK and Cancel buttons.
 * OK stays enabled only while the field holds at least kMinPinChars characters, rechecked on every
 * text change. Callers read the typed PIN through GetPin, which passes it to TakePin, and can
 * empty the field with ClearPin.
 */
#include "manager/VerifyPinDlg.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "manager/ControlText.h"
#include "manager/DialogParts.h"

CVerifyPinDlg::CVerifyPinDlg(const std::string& tokenName, QWidget* parent) : QDialog(parent) {
    QLabel* loginTo = MakePlainLabel("登录到  ", this);
    QLabel* name = MakePlainLabel(tokenName.c_str(), this);
    name->setObjectName("tokenName");
    QLabel* pinLabel = MakePlainLabel("密码:", this);
    m_pPinEdit = MakePinEdit(this, "pinEdit");
    SetControlText(loginTo, "IDC_LOGIN_TO");
    SetControlText(pinLabel, "IDC_PIN");

    auto* fields = new QGridLayout;
    fields->addWidget(loginTo, 0, 0);
    fields->addWidget(name, 0, 1);
    fields->addWidget(pinLabel, 1, 0);
    fields->addWidget(m_pPinEdit, 1, 1);
    fields->setColumnStretch(1, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(fields);
    layout->addStretch();
    m_pOkButton = AddOkCancel(this, layout);
    SetProgramCaption(this);
    setMinimumWidth(340);

    // The lambda runs on every edit, including the one ClearPin makes, so OK follows the field's
    // length at all times.
    connect(m_pPinEdit, &QLineEdit::textChanged, this, [this] { _UpdateOkButton(); });
    // Called once before any typing, so OK starts in the state the empty field calls for.
    _UpdateOkButton();
}

void CVerifyPinDlg::ClearPin() { m_pPinEdit->clear(); }

std::uint32_t CVerifyPinDlg::GetPin(PinBytes* pin) const { return TakePin(m_pPinEdit, pin); }

void CVerifyPinDlg::_UpdateOkButton() {
    // size() counts the QString's UTF-16 units, not bytes.
    m_pOkButton->setEnabled(m_pPinEdit->text().size() >= kMinPinChars);
}
