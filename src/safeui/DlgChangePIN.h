// The change PIN dialog of the user PIN (type 1) or the SO PIN (type 3): the old PIN, the
// new one and its confirmation.
#pragma once

#include "safeui/DlgPinChangeBase.h"

class CDlgChangePIN : public CDlgPinChangeBase {
    Q_OBJECT

public:
    // pinType: PIN_TYPE_USER or PIN_TYPE_SO.
    CDlgChangePIN(IDevice* device, std::uint32_t pinType, RandomSource random = FillSystemRandom);

protected:
    QXR CallDevice(const char* firstPin, const char* newPin) override;

private:
    std::uint32_t m_nPinType;
};
