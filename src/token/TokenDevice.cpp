/*
 * Opens a token device through a replaceable opener: the installed function if one is set,
 * otherwise IDevice::CreateIDevice. The opener is copied under the mutex and called outside it, so
 * a swap during an open does not block or change that open.
 */
#include "token/TokenDevice.h"

#include <mutex>
#include <utility>

namespace {

std::mutex g_openerMutex;
DeviceOpenFunction g_opener;

}  // namespace

QXR OpenTokenDevice(const char* path, std::uint32_t slotId, std::uint32_t option,
                    UniqueDevice* device) {
    if (!device) return QXR_INVALID_PARAM;
    device->reset();
    if (!path) return QXR_INVALID_PARAM;
    DeviceOpenFunction open;
    {
        std::lock_guard lock(g_openerMutex);
        open = g_opener;
    }
    if (!open) open = IDevice::CreateIDevice;
    IDevice* opened = nullptr;
    QXR status = open(path, slotId, option, &opened);
    // An opener that answers success without a device counts as failed.
    if (status == QXR_OK && !opened) status = QXR_FAILED;
    if (status != QXR_OK) {
        if (opened) opened->Release();
        return status;
    }
    device->reset(opened);
    return QXR_OK;
}

DeviceOpenFunction SetTokenDeviceOpener(DeviceOpenFunction open) {
    std::lock_guard lock(g_openerMutex);
    return std::exchange(g_opener, std::move(open));
}
