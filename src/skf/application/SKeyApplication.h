// The object behind an application handle: one application directory of a connected key.
#pragma once

#include "skf/device/SKeyDevice.h"
#include "skf/frame/SKeyObject.h"

class CSKeyApplication final : public CSKeyObject {
public:
    explicit CSKeyApplication(CSKeyDevice* device)
        : CSKeyObject(SKOBJECT_APPLICATION), m_pSKDevice(device) {}

    CSKeyDevice* GetSKDevice() const { return m_pSKDevice.Get(); }
    CSKeyDevice* GetRelatedDevice() override { return GetSKDevice(); }

private:
    ~CSKeyApplication() override = default;

    CSKeyRef<CSKeyDevice> m_pSKDevice;
};
