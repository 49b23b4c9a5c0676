// SKF device objects on the virtual key of a fixture built on CardTokenFixture, each as a
// process of its own makes one: a device of the key, the key's records cached as the token
// manager caches them, the object connected and initialised.
#pragma once

#include <memory>

#include "skf/device/SKeyDevice.h"
#include "token/CardTokenFixture.h"

template <class Fixture>
class SKFDeviceOnKey : public Fixture {
protected:
    // Null, with a null *transport, when the key cannot be opened.
    CSKeyRef<CSKeyDevice> ConnectSKeyDevice(CTransportDevice** transport) {
        auto made = std::make_unique<CTransportDevice>(this->m_card, DEVICE_TYPE_HID);
        *transport = made.get();
        IDevice* opened = nullptr;
        EXPECT_EQ(CDevice::OpenAndInit(std::move(made), this->m_path.c_str(), 0, &opened), QXR_OK);
        if (!opened) {
            *transport = nullptr;
            return {};
        }
        const TokenApplication application = Fixture::OpenApplication(*transport);
        auto device = CSKeyRef<CSKeyDevice>::Adopt(new CSKeyDevice);
        device->SetConnected(*transport, this->m_path.c_str(), application.serial.c_str());
        device->SetInitialized(true);
        return device;
    }
};
