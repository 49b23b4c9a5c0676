// A card access to a file of one application, which the caches key by the application's DF:
// the key is held from the moment the DF is known current (selected where the hold cannot
// tell, see IDevice::EnterDF) to the access's end, so that another program's selection of
// another application never makes a read, write or deletion land there, and a copy kept for
// one application is always that application's file.
#pragma once

#include <cstdint>

#include "device/DeviceInterface.h"
#include "platform/ScopedLock.h"

class CHeldInApp {
public:
    CHeldInApp(IDevice* device, std::uint16_t appId, std::uint32_t waitMs);
    CHeldInApp(const CHeldInApp&) = delete;
    CHeldInApp& operator=(const CHeldInApp&) = delete;

    // QXR_OK while the key is held in the application's DF; otherwise why not: the key kept
    // by another past the wait, no room for its card facts, or the DF's selection refused.
    QXR Status() const { return m_status; }

private:
    CScopedLock<IDevice> m_held;
    QXR m_status;
};
