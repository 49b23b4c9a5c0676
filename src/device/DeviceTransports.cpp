// The transport object of each device type. Types whose transport is not built yet
// cannot be opened and say so.
#include "device/DeviceTransports.h"

#include "device/transports/DevHID.h"

QXR MakeTransportDevice(std::uint32_t deviceType, std::unique_ptr<CDevice>* device) {
    device->reset();
    switch (deviceType) {
        case DEVICE_TYPE_HID:
            *device = std::make_unique<CDevHID>();
            return QXR_OK;
        case DEVICE_TYPE_USB_DISK:
        case DEVICE_TYPE_USB_CDROM:
        case DEVICE_TYPE_READER:
        case DEVICE_TYPE_SD:
            return QXR_NOT_IMPLEMENTED;
        default:
            return QXR_INVALID_DEVICE_TYPE;
    }
}
