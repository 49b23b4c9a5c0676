/*
 * Turns a key's PIN status into an outcome, and turns an outcome into the dialog's message and
 * result. InterpretPinStatus feeds ShowPinAnswer. GetMaxPinRetries and ShowTriesAtOpen query the
 * device directly as a dialog opens.
 */
#include "safeui/PinAnswer.h"

#include "safeui/MessageLine.h"
#include "safeui/SafeUI.h"
#include "safeui/Texts.h"

namespace {

constexpr QXR kStatusWordMark = 0xC0000000;
constexpr int kUnknownMaxRetries = 15;

}  // namespace

PinAnswer InterpretPinStatus(QXR status) {
    // A value whose high half is 0xC000 carries a status word in its low half, so 0xC00063C2
    // becomes 0x63C2. Any other value is compared whole.
    const QXR code = (status & 0xFFFF0000) == kStatusWordMark ? status & 0xFFFF : status;
    if (code == QXR_OK) return {PinOutcome::Success, 0};
    if (code == 0x63C0 || code == 0x6983 || code == QXR_PIN_LOCKED) return {PinOutcome::Locked, 0};
    // The low nibble gives the tries left, so 0x63C2 is WrongPin with 2. 0x63C0 was already taken
    // as locked above.
    if ((code & 0xFF00) == 0x6300) return {PinOutcome::WrongPin, static_cast<int>(code & 0x0F)};
    return {PinOutcome::Failed, 0};
}

int ShowPinAnswer(const PinAnswer& answer, int lockedResult, CMessageLine& message) {
    switch (answer.outcome) {
        case PinOutcome::Success:
            message.Clear();
            return SAFEUI_RESULT_OK;
        case PinOutcome::Locked:
            return lockedResult;
        case PinOutcome::WrongPin:
            message.Show(IDS_WRONG_PIN_TRIES, {answer.triesLeft});
            return answer.triesLeft;
        case PinOutcome::Failed:
            break;
    }
    message.Show(IDS_VERIFY_FAILED);
    return SAFEUI_RESULT_FAILED;
}

int GetMaxPinRetries(IDevice* device, std::uint32_t pinType) {
    PINInfo info;
    if (!device || device->GetPINInfo(&info, pinType == PIN_TYPE_USER) != QXR_OK)
        return kUnknownMaxRetries;
    return info.maxTries;
}

PinOutcome ShowTriesAtOpen(IDevice* device, std::uint32_t pinType, CMessageLine& message) {
    std::uint32_t triesLeft = 0;
    if (!device || device->GetPinTryCounter(&triesLeft, pinType) != QXR_OK) {
        message.Show(IDS_DEVICE_ERROR);
        return PinOutcome::Failed;
    }
    if (triesLeft == 0) return PinOutcome::Locked;
    // With more than two tries left the dialog opens without a warning.
    if (triesLeft > 2) return PinOutcome::Success;
    message.Show(IDS_WRONG_PIN_TRIES, {static_cast<int>(triesLeft)});
    return PinOutcome::WrongPin;
}
