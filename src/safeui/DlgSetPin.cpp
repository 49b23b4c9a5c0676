/*
 * Builds the set PIN dialog on the shared PIN change flow, with the factory PIN as the fixed first
 * PIN. The user types only the new PIN and its confirmation, and CallDevice sends the factory PIN
 * and the new PIN to the device's ChangePIN for the chosen type.
 */
#include "safeui/DlgSetPin.h"

#include "safeui/SafeUI.h"
#include "safeui/Texts.h"

namespace {

// Any type other than PIN_TYPE_USER gets the SO texts. A locked SO PIN ends with
// SAFEUI_RESULT_SET_SO_LOCKED, a locked user PIN as failed.
PinChangeKind SetKind(std::uint32_t pinType) {
    const bool user = pinType == PIN_TYPE_USER;
    return {
        .captionId = user ? IDS_SET_USER_PIN : IDS_SET_SO_PIN,
        .firstLabelId = IDS_ENTER_ORIGINAL_PASSWORD,
        .firstEmptyOnEntryId = IDS_PASSWORD_EMPTY,
        .secondEmptyOnEntryId = IDS_PASSWORD_EMPTY,
        .triesPinType = pinType,
        .lockedTextId = user ? IDS_USER_PIN_LOCKED : IDS_SO_PIN_LOCKED,
        .lockedMaxTriesPinType = pinType,
        .lockedResult = user ? SAFEUI_RESULT_FAILED : SAFEUI_RESULT_SET_SO_LOCKED,
        .defaultLiteral = user ? kDefaultUserPinLiteral : kDefaultSoPinLiteral,
        .fixedFirstPin = kFactoryDefaultPin,
    };
}

}  // namespace

CDlgSetPin::CDlgSetPin(IDevice* device, std::uint32_t pinType, RandomSource random)
    : CDlgPinChangeBase(device, SetKind(pinType), random), m_nPinType(pinType) {}

QXR CDlgSetPin::CallDevice(const char* firstPin, const char* newPin) {
    return Device()->ChangePIN(firstPin, newPin, m_nPinType);
}
