/*
 * Runs the PIN verification dialog: the constructor builds and wires the widgets, _InitDialog
 * shows the tries left and arms the keyboard hook on slot 0, and _OnOK checks the length, copies
 * the slot and sends it to the device. The edit only ever shows masks while the hook buffer holds
 * the characters, so every attempt, every cancel and the destructor wipe the slots. m_bClosing is
 * set once a PIN is verified; after that OK and Cancel do nothing while a 500 ms timer accepts the
 * dialog.
 */
#include "safeui/DlgVerifyPIN.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>

#include "safeui/HookBuffer.h"
#include "safeui/MessageLine.h"
#include "safeui/PinAnswer.h"
#include "safeui/Texts.h"

namespace {

// A PIN is accepted at 6 to 16 characters; 16 also caps the edit, the hook slot and the soft keys.
constexpr int kMinPinLength = 6;
constexpr int kMaxPinLength = 16;
// In this dialog the PIN lives in slot 0 of the hook buffers, which the whole process shares.
constexpr int kPinSlot = 0;
constexpr int kCloseDelayMs = 500;

}  // namespace

CDlgVerifyPIN::CDlgVerifyPIN(IDevice* device, std::uint32_t pinType, RandomSource random)
    : CDlgBase(random),
      CSafeUI(device),
      m_nPinType(pinType),
      m_pMessage(new CMessageLine(Language(), Body())),
      m_pPinLabel(new QLabel(Body())),
      m_pPinEdit(new CEditSafe(Body())),
      m_pLengthHint(new QLabel(Body())),
      m_pOK(new QPushButton(Body())),
      m_pCancel(new QPushButton(Body())) {
    _LayOutControls();
    connect(m_pOK, &QPushButton::clicked, this, [this] { _OnOK(); });
    connect(m_pCancel, &QPushButton::clicked, this, [this] { reject(); });
    connect(m_pPinEdit, &CEditSafe::textChanged, this, [this] { _OnPinChanged(); });
    connect(m_pPinEdit, &CEditSafe::FocusEntered, this, [this] { _OnPinFocus(); });
    // Leaving the edit removes the hook, and _OnPinFocus installs it again when the edit regains
    // focus.
    connect(m_pPinEdit, &CEditSafe::FocusLeft, this, [this] { Hook().RemoveHook(); });
    _InitDialog();
}

CDlgVerifyPIN::~CDlgVerifyPIN() {
    // Hiding the window on the way out takes the focus from the edit: its signals must not
    // reach what is left of this object.
    m_pPinEdit->disconnect(this);
    // The hook goes and all three slots are wiped whether the dialog was accepted or cancelled.
    Hook().RemoveHook();
    ClearAllHookBuffers();
}

void CDlgVerifyPIN::reject() {
    // Once a PIN is verified, Cancel, Escape and the close box are ignored, so the result set by
    // the verification stays.
    if (m_bClosing) return;
    m_nResult = SAFEUI_RESULT_CANCELLED;
    // Cancelling frees the soft keys and wipes the slots before the base class closes the dialog.
    FreeKeyboardKeys();
    Hook().RemoveHook();
    ClearAllHookBuffers();
    CDlgBase::reject();
}

void CDlgVerifyPIN::_LayOutControls() {
    m_pMessage->setObjectName("messageLine");
    m_pPinLabel->setObjectName("pinLabel");
    m_pPinLabel->setWordWrap(true);
    m_pPinEdit->setObjectName("pinEdit");
    // The edit is at least kPinEditWidth wide, and wider when 16 masks would not fit whole.
    m_pPinEdit->setFixedWidth(std::max(kPinEditWidth, m_pPinEdit->WidthForMasks(kMaxPinLength)));
    m_pLengthHint->setObjectName("lengthHint");
    m_pLengthHint->setWordWrap(true);
    m_pOK->setObjectName("okButton");
    m_pOK->setDefault(true);
    m_pCancel->setObjectName("cancelButton");
    m_pCancel->setAutoDefault(false);
    // This dialog shows no soft keyboard.
    KeyboardToggle()->hide();

    auto* fields = new QHBoxLayout;
    fields->addWidget(m_pPinLabel, 1);
    fields->addWidget(m_pPinEdit);
    fields->addWidget(m_pLengthHint, 1);
    LayOutBody(m_pMessage, fields, m_pOK, m_pCancel);
}

void CDlgVerifyPIN::_InitDialog() {
    const bool user = m_nPinType == PIN_TYPE_USER;
    setWindowTitle(Text(user ? IDS_VERIFY_USER_PIN : IDS_VERIFY_SO_PIN));
    m_pOK->setText(Text(IDS_OK));
    m_pCancel->setText(Text(IDS_CANCEL));
    m_pPinLabel->setText(Text(user ? IDS_ENTER_PASSWORD : IDS_ENTER_SO_PASSWORD));
    KeepOnOneLine(m_pPinLabel);
    SetCurrentPinEdit(m_pPinEdit);
    RememberPinEdit(m_pPinEdit);
    SetSoftKeyMaxLength(kMaxPinLength);
    m_pLengthHint->setText(Text(IDS_PIN_LENGTH_HINT, {kMinPinLength, kMaxPinLength}));
    KeepOnOneLine(m_pLengthHint);
    m_pPinEdit->setMaxLength(kMaxPinLength);

    const PinOutcome tries = ShowTriesAtOpen(_Device(), m_nPinType, *m_pMessage);
    // Failed disables input and returns before the keys are built or the hook is installed; Locked
    // shows the locked message and disables input, but still goes on to arm the hook.
    if (tries == PinOutcome::Failed) {
        _DisableInputs();
        return;
    }
    if (tries == PinOutcome::Locked) {
        _ShowLocked();
        _DisableInputs();
    }

    BuildKeyboardKeys();
    // The slot is selected, capped at 16 and wiped before the hook goes in, so the first recorded
    // key starts an empty slot 0.
    SelectHookBuffer(kPinSlot);
    SetHookMaxLength(kMaxPinLength);
    ClearHookBuffer(kPinSlot);
    m_pPinEdit->setFocus(Qt::OtherFocusReason);
    Hook().InstallHook(m_pPinEdit);
}

void CDlgVerifyPIN::_OnPinFocus() {
    // The slot selection belongs to the whole process, so each focus reselects slot 0 as well as
    // reinstalling the hook.
    Hook().InstallHook(m_pPinEdit);
    SelectHookBuffer(kPinSlot);
}

void CDlgVerifyPIN::_OnPinChanged() {
    // Length counts masks. At exactly 16 the at-max message shows, and below 16 it goes. Any
    // length from 6 to 16 also clears a range message left by OK, so typing the sixth character
    // clears it.
    const qsizetype length = m_pPinEdit->text().size();
    if (length == kMaxPinLength)
        m_pMessage->Show(IDS_PIN_AT_MAX_LENGTH);
    else
        m_pMessage->ClearIfShowing(IDS_PIN_AT_MAX_LENGTH);
    if (length >= kMinPinLength && length <= kMaxPinLength)
        m_pMessage->ClearIfShowing(IDS_PIN_LENGTH_RANGE);
}

void CDlgVerifyPIN::_OnOK() {
    // After a verified PIN, a second OK during the close delay does nothing.
    if (m_bClosing) return;
    const qsizetype length = m_pPinEdit->text().size();
    // For example 5 masks, or none, show the range message without calling the device and leave
    // the typed masks in place for more input.
    if (length < kMinPinLength || length > kMaxPinLength) {
        m_pMessage->Show(IDS_PIN_LENGTH_RANGE, {kMinPinLength, kMaxPinLength});
        m_pPinEdit->setFocus(Qt::OtherFocusReason);
        return;
    }
    // The edit holds one mask per recorded character: when the counts differ the slot is
    // not what the user sees, and a try of the key would be wasted on it.
    HookPinCopy pin;
    CopyHookBuffer(&pin, kPinSlot);
    const char* pinText = reinterpret_cast<const char*>(pin.Data());
    if (static_cast<qsizetype>(std::strlen(pinText)) != length) {
        m_pMessage->Show(IDS_PIN_LENGTH_RANGE, {kMinPinLength, kMaxPinLength});
        // The edit and the slot are both emptied, so the next try starts with them in step.
        _AfterAttempt();
        return;
    }

    // The device is asked only here. lockedResult is FAILED for the user PIN and CANCELLED for the
    // SO PIN, and ShowPinAnswer takes it with the answer to give the kept result.
    const PinAnswer answer = InterpretPinStatus(_Device()->VerifyPIN(pinText, m_nPinType));
    const int lockedResult =
        m_nPinType == PIN_TYPE_USER ? SAFEUI_RESULT_FAILED : SAFEUI_RESULT_CANCELLED;
    m_nResult = ShowPinAnswer(answer, lockedResult, *m_pMessage);
    // On success the soft keys are freed before the edit and slot are cleared.
    if (answer.outcome == PinOutcome::Success) FreeKeyboardKeys();
    if (answer.outcome == PinOutcome::Locked) {
        _ShowLocked();
        _DisableInputs();
    }
    // Every answer, success included, empties the edit and the slot.
    _AfterAttempt();

    if (answer.outcome == PinOutcome::Success) {
        // Success disables input and Cancel too, and accepts only after 500 ms, so the message
        // stays on screen until then.
        m_bClosing = true;
        _DisableInputs();
        m_pCancel->setEnabled(false);
        QTimer::singleShot(kCloseDelayMs, this, [this] { CDlgBase::accept(); });
    }
}

void CDlgVerifyPIN::_ShowLocked() {
    const bool user = m_nPinType == PIN_TYPE_USER;
    // The locked message carries the retry limit read from the device.
    m_pMessage->Show(user ? IDS_USER_PIN_LOCKED : IDS_SO_PIN_LOCKED,
                     {GetMaxPinRetries(_Device(), m_nPinType)});
}

void CDlgVerifyPIN::_DisableInputs() {
    // Cancel stays enabled here, so a locked or failed dialog can still be closed.
    m_pPinEdit->setEnabled(false);
    m_pOK->setEnabled(false);
    KeyboardToggle()->setEnabled(false);
}

// The PIN is gone from the edit and the slot after every attempt.
void CDlgVerifyPIN::_AfterAttempt() {
    // After the edit and slot are cleared, focus returns to the empty edit for the next try.
    m_pPinEdit->clear();
    ClearHookBuffer(kPinSlot);
    m_pPinEdit->setFocus(Qt::OtherFocusReason);
    update();
}
