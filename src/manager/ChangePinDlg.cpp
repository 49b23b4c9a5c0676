/*
 * Builds the PIN-change form and enforces its rules in two places. A textChanged handler enables
 * OK only while all three fields have kMinPinChars characters. accept refuses, in this order, a
 * new PIN equal to the old one, one that differs from its confirmation, and one that fails
 * IsPinComplex. Each refusal loads its message, shows it through the prompter and focuses the
 * new-PIN field while the dialog stays open. After exec, callers read the PINs through GetOldPin
 * and GetNewPin.
 */
#include "manager/ChangePinDlg.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <string_view>

#include "manager/ControlText.h"
#include "manager/DialogParts.h"
#include "manager/LanguageTexts.h"
#include "manager/ManagerTextIds.h"
#include "manager/MessagePrompter.h"
#include "manager/PinRule.h"

CChangePinDlg::CChangePinDlg(const std::string& tokenName, IMessagePrompter* prompter,
                             QWidget* parent)
    : QDialog(parent), m_pPrompter(prompter) {
    std::string info;
    LoadLanguageText("IDS_CHANGE_PIN_INFO_FMT", IDS_CHANGE_PIN_INFO_FMT, &info);
    // The first %s of the loaded text takes the token name; any further %s stays as written.
    QLabel* infoLabel = MakePlainLabel(FillTextPlaceholder(info, 's', tokenName).c_str(), this);
    infoLabel->setObjectName("infoLabel");
    infoLabel->setWordWrap(true);
    QLabel* oldPinLabel = MakePlainLabel("原密码:", this);
    QLabel* newPinLabel = MakePlainLabel("新密码:", this);
    QLabel* confirmPinLabel = MakePlainLabel("确认:", this);
    m_pOldPinEdit = MakePinEdit(this, "oldPinEdit");
    m_pNewPinEdit = MakePinEdit(this, "newPinEdit");
    m_pConfirmPinEdit = MakePinEdit(this, "confirmPinEdit");
    SetControlText(newPinLabel, "IDC_NEW_PIN");
    SetControlText(confirmPinLabel, "IDC_NEW_PIN2");
    SetControlText(oldPinLabel, "IDC_OLD_PIN");

    auto* fields = new QGridLayout;
    fields->addWidget(oldPinLabel, 0, 0);
    fields->addWidget(m_pOldPinEdit, 0, 1);
    fields->addWidget(newPinLabel, 1, 0);
    fields->addWidget(m_pNewPinEdit, 1, 1);
    fields->addWidget(confirmPinLabel, 2, 0);
    fields->addWidget(m_pConfirmPinEdit, 2, 1);
    fields->setColumnStretch(1, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(infoLabel);
    layout->addLayout(fields);
    layout->addStretch();
    m_pOkButton = AddOkCancel(this, layout);
    SetProgramCaption(this);
    setMinimumWidth(360);

    for (QLineEdit* edit : {m_pOldPinEdit, m_pNewPinEdit, m_pConfirmPinEdit})
        connect(edit, &QLineEdit::textChanged, this, [this] { _UpdateOkButton(); });
    // Run once here so that OK starts disabled while the fields are empty.
    _UpdateOkButton();
}

std::uint32_t CChangePinDlg::GetOldPin(PinBytes* pin) const { return TakePin(m_pOldPinEdit, pin); }

std::uint32_t CChangePinDlg::GetNewPin(PinBytes* pin) const { return TakePin(m_pNewPinEdit, pin); }

void CChangePinDlg::accept() {
    // The first two checks compare the fields' text as typed, before any conversion to bytes.
    if (m_pNewPinEdit->text() == m_pOldPinEdit->text()) {
        _Refuse("IDS_NEWPIN_SAME_AS_OLDPIN", IDS_NEWPIN_SAME_AS_OLDPIN);
        return;
    }
    if (m_pNewPinEdit->text() != m_pConfirmPinEdit->text()) {
        _Refuse("IDS_NEWPIN_IS_NOT_MATCH_CONFIRM_PIN", IDS_NEWPIN_IS_NOT_MATCH_CONFIRM_PIN);
        return;
    }
    PinBytes newPin;
    const std::uint32_t length = GetNewPin(&newPin);
    // Only the first length bytes are checked, the count that TakePin reported.
    if (!IsPinComplex(std::string_view(reinterpret_cast<const char*>(newPin.Data()), length))) {
        _Refuse("IDS_PIN_TOO_SIMPLE_MSG", IDS_PIN_TOO_SIMPLE_MSG);
        _UpdateOkButton();
        return;
    }
    QDialog::accept();
}

void CChangePinDlg::_UpdateOkButton() {
    bool longEnough = true;
    for (const QLineEdit* edit : {m_pOldPinEdit, m_pNewPinEdit, m_pConfirmPinEdit})
        longEnough = longEnough && edit->text().size() >= kMinPinChars;
    m_pOkButton->setEnabled(longEnough);
}

void CChangePinDlg::_Refuse(const char* key, std::uint32_t id) {
    std::string text;
    LoadLanguageText(key, id, &text);
    m_pPrompter->Prompt(this, text, PromptIcon::Warning, PromptButtons::Ok);
    // Focus goes to the new PIN on every refusal, the confirmation mismatch included.
    m_pNewPinEdit->setFocus();
}
