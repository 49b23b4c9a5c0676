// The PIN-change dialog: old PIN, new PIN and its confirmation. OK once each has six
// characters; it closes only when the new PIN differs from the old one, matches its
// confirmation and follows the PIN rule, and tells the user through the prompter otherwise.
// The texts stay for the next round when it is shown again.
#pragma once

#include <QDialog>
#include <cstdint>
#include <string>

#include "manager/PinEdit.h"

class IMessagePrompter;
class QLineEdit;
class QPushButton;

class CChangePinDlg final : public QDialog {
public:
    CChangePinDlg(const std::string& tokenName, IMessagePrompter* prompter,
                  QWidget* parent = nullptr);

    // The PINs typed, as at most 16 bytes each; each returns the length.
    std::uint32_t GetOldPin(PinBytes* pin) const;
    std::uint32_t GetNewPin(PinBytes* pin) const;

    void accept() override;

private:
    void _UpdateOkButton();
    // Tells the user why the new PIN is refused and puts the focus on it.
    void _Refuse(const char* key, std::uint32_t id);

    IMessagePrompter* m_pPrompter;
    QLineEdit* m_pOldPinEdit;
    QLineEdit* m_pNewPinEdit;
    QLineEdit* m_pConfirmPinEdit;
    QPushButton* m_pOkButton;
};
