// The set PIN dialog of the user PIN (type 8) or the SO PIN (type 9): replaces the factory
// PIN, which its first edit shows masked, with a new PIN. It has no soft keyboard.
#pragma once

#include "safeui/DlgPinChangeBase.h"

// The PIN of a key as it leaves the factory: configuration of the product.
inline constexpr const char* kFactoryDefaultPin = "31507246";

class CDlgSetPin : public CDlgPinChangeBase {
    Q_OBJECT

public:
    // pinType: PIN_TYPE_USER or PIN_TYPE_SO.
    CDlgSetPin(IDevice* device, std::uint32_t pinType, RandomSource random = FillSystemRandom);

protected:
    QXR CallDevice(const char* firstPin, const char* newPin) override;

private:
    std::uint32_t m_nPinType;
};
