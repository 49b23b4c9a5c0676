// The transport classes of the device types.
#pragma once

#include <cstdint>
#include <memory>

#include "device/CardDevice.h"

// Makes the device object of a transport; QXR_INVALID_DEVICE_TYPE for an unknown type.
QXR MakeTransportDevice(std::uint32_t deviceType, std::unique_ptr<CDevice>* device);
