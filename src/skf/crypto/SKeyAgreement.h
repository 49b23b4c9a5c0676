// The object behind an agreement handle: the initiator's side of an SM2 key agreement with
// a container's signing pair.
#pragma once

#include "skf/container/SKeyContainer.h"
#include "skf/device/SKeyDevice.h"
#include "skf/frame/SKeyObject.h"

class CSKeyAgreement final : public CSKeyObject {
public:
    explicit CSKeyAgreement(CSKeyContainer* container)
        : CSKeyObject(SKOBJECT_AGREEMENT),
          m_pSKeyContainer(container),
          m_pSKDevice(container ? container->GetSKDevice() : nullptr) {}

    CSKeyContainer* GetSKeyContainer() const { return m_pSKeyContainer.Get(); }
    CSKeyDevice* GetSKDevice() const { return m_pSKDevice.Get(); }
    CSKeyDevice* GetRelatedDevice() override { return GetSKDevice(); }

private:
    ~CSKeyAgreement() override = default;

    CSKeyRef<CSKeyContainer> m_pSKeyContainer;
    CSKeyRef<CSKeyDevice> m_pSKDevice;
};
