// The object behind a MAC handle: a MAC computed with a session key, which it keeps alive.
#pragma once

#include "skf/crypto/SKeySymmKey.h"
#include "skf/device/SKeyDevice.h"
#include "skf/frame/SKeyObject.h"

class CSKeyMAC final : public CSKeyObject {
public:
    explicit CSKeyMAC(CSKeySymmKey* key) : CSKeyObject(SKOBJECT_MAC), m_pSKeySymmKey(key) {}

    CSKeySymmKey* GetSKeySymmKey() const { return m_pSKeySymmKey.Get(); }
    // The device of the session key.
    CSKeyDevice* GetRelatedDevice() override {
        return m_pSKeySymmKey ? m_pSKeySymmKey->GetSKDevice() : nullptr;
    }

private:
    ~CSKeyMAC() override = default;

    CSKeyRef<CSKeySymmKey> m_pSKeySymmKey;
};
