// The flow that the change PIN, set PIN and unlock dialogs share: three PIN edits (the PIN
// the key knows, the new PIN and its confirmation) read from hook buffer slots 0 to 2,
// checked in turn before one call of the key, whose answer becomes the result. Success
// closes the dialog; a wrong PIN leaves it open with the tries left as the result; a locked
// PIN leaves only Cancel.
#pragma once

#include <array>
#include <cstdint>

#include "device/Device.h"
#include "safeui/DlgBase.h"
#include "safeui/SafeUIObject.h"

class CMessageLine;
class QLabel;
class QPushButton;

// The default PINs a new PIN may not repeat: configuration of the product, not secrets.
inline constexpr const char* kDefaultUserPinLiteral = "TOLM_QIX_WRAVKOB";
inline constexpr const char* kDefaultSoPinLiteral = "TOLM_QIX_BRUGA";

// What sets one dialog of the flow apart.
struct PinChangeKind {
    std::uint32_t captionId;
    std::uint32_t firstLabelId;
    // Shown when the second (third) edit is entered while the first (second) is empty.
    std::uint32_t firstEmptyOnEntryId;
    std::uint32_t secondEmptyOnEntryId;
    // The PIN whose tries the dialog tells at start.
    std::uint32_t triesPinType;
    // The "locked" text and the PIN whose most tries fill it.
    std::uint32_t lockedTextId;
    std::uint32_t lockedMaxTriesPinType;
    std::int32_t lockedResult;
    const char* defaultLiteral;
    // The PIN the key knows when the user does not type it (shown masked, not editable);
    // null when the first edit takes it.
    const char* fixedFirstPin;
};

class CDlgPinChangeBase : public CDlgBase, public CSafeUI {
    Q_OBJECT

public:
    ~CDlgPinChangeBase() override;

    // Cancel, Escape and the close box.
    void reject() override;

protected:
    CDlgPinChangeBase(IDevice* device, const PinChangeKind& kind, RandomSource random);

    IDevice* Device() const { return static_cast<IDevice*>(m_pContext); }
    // The key's answer to the first PIN and the new PIN.
    virtual QXR CallDevice(const char* firstPin, const char* newPin) = 0;

private:
    static constexpr int kEditCount = 3;

    void _LayOutControls();
    void _InitDialog();
    int _FirstEditableEdit() const { return m_kind.fixedFirstPin ? 1 : 0; }
    void _TakeKeys(int edit);
    void _OnEditEntered(int edit);
    void _OnEditChanged(int edit);
    void _OnOK();
    bool _CheckPinLengths(const std::array<const char*, kEditCount>& pins);
    void _Refocus(int edit);
    void _ShowLocked();
    void _DisableInputs();
    void _AfterDeviceCall();

    PinChangeKind m_kind;
    CMessageLine* m_pMessage;
    std::array<QLabel*, kEditCount> m_labels;
    std::array<CEditSafe*, kEditCount> m_edits;
    QLabel* m_pLengthHint;
    QPushButton* m_pOK;
    QPushButton* m_pCancel;
};
