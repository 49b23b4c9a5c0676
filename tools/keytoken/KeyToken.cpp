/*
 * Opens the token of a key. It takes the given device path or the first HID key found, creates the
 * device, then builds the token from the key's serial, customer identifier and application.
 * OpenKeyToken names the stage that failed; the device is released only when token creation fails
 * after the device was opened.
 */
#include "keytoken/KeyToken.h"

#include <cstring>

#include "device/Device.h"

namespace {

QXR FirstHidKey(std::string* path) {
    char names[QX_MAX_DEV_SUM][kMaxDevicePath];
    std::uint32_t count = 0;
    const QXR status = IDevice::EnumDevice(DEVICE_TYPE_HID, names, &count, false);
    if (status != QXR_OK) return status;
    // An enumeration that succeeds but finds nothing is reported as QXR_DEVICE_REMOVED.
    if (count == 0) return QXR_DEVICE_REMOVED;
    *path = names[0];
    return QXR_OK;
}

// The key's records in the caches, its application, and the token; a key that is not
// formatted gets a token for all interfaces, not initialised.
QXR TokenOfDevice(IDevice* device, IToken** token) {
    char serial[kSerialTextSize] = {};
    std::uint16_t customerId = 0;
    QXR status = device->GetSNAndCustomerID(serial, &customerId);
    if (status != QXR_OK) return status;
    // A key whose customer identifier fails the check stops here, before any cache is updated.
    if (!CheckCustomerID(customerId)) return QXR_NOT_SUPPORTED;
    const auto length = static_cast<std::uint32_t>(std::strlen(serial));
    status = CTokenKeyFormat::__UpdateAllShareMem(device, serial, length);
    if (status != QXR_OK) return status;
    std::uint8_t interfaces = 0;
    int keepCurrent = 0;
    std::uint16_t dfId = 0;
    status = CTokenKeyFormat::__OpenApp(device, serial, length, &interfaces, &keepCurrent, &dfId);
    if (status == QXR_DEVICE_NOT_FORMATTED)
        return IToken::CreateIToken(device, token, serial, length, 7, 1, 0, 0);
    if (status != QXR_OK) return status;
    // keepCurrent is passed on as 0 or 1 only.
    return IToken::CreateIToken(device, token, serial, length, interfaces, keepCurrent ? 1 : 0,
                                dfId, 1);
}

}  // namespace

QXR OpenKeyToken(const std::string& device, std::string* path, IToken** token,
                 const char** failure) {
    *path = device;
    // *path is set before anything can fail, so callers can print it with the failure text.
    QXR status = path->empty() ? FirstHidKey(path) : QXR_OK;
    if (status != QXR_OK) {
        *failure = "no key found";
        return status;
    }
    IDevice* opened = nullptr;
    status = IDevice::CreateIDevice(path->c_str(), 0, 0, &opened);
    if (status != QXR_OK) {
        *failure = "the key cannot be opened";
        return status;
    }
    status = TokenOfDevice(opened, token);
    if (status != QXR_OK) {
        opened->Release();
        *failure = "no token on the key";
    }
    return status;
}
