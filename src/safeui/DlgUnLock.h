// The unlock dialog (type 7): the SO PIN unblocks the user PIN and gives it a new value.
#pragma once

#include "safeui/DlgPinChangeBase.h"

class CDlgUnLock : public CDlgPinChangeBase {
    Q_OBJECT

public:
    explicit CDlgUnLock(IDevice* device, RandomSource random = FillSystemRandom);

protected:
    QXR CallDevice(const char* firstPin, const char* newPin) override;
};
