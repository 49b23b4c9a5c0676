// What the transports' end-to-end tests ask of the device layer: the devices it lists of a
// type, and an APDU exchanged with one.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "device/Device.h"

inline std::vector<std::string> ListedDevices(std::uint32_t type) {
    char names[QX_MAX_DEV_SUM][kMaxDevicePath];
    std::uint32_t count = 0;
    EXPECT_EQ(IDevice::EnumDevice(type, names, &count, false), QXR_OK);
    return std::vector<std::string>(names, names + count);
}

// Sends apdu plain; *reply holds the answer, its status word included.
inline QXR SendApdu(IDevice* device, const std::vector<std::uint8_t>& apdu,
                    std::vector<std::uint8_t>* reply) {
    reply->assign(2048, 0);
    auto length = static_cast<std::uint32_t>(reply->size());
    const QXR status = device->SendAPDU(apdu.data(), static_cast<std::uint32_t>(apdu.size()),
                                        reply->data(), &length, 1);
    reply->resize(length);
    return status;
}
