// The verify PIN dialog for the user PIN (type 0) or the SO PIN (type 2): shows the tries
// left, verifies the PIN typed into the hook buffer on the key and keeps the outcome as
// the result. Success closes it after half a second; a wrong PIN leaves it open for
// another try; a locked PIN leaves only Cancel.
#pragma once

#include <cstdint>

#include "device/Device.h"
#include "safeui/DlgBase.h"
#include "safeui/SafeUIObject.h"

class CMessageLine;
class QLabel;
class QPushButton;

class CDlgVerifyPIN : public CDlgBase, public CSafeUI {
    Q_OBJECT

public:
    // pinType: PIN_TYPE_USER or PIN_TYPE_SO.
    CDlgVerifyPIN(IDevice* device, std::uint32_t pinType, RandomSource random = FillSystemRandom);
    ~CDlgVerifyPIN() override;

    // Cancel, Escape and the close box.
    void reject() override;

private:
    IDevice* _Device() const { return static_cast<IDevice*>(m_pContext); }
    void _LayOutControls();
    void _InitDialog();
    void _OnOK();
    void _OnPinChanged();
    void _OnPinFocus();
    void _ShowLocked();
    void _DisableInputs();
    void _AfterAttempt();

    std::uint32_t m_nPinType;
    CMessageLine* m_pMessage;
    QLabel* m_pPinLabel;
    CEditSafe* m_pPinEdit;
    QLabel* m_pLengthHint;
    QPushButton* m_pOK;
    QPushButton* m_pCancel;
    // Verified: the dialog is closing and no input counts any more.
    bool m_bClosing = false;
};
