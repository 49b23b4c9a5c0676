// The object behind a container handle: one container record of an application.
#pragma once

#include "skf/application/SKeyApplication.h"
#include "skf/device/SKeyDevice.h"
#include "skf/frame/SKeyObject.h"

class CSKeyContainer final : public CSKeyObject {
public:
    explicit CSKeyContainer(CSKeyApplication* application)
        : CSKeyObject(SKOBJECT_CONTAINER),
          m_pSKeyApplication(application),
          m_pSKDevice(application ? application->GetSKDevice() : nullptr) {}

    CSKeyApplication* GetSKeyApplication() const { return m_pSKeyApplication.Get(); }
    CSKeyDevice* GetSKDevice() const { return m_pSKDevice.Get(); }
    // The device reached through the application, while the container holds its own
    // reference to a device.
    CSKeyDevice* GetRelatedDevice() override {
        if (!m_pSKDevice || !m_pSKeyApplication) return nullptr;
        return m_pSKeyApplication->GetSKDevice();
    }

private:
    ~CSKeyContainer() override = default;

    CSKeyRef<CSKeyApplication> m_pSKeyApplication;
    CSKeyRef<CSKeyDevice> m_pSKDevice;
};
