#include "device/DeviceLayer.h"

#include "device/cache/FileInAppCache.h"
#include "platform/InProcessSharedPreference.h"

namespace {

// The locks live as long as the library, so a call before attach or after detach still
// finds them.
CNSMutexInProcess g_deviceLayerLock;
CNSMutexInProcess g_cacheFactoryLock;
ICache* g_pPINCache = nullptr;

}  // namespace

CNSMutex* DeviceLayerLock() { return &g_deviceLayerLock; }
CNSMutex* CacheFactoryLock() { return &g_cacheFactoryLock; }

ICache* GetPINCache() {
    CNSAutoLock lock(&g_deviceLayerLock, INFINITE_WAIT);
    return g_pPINCache;
}

void EnsurePINCache() {
    CNSAutoLock lock(&g_deviceLayerLock, INFINITE_WAIT);
    ICache::CreateCache(&g_pPINCache, kPINCacheName, CACHE_TYPE_PIN);
}

int UtilityAttachDetach(std::uint32_t reason) {
    if (reason == DEVICE_LAYER_DETACH) {
        CFileInAppShareMemory::ReleaseInstance();
        CLargeFileInAppShareMemory::ReleaseInstance();
        ReleaseIInProcessSharedPreference();
    }
    return 1;
}

int DeviceLayerAttachDetach(std::uint32_t reason) {
    UtilityAttachDetach(reason);
    if (reason == DEVICE_LAYER_DETACH) {
        CNSAutoLock lock(&g_deviceLayerLock, INFINITE_WAIT);
        if (g_pPINCache) {
            g_pPINCache->Release();
            g_pPINCache = nullptr;
        }
    }
    return 1;
}
