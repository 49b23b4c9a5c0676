// How the token layer opens a key by its device path, and holds an opened one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "device/Device.h"
#include "platform/ReleasePtr.h"

// An opened key, released when the holder goes.
using UniqueDevice = ReleasePtr<IDevice>;

using DeviceOpenFunction = std::function<QXR(const char* path, std::uint32_t slotId,
                                             std::uint32_t option, IDevice** device)>;

// Opens the key at path on the slot id (0: none yet) with IDevice::CreateIDevice, or with
// the opener a test installed. *device is null unless the result is QXR_OK.
QXR OpenTokenDevice(const char* path, std::uint32_t slotId, std::uint32_t option,
                    UniqueDevice* device);

// Makes OpenTokenDevice use open (an empty function restores the default); returns the
// previous one. For tests and module copies that serve keys of their own; callable from
// code that runs when a module is loaded.
DeviceOpenFunction SetTokenDeviceOpener(DeviceOpenFunction open);
