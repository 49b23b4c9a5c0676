#include "token/token/TokenDevice.h"

#include <mutex>
#include <utility>

#include "platform/InProcessLock.h"
#include "platform/NeverDestroyed.h"

namespace {

CInProcessMutex g_openerMutex;

// Made at its first use: code that runs when a module is loaded, before this file's
// statics are set up, may install an opener.
DeviceOpenFunction& InstalledOpener() {
    static CNeverDestroyed<DeviceOpenFunction> s_opener;
    return s_opener.Get();
}

}  // namespace

QXR OpenTokenDevice(const char* path, std::uint32_t slotId, std::uint32_t option,
                    UniqueDevice* device) {
    if (!device) return QXR_INVALID_PARAM;
    device->reset();
    if (!path) return QXR_INVALID_PARAM;
    DeviceOpenFunction open;
    {
        std::lock_guard lock(g_openerMutex);
        open = InstalledOpener();
    }
    if (!open) open = IDevice::CreateIDevice;
    IDevice* opened = nullptr;
    QXR status = open(path, slotId, option, &opened);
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
    return std::exchange(InstalledOpener(), std::move(open));
}
