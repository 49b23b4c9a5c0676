// The device mutex held for a scope: taken on construction, released by the destructor
// only when it was taken. A device without a mutex works unguarded.
#pragma once

#include <cstdint>

#include "device/DeviceInterface.h"

class CDeviceLock {
public:
    CDeviceLock(IDevice* device, std::uint32_t timeoutMs)
        : m_pDevice(device), m_status(device->Lock(timeoutMs)) {}
    ~CDeviceLock() {
        if (m_status == QXR_OK) m_pDevice->Unlock();
    }
    CDeviceLock(const CDeviceLock&) = delete;
    CDeviceLock& operator=(const CDeviceLock&) = delete;

    // True when the wait ended without the mutex: another holder kept it.
    bool TimedOut() const { return m_status == QXR_FAILED; }

private:
    IDevice* m_pDevice;
    QXR m_status;
};
