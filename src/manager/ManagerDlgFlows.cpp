// What the main window's buttons do: log-in and log-out, the PIN change and the certificate.
#include <QApplication>
#include <QTreeWidget>

#include "manager/CertificateViewDlg.h"
#include "manager/ChangePinDlg.h"
#include "manager/LanguageTexts.h"
#include "manager/ManagerDlg.h"
#include "manager/ManagerTextIds.h"
#include "manager/MessagePrompter.h"
#include "manager/TokenManager.h"
#include "manager/VerifyPinDlg.h"

namespace {

// A status whose bits, apart from the low four, equal 0x63C0 counts as a wrong PIN with tries
// left: 0x63C3 & 0xFFF0 is 0x63C0, and 0x63C3 & 0xF gives 3 tries.
constexpr CK_RV kTriesLeftMask = 0xFFF0;
constexpr CK_RV kTriesLeftMark = 0x63C0;

bool IsWrongPinWithTriesLeft(CK_RV status) { return (status & kTriesLeftMask) == kTriesLeftMark; }

// The key failed or is gone: no PIN was judged.
bool IsDeviceFailure(CK_RV status) {
    return status == CKR_DEVICE_ERROR || status == CKR_DEVICE_REMOVED ||
           status == CKR_TOKEN_NOT_PRESENT;
}

std::string Text(const char* key, std::uint32_t id) {
    std::string text;
    LoadLanguageText(key, id, &text);
    return text;
}

// The wait cursor for the lifetime of the object.
class CWaitCursor {
public:
    // QApplication override cursors stack, so each instance's restore undoes only its own wait
    // cursor.
    CWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~CWaitCursor() { QApplication::restoreOverrideCursor(); }
    CWaitCursor(const CWaitCursor&) = delete;
    CWaitCursor& operator=(const CWaitCursor&) = delete;
};

// Texts for a failed log-in; kChangePinTexts below fills the same three roles for a rejected old
// PIN.
const PinFailureTexts kLoginTexts = {
    {"IDS_WRONG_PIN_MSG", IDS_WRONG_PIN_MSG},
    {"IDS_WRONG_PIN_MSG_FMT", IDS_WRONG_PIN_MSG_FMT},
    {"IDS_WRONG_PIN_MSG_NO_RETRY", IDS_WRONG_PIN_MSG_NO_RETRY},
};
const PinFailureTexts kChangePinTexts = {
    {"IDS_WRONG_OLD_PIN_MSG", IDS_WRONG_OLD_PIN_MSG},
    {"IDS_WRONG_OLD_PIN_MSG_FMT", IDS_WRONG_OLD_PIN_MSG_FMT},
    {"IDS_WRONG_OLD_PIN_MSG_NO_RETRY", IDS_WRONG_OLD_PIN_MSG_NO_RETRY},
};

}  // namespace

void CQXKManagerDlg::_Inform(const std::string& text) {
    m_pPrompter->Prompt(this, text, PromptIcon::Information, PromptButtons::Ok);
}

// Returns true only when the user answers Yes to retrying after a wrong PIN. Every other outcome
// tells the user why and returns false, except kFlowCancelled, which returns false silently.
bool CQXKManagerDlg::_RepeatsAfter(CK_RV status, const PinFailureTexts& texts) {
    if (status == kFlowCancelled) return false;
    // A locked PIN or a failed or removed device ends the flow at once, with no offer to retry.
    if (status == CKR_PIN_LOCKED) {
        _Inform(Text("IDS_USER_PIN_LOCKED", IDS_USER_PIN_LOCKED));
        return false;
    }
    if (IsDeviceFailure(status)) {
        _Inform(Text("IDS_DEVICE_OPERATION_FAILED_MSG", IDS_DEVICE_OPERATION_FAILED_MSG));
        return false;
    }
    std::string question;
    if (status == CKR_PIN_INCORRECT) {
        question = Text(texts.wrongPin.key, texts.wrongPin.id);
    } else if (IsWrongPinWithTriesLeft(status)) {
        question = FillTextPlaceholder(Text(texts.triesLeft.key, texts.triesLeft.id), 'd',
                                       std::to_string(status & 0xF));
    } else {
        // Any other status counts as a failure with no retry: the noRetry text is shown and the
        // flow ends.
        _Inform(Text(texts.noRetry.key, texts.noRetry.id));
        return false;
    }
    return m_pPrompter->Prompt(this, question, PromptIcon::Information, PromptButtons::YesNo) ==
           PromptAnswer::Yes;
}

void CQXKManagerDlg::_OnLoginLogout() {
    const TokenEntryPtr token = _GetSelectedToken();
    if (!token) return;
    if (IsTokenLoggedIn(*token))
        _Logout(token);
    else
        _LoginLoop(token);
}

void CQXKManagerDlg::_OnChangePin() {
    const TokenEntryPtr token = _GetSelectedToken();
    if (token) _ChangePinFlow(token);
}

void CQXKManagerDlg::_OnViewCertificate() {
    const QTreeWidgetItem* item = m_pTree->currentItem();
    // Only a certificate item, one whose parent is a key rather than the root, is shown; the
    // certificate is looked up again by the id stored in the item's UserRole data.
    if (!item || !item->parent() || item->parent() == m_pRoot || !m_pManager) return;
    const CertEntryPtr certificate = m_pManager->FindCertificateById(
        static_cast<EntryId>(item->data(0, Qt::UserRole).toULongLong()));
    if (certificate) ShowCertificate(certificate->value, this);
}

// A key that failed to log out keeps what the tree shows of it.
void CQXKManagerDlg::_Logout(const TokenEntryPtr& token) {
    CK_RV status = CKR_OK;
    {
        // The wait cursor's scope ends before any message box, so prompts show the normal cursor.
        CWaitCursor wait;
        status = m_pManager->LogoutToken(token);
    }
    // Only a device failure is reported; any other status still re-reads the key, so the tree
    // shows its state as the module now reports it.
    if (IsDeviceFailure(status)) {
        _Inform(Text("IDS_DEVICE_OPERATION_FAILED_MSG", IDS_DEVICE_OPERATION_FAILED_MSG));
        return;
    }
    _AfterTokenChange(token);
}

// Re-reads the key from the module under a wait cursor, then rebuilds only that key's item, its
// certificates and the buttons; the rest of the tree is left as it is.
void CQXKManagerDlg::_AfterTokenChange(const TokenEntryPtr& token) {
    {
        CWaitCursor wait;
        m_pManager->RefreshToken(token);
    }
    _RefreshTokenSubtree(token);
}

void CQXKManagerDlg::_LoginLoop(const TokenEntryPtr& token) {
    // One PIN dialog serves every round, and its PIN is cleared before each showing, unlike the
    // PIN change dialog.
    CVerifyPinDlg dialog(DisplayName(*token), this);
    for (;;) {
        dialog.ClearPin();
        if (dialog.exec() != QDialog::Accepted) return;
        // The key may have been pulled while the dialog was open; the removed flag is checked
        // after the dialog closes and before any PIN goes to the module.
        if (token->removed) {
            _Inform(BuiltInText(IDS_DEVICE_PULLED_OUT_MSG));
            return;
        }
        CK_RV status = CKR_OK;
        {
            // The PIN bytes live only inside this block, so they are destroyed right after the
            // log-in call returns.
            PinBytes pin;
            const std::uint32_t length = dialog.GetPin(&pin);
            CK_ULONG triesLeft = 0;
            CWaitCursor wait;
            status = m_pManager->LoginToken(pin.Data(), length, CKU_USER, token, &triesLeft);
        }
        if (status == CKR_OK) {
            _AfterTokenChange(token);
            return;
        }
        // A wrong PIN the user agrees to retry loops back to a cleared dialog; any other failure
        // ends the loop.
        if (!_RepeatsAfter(status, kLoginTexts)) return;
    }
}

// The dialog keeps what was typed from one round to the next.
void CQXKManagerDlg::_ChangePinFlow(const TokenEntryPtr& token) {
    CChangePinDlg dialog(DisplayName(*token), m_pPrompter, this);
    for (;;) {
        if (dialog.exec() != QDialog::Accepted) return;
        if (token->removed) {
            _Inform(BuiltInText(IDS_DEVICE_PULLED_OUT_MSG));
            return;
        }
        CK_RV status = CKR_OK;
        {
            PinBytes oldPin, newPin;
            const std::uint32_t oldLength = dialog.GetOldPin(&oldPin);
            const std::uint32_t newLength = dialog.GetNewPin(&newPin);
            CK_ULONG triesLeft = 0;
            CWaitCursor wait;
            status = m_pManager->ChangeTokenPin(oldPin.Data(), oldLength, newPin.Data(), newLength,
                                                token, &triesLeft);
        }
        // Success is announced before the refresh, so the key's item updates only after the user
        // closes the message.
        if (status == CKR_OK) {
            _Inform(Text("IDS_CHANGE_PIN_SUCCESS_MSG", IDS_CHANGE_PIN_SUCCESS_MSG));
            _AfterTokenChange(token);
            return;
        }
        if (!_RepeatsAfter(status, kChangePinTexts)) return;
    }
}
