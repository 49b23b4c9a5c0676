// The transport object of each device type.
#include "device/DeviceTransports.h"

#include "device/transports/DevCCID.h"
#include "device/transports/DevHID.h"
#include "device/transports/DevSD.h"
#include "device/transports/DevUdk.h"

// device is cleared first, so an unknown type leaves it empty rather than holding an earlier
// object.
QXR MakeTransportDevice(std::uint32_t deviceType, std::unique_ptr<CDevice>* device) {
    device->reset();
    switch (deviceType) {
        case DEVICE_TYPE_HID:
            *device = std::make_unique<CDevHID>();
            return QXR_OK;
        case DEVICE_TYPE_READER:
            *device = std::make_unique<CDevCCID>();
            return QXR_OK;
        case DEVICE_TYPE_SD:
            *device = std::make_unique<CDevSD>();
            return QXR_OK;
        // Both USB storage types make the same class, the only one that is given deviceType.
        case DEVICE_TYPE_USB_DISK:
        case DEVICE_TYPE_USB_CDROM:
            *device = std::make_unique<CDevUdk>(deviceType);
            return QXR_OK;
        default:
            return QXR_INVALID_DEVICE_TYPE;
    }
}
