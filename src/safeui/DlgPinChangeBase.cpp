/*
 * Runs the PIN dialog flow shared by its subclasses. The constructor lays out three labelled
 * edits, a message line, OK and Cancel, and _InitDialog reports the tries left and gives the
 * keyboard hook to the first editable edit. Entering a later edit moves the hook and its buffer
 * slot there, but only while the edit above holds 6 to 16 characters. OK reads the PINs from the
 * hook buffers, checks them and calls CallDevice once, then clears every editable edit and slot;
 * Cancel and the destructor clear the slots as well.
 */
#include "safeui/DlgPinChangeBase.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>

#include "safeui/BtnEx.h"
#include "safeui/HookBuffer.h"
#include "safeui/MessageLine.h"
#include "safeui/PinAnswer.h"
#include "safeui/Texts.h"

namespace {

// PIN lengths run from 6 to 16 inclusive. 16 also caps the edits, the soft keyboard and the hook
// buffers.
constexpr int kMinPinLength = 6;
constexpr int kMaxPinLength = 16;

// The edits' object names and the texts that OK shows for each one left empty.
constexpr const char* kEditNames[] = {"firstPinEdit", "secondPinEdit", "thirdPinEdit"};
constexpr const char* kLabelNames[] = {"firstPinLabel", "secondPinLabel", "thirdPinLabel"};
constexpr std::uint32_t kEmptyOnOkIds[] = {IDS_ORIGINAL_PIN_EMPTY, IDS_NEW_PIN_EMPTY,
                                           IDS_CONFIRMATION_EMPTY};

bool IsPinLength(qsizetype length) { return length >= kMinPinLength && length <= kMaxPinLength; }

}  // namespace

CDlgPinChangeBase::CDlgPinChangeBase(IDevice* device, const PinChangeKind& kind,
                                     RandomSource random)
    : CDlgBase(random),
      CSafeUI(device),
      m_kind(kind),
      m_pMessage(new CMessageLine(Language(), Body())),
      m_pLengthHint(new QLabel(Body())),
      m_pOK(new CBtnEx(Body())),
      m_pCancel(new CBtnEx(Body())) {
    // Each edit's index is captured in its lambdas and doubles as its hook buffer slot, so edit 1
    // always reads slot 1.
    for (int edit = 0; edit < kEditCount; ++edit) {
        m_labels[edit] = new QLabel(Body());
        m_edits[edit] = new CEditSafe(Body());
        connect(m_edits[edit], &CEditSafe::FocusEntered, this,
                [this, edit] { _OnEditEntered(edit); });
        // Leaving an edit drops the hook at once. The next edit entered installs it again through
        // _TakeKeys.
        connect(m_edits[edit], &CEditSafe::FocusLeft, this, [this, edit] {
            Hook().RemoveHook();
            RememberPinEdit(m_edits[edit]);
        });
        connect(m_edits[edit], &CEditSafe::textChanged, this,
                [this, edit] { _OnEditChanged(edit); });
    }
    _LayOutControls();
    connect(m_pOK, &QPushButton::clicked, this, [this] { _OnOK(); });
    connect(m_pCancel, &QPushButton::clicked, this, [this] { reject(); });
    _InitDialog();
}

CDlgPinChangeBase::~CDlgPinChangeBase() {
    // Hiding the window on the way out takes the focus from an edit: its signals must not
    // reach what is left of this object.
    for (CEditSafe* edit : m_edits) edit->disconnect(this);
    Hook().RemoveHook();
    ClearAllHookBuffers();
}

void CDlgPinChangeBase::reject() {
    // The result is set to cancelled first. The soft keys and hook buffers are then released so
    // that no typed PIN stays behind.
    m_nResult = SAFEUI_RESULT_CANCELLED;
    FreeKeyboardKeys();
    Hook().RemoveHook();
    ClearAllHookBuffers();
    CDlgBase::reject();
}

void CDlgPinChangeBase::_LayOutControls() {
    m_pMessage->setObjectName("messageLine");
    m_pLengthHint->setObjectName("lengthHint");
    m_pLengthHint->setWordWrap(true);
    m_pOK->setObjectName("okButton");
    m_pOK->setDefault(true);
    m_pCancel->setObjectName("cancelButton");
    m_pCancel->setAutoDefault(false);
    // With a fixed first PIN the soft keyboard toggle is hidden.
    if (m_kind.fixedFirstPin) KeyboardToggle()->hide();

    auto* fields = new QGridLayout;
    for (int edit = 0; edit < kEditCount; ++edit) {
        m_labels[edit]->setObjectName(kLabelNames[edit]);
        m_labels[edit]->setWordWrap(true);
        m_edits[edit]->setObjectName(kEditNames[edit]);
        // Each edit is at least kPinEditWidth wide, and wider if 16 masks need more room.
        m_edits[edit]->setFixedWidth(
            std::max(kPinEditWidth, m_edits[edit]->WidthForMasks(kMaxPinLength)));
        fields->addWidget(m_labels[edit], edit, 0);
        fields->addWidget(m_edits[edit], edit, 1);
    }
    // The length hint spans rows 0 and 1 of the third column.
    fields->addWidget(m_pLengthHint, 0, 2, 2, 1, Qt::AlignTop);
    fields->setColumnStretch(0, 1);
    fields->setColumnStretch(2, 1);
    LayOutBody(m_pMessage, fields, m_pOK, m_pCancel);
}

void CDlgPinChangeBase::_InitDialog() {
    setWindowTitle(Text(m_kind.captionId));
    m_labels[0]->setText(Text(m_kind.firstLabelId));
    m_labels[1]->setText(Text(IDS_ENTER_NEW_PASSWORD));
    m_labels[2]->setText(Text(IDS_REENTER_NEW_PASSWORD));
    m_pOK->setText(Text(IDS_OK));
    m_pCancel->setText(Text(IDS_CANCEL));
    SetSoftKeyMaxLength(kMaxPinLength);
    m_pLengthHint->setText(Text(IDS_PIN_LENGTH_HINT, {kMinPinLength, kMaxPinLength}));
    KeepOnOneLine(m_pLengthHint);
    for (QLabel* label : m_labels) KeepOnOneLine(label);
    for (CEditSafe* edit : m_edits) edit->setMaxLength(kMaxPinLength);
    // The fixed PIN is never typed. Its edit only shows as many masks as the PIN has characters,
    // and _OnOK puts the PIN itself in place of slot 0.
    if (m_kind.fixedFirstPin) {
        m_edits[0]->setText(
            QString(static_cast<qsizetype>(std::strlen(m_kind.fixedFirstPin)), CEditSafe::kMask));
        m_edits[0]->setEnabled(false);
    }

    // A failed query disables the inputs and skips the keyboard and hook setup, leaving only
    // Cancel. A locked PIN still gets that setup, with its inputs disabled.
    const PinOutcome tries = ShowTriesAtOpen(Device(), m_kind.triesPinType, *m_pMessage);
    if (tries == PinOutcome::Failed) {
        _DisableInputs();
        return;
    }
    if (tries == PinOutcome::Locked) {
        _ShowLocked();
        _DisableInputs();
    }

    BuildKeyboardKeys();
    SetHookMaxLength(kMaxPinLength);
    ClearAllHookBuffers();
    // With a fixed first PIN, edit 1 is the first editable edit and gets the hook.
    RememberPinEdit(m_edits[_FirstEditableEdit()]);
    m_edits[_FirstEditableEdit()]->setFocus(Qt::OtherFocusReason);
    _TakeKeys(_FirstEditableEdit());
}

void CDlgPinChangeBase::_TakeKeys(int edit) {
    Hook().InstallHook(m_edits[edit]);
    SelectHookBuffer(edit);
    SetCurrentPinEdit(m_edits[edit]);
}

// An edit takes keys only once the one before it holds a PIN of a possible length.
void CDlgPinChangeBase::_OnEditEntered(int edit) {
    // Edit 0 has nothing before it and always takes keys. For example, entering edit 2 while edit
    // 1 holds 4 characters shows the range message and sends focus back to edit 1.
    if (edit > 0) {
        const qsizetype before = m_edits[edit - 1]->text().size();
        if (before == 0) {
            m_pMessage->Show(edit == 1 ? m_kind.firstEmptyOnEntryId : m_kind.secondEmptyOnEntryId);
            _Refocus(edit - 1);
            return;
        }
        if (!IsPinLength(before)) {
            m_pMessage->Show(IDS_PIN_LENGTH_RANGE, {kMinPinLength, kMaxPinLength});
            _Refocus(edit - 1);
            return;
        }
    }
    _TakeKeys(edit);
}

void CDlgPinChangeBase::_OnEditChanged(int edit) {
    const qsizetype length = m_edits[edit]->text().size();
    // At exactly 16 characters the max-length notice appears, and any other length removes it. A
    // valid length clears the range notice, and any text clears this edit's empty notice.
    if (length == kMaxPinLength)
        m_pMessage->Show(IDS_PIN_AT_MAX_LENGTH);
    else
        m_pMessage->ClearIfShowing(IDS_PIN_AT_MAX_LENGTH);
    if (IsPinLength(length)) m_pMessage->ClearIfShowing(IDS_PIN_LENGTH_RANGE);
    if (length > 0) m_pMessage->ClearIfShowing(kEmptyOnOkIds[edit]);
}

void CDlgPinChangeBase::_OnOK() {
    // The PINs come from copies of the hook buffers, not from the edit text, which holds masks.
    std::array<HookPinCopy, kEditCount> copies;
    std::array<const char*, kEditCount> pins;
    for (int edit = 0; edit < kEditCount; ++edit) {
        CopyHookBuffer(&copies[edit], edit);
        pins[edit] = reinterpret_cast<const char*>(copies[edit].Data());
    }
    if (m_kind.fixedFirstPin) pins[0] = m_kind.fixedFirstPin;

    if (!_CheckPinLengths(pins)) return;
    // The checks run in order: lengths, the default literal, old against new, then new against
    // confirmation. The first failure shows its message and stops before the device is called.
    if (std::strcmp(pins[1], m_kind.defaultLiteral) == 0) {
        m_pMessage->Show(IDS_NEW_PIN_IS_DEFAULT);
        return;
    }
    if (std::strcmp(pins[0], pins[1]) == 0) {
        m_pMessage->Show(IDS_NEW_PIN_IS_OLD);
        _Refocus(1);
        return;
    }
    if (std::strcmp(pins[1], pins[2]) != 0) {
        m_pMessage->Show(IDS_CONFIRMATION_DIFFERS);
        _Refocus(2);
        return;
    }

    // The device is called once per OK. ShowPinAnswer receives the answer with the kind's
    // lockedResult, and its return becomes the dialog's result.
    const PinAnswer answer = InterpretPinStatus(CallDevice(pins[0], pins[1]));
    m_nResult = ShowPinAnswer(answer, m_kind.lockedResult, *m_pMessage);
    // Soft keys are freed only on success, because a wrong PIN keeps the dialog open for another
    // try.
    if (answer.outcome == PinOutcome::Success) FreeKeyboardKeys();
    if (answer.outcome == PinOutcome::Locked) {
        _ShowLocked();
        _DisableInputs();
    }
    // This runs on every outcome, so a wrong or locked attempt also leaves the edits and slots
    // empty before the dialog closes or stays.
    _AfterDeviceCall();
    if (answer.outcome == PinOutcome::Success) CDlgBase::accept();
}

// Each PIN is present and of a possible length, and the edit shows one mask for each of
// its characters: a slot that is not what the user sees never reaches the key.
bool CDlgPinChangeBase::_CheckPinLengths(const std::array<const char*, kEditCount>& pins) {
    // Starts past a fixed first PIN, which is not checked.
    for (int edit = _FirstEditableEdit(); edit < kEditCount; ++edit) {
        const qsizetype length = static_cast<qsizetype>(std::strlen(pins[edit]));
        // A PIN counts as empty only when both the slot and the edit are empty. An empty slot
        // under a non-empty edit falls to the mismatch branch.
        if (length == 0 && m_edits[edit]->text().isEmpty()) {
            m_pMessage->Show(kEmptyOnOkIds[edit]);
        } else if (!IsPinLength(length) || length != m_edits[edit]->text().size()) {
            m_pMessage->Show(IDS_PIN_LENGTH_RANGE, {kMinPinLength, kMaxPinLength});
            // When the slot length differs from the number of masks, both are cleared so that the
            // user retypes. With matching counts of a wrong length, such as 5 and 5, the text
            // stays and only the range message shows.
            if (length != m_edits[edit]->text().size()) {
                m_edits[edit]->clear();
                ClearHookBuffer(edit);
            }
        } else {
            continue;
        }
        _Refocus(edit);
        return false;
    }
    return true;
}

void CDlgPinChangeBase::_Refocus(int edit) {
    m_edits[edit]->setFocus(Qt::OtherFocusReason);
    update();
}

void CDlgPinChangeBase::_ShowLocked() {
    m_pMessage->Show(m_kind.lockedTextId,
                     {GetMaxPinRetries(Device(), m_kind.lockedMaxTriesPinType)});
}

void CDlgPinChangeBase::_DisableInputs() {
    for (CEditSafe* edit : m_edits) edit->setEnabled(false);
    m_pOK->setEnabled(false);
    KeyboardToggle()->setEnabled(false);
}

// No PIN is left in an edit or a slot after the key answered.
void CDlgPinChangeBase::_AfterDeviceCall() {
    // A fixed first edit keeps its masks, and the editable ones are emptied.
    for (int edit = _FirstEditableEdit(); edit < kEditCount; ++edit) m_edits[edit]->clear();
    ClearAllHookBuffers();
    _Refocus(_FirstEditableEdit());
}
