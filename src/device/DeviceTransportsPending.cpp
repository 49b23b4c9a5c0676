// The transports arrive with their own work; until then a known device type cannot be
// opened and says so.
#include "device/DeviceTransports.h"

QXR MakeTransportDevice(std::uint32_t deviceType, std::unique_ptr<CDevice>* device) {
    device->reset();
    switch (deviceType) {
        case DEVICE_TYPE_USB_DISK:
        case DEVICE_TYPE_USB_CDROM:
        case DEVICE_TYPE_HID:
        case DEVICE_TYPE_READER:
        case DEVICE_TYPE_SD:
            return QXR_NOT_IMPLEMENTED;
        default:
            return QXR_INVALID_DEVICE_TYPE;
    }
}
