// The log-in dialog: the token's name and its PIN; OK once the PIN has six characters.
#pragma once

#include <QDialog>
#include <cstdint>
#include <string>

#include "manager/PinEdit.h"

class QLineEdit;
class QPushButton;

class CVerifyPinDlg final : public QDialog {
public:
    explicit CVerifyPinDlg(const std::string& tokenName, QWidget* parent = nullptr);

    void ClearPin();
    // The PIN typed, as at most 16 bytes; returns its length.
    std::uint32_t GetPin(PinBytes* pin) const;

private:
    void _UpdateOkButton();

    QLineEdit* m_pPinEdit;
    QPushButton* m_pOkButton;
};
