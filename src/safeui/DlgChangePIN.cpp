/*
 * Builds the change PIN dialog of the user or SO PIN on the shared PIN change flow. ChangeKind
 * picks the texts and the locked result for the PIN type, and CallDevice hands the old and new PIN
 * to the device's ChangePIN for that same type.
 */
#include "safeui/DlgChangePIN.h"

#include "safeui/SafeUI.h"
#include "safeui/Texts.h"

namespace {

// Any type other than PIN_TYPE_USER gets the SO texts. A locked user PIN ends as failed, a locked
// SO PIN as cancelled.
PinChangeKind ChangeKind(std::uint32_t pinType) {
    const bool user = pinType == PIN_TYPE_USER;
    return {
        .captionId = user ? IDS_CHANGE_USER_PIN : IDS_CHANGE_SO_PIN,
        .firstLabelId = IDS_ENTER_ORIGINAL_PASSWORD,
        .firstEmptyOnEntryId = IDS_ORIGINAL_PIN_EMPTY,
        .secondEmptyOnEntryId = IDS_NEW_PIN_EMPTY,
        .triesPinType = pinType,
        .lockedTextId = user ? IDS_USER_PIN_LOCKED : IDS_SO_PIN_LOCKED,
        .lockedMaxTriesPinType = pinType,
        .lockedResult = user ? SAFEUI_RESULT_FAILED : SAFEUI_RESULT_CANCELLED,
        .defaultLiteral = user ? kDefaultUserPinLiteral : kDefaultSoPinLiteral,
        .fixedFirstPin = nullptr,
    };
}

}  // namespace

CDlgChangePIN::CDlgChangePIN(IDevice* device, std::uint32_t pinType, RandomSource random)
    : CDlgPinChangeBase(device, ChangeKind(pinType), random), m_nPinType(pinType) {}

QXR CDlgChangePIN::CallDevice(const char* firstPin, const char* newPin) {
    return Device()->ChangePIN(firstPin, newPin, m_nPinType);
}
