// The object behind a hash handle: a digest made on a device.
#pragma once

#include "skf/device/SKeyDevice.h"
#include "skf/frame/SKeyObject.h"

class CSKeyHash final : public CSKeyObject {
public:
    explicit CSKeyHash(CSKeyDevice* device) : CSKeyObject(SKOBJECT_HASH), m_pSKDevice(device) {}

    CSKeyDevice* GetSKDevice() const { return m_pSKDevice.Get(); }
    CSKeyDevice* GetRelatedDevice() override { return GetSKDevice(); }

private:
    ~CSKeyHash() override = default;

    CSKeyRef<CSKeyDevice> m_pSKDevice;
};
