// The object behind a session-key handle: a symmetric key made on a device, or bound to a
// container (and so to its application).
#pragma once

#include "skf/application/SKeyApplication.h"
#include "skf/container/SKeyContainer.h"
#include "skf/device/SKeyDevice.h"
#include "skf/frame/SKeyObject.h"

class CSKeySymmKey final : public CSKeyObject {
public:
    explicit CSKeySymmKey(CSKeyDevice* device)
        : CSKeyObject(SKOBJECT_SYMMKEY), m_pSKDevice(device) {}
    explicit CSKeySymmKey(CSKeyContainer* container)
        : CSKeyObject(SKOBJECT_SYMMKEY),
          m_pSKeyContainer(container),
          m_pSKeyApplication(container ? container->GetSKeyApplication() : nullptr),
          m_pSKDevice(container ? container->GetSKDevice() : nullptr) {}

    CSKeyContainer* GetSKeyContainer() const { return m_pSKeyContainer.Get(); }
    CSKeyApplication* GetSKeyApplication() const { return m_pSKeyApplication.Get(); }
    CSKeyDevice* GetSKDevice() const { return m_pSKDevice.Get(); }
    CSKeyDevice* GetRelatedDevice() override { return GetSKDevice(); }

private:
    ~CSKeySymmKey() override = default;

    CSKeyRef<CSKeyContainer> m_pSKeyContainer;
    CSKeyRef<CSKeyApplication> m_pSKeyApplication;
    CSKeyRef<CSKeyDevice> m_pSKDevice;
};
