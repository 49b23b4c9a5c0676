#include "safeui/DlgUnLock.h"

#include "safeui/SafeUI.h"
#include "safeui/Texts.h"

namespace {

// The tries told are the SO PIN's; a locked SO PIN is told with the user PIN's most tries.
constexpr PinChangeKind kUnlockKind = {
    .captionId = IDS_UNLOCK_PASSWORD,
    .firstLabelId = IDS_ENTER_SO_PASSWORD,
    .firstEmptyOnEntryId = IDS_PASSWORD_EMPTY,
    .secondEmptyOnEntryId = IDS_PASSWORD_EMPTY,
    .triesPinType = PIN_TYPE_SO,
    .lockedTextId = IDS_USER_PIN_LOCKED,
    .lockedMaxTriesPinType = PIN_TYPE_USER,
    .lockedResult = SAFEUI_RESULT_FAILED,
    .defaultLiteral = kDefaultUserPinLiteral,
    .fixedFirstPin = nullptr,
};

}  // namespace

CDlgUnLock::CDlgUnLock(IDevice* device, RandomSource random)
    : CDlgPinChangeBase(device, kUnlockKind, random) {}

QXR CDlgUnLock::CallDevice(const char* firstPin, const char* newPin) {
    return Device()->UnblockPIN(firstPin, newPin);
}
