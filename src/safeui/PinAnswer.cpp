#include "safeui/PinAnswer.h"

namespace {

constexpr QXR kStatusWordMark = 0xC0000000;
constexpr int kUnknownMaxRetries = 15;

}  // namespace

PinAnswer InterpretPinStatus(QXR status) {
    const QXR code = (status & 0xFFFF0000) == kStatusWordMark ? status & 0xFFFF : status;
    if (code == QXR_OK) return {PinOutcome::Success, 0};
    if (code == 0x63C0 || code == 0x6983 || code == QXR_PIN_LOCKED) return {PinOutcome::Locked, 0};
    if ((code & 0xFF00) == 0x6300) return {PinOutcome::WrongPin, static_cast<int>(code & 0x0F)};
    return {PinOutcome::Failed, 0};
}

int GetMaxPinRetries(IDevice* device, std::uint32_t pinType) {
    PINInfo info;
    if (!device || device->GetPINInfo(&info, pinType == PIN_TYPE_USER) != QXR_OK)
        return kUnknownMaxRetries;
    return info.maxTries;
}
