/*
 * Keeps the device layer's process-wide state behind one in-process mutex: the PIN cache pointer,
 * and the lock handed to other code through DeviceLayerLock. The attach creates that mutex and the
 * cache factory lock, then begins holding card facts. The detach releases the utility objects,
 * identities, card facts, watches and path maps, and last of all the PIN cache, under the mutex.
 */
#include "device/DeviceLayer.h"

#include "device/HeldCardFacts.h"
#include "device/KnownIdentity.h"
#include "device/cache/FileInAppCache.h"
#include "device/monitor/DeviceEventSource.h"
#include "device/transports/KnownHidNodes.h"
#include "device/transports/PortLock.h"
#include "platform/InProcessSharedPreference.h"
#include "platform/ScopedLock.h"

namespace {

// Made by the attach, before a library registers the exit handler that detaches it, so
// that they outlive a detach at exit; a call before the attach makes them too.
CNSMutexInProcess& DeviceLayerMutex() {
    static CNSMutexInProcess s_lock;
    return s_lock;
}

// Null until EnsurePINCache succeeds and again after the detach; it is read and written only while
// DeviceLayerMutex is held.
ICache* g_pPINCache = nullptr;

}  // namespace

CNSMutex* DeviceLayerLock() { return &DeviceLayerMutex(); }

ICache* GetPINCache() {
    CScopedLock lock(&DeviceLayerMutex(), INFINITE_WAIT);
    return g_pPINCache;
}

QXR EnsurePINCache() {
    CScopedLock lock(&DeviceLayerMutex(), INFINITE_WAIT);
    return ICache::CreateCache(&g_pPINCache, kPINCacheName, CACHE_TYPE_PIN);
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
    if (reason == DEVICE_LAYER_ATTACH) {
        DeviceLayerMutex();
        CacheFactoryLock();
        BeginHoldingCardFacts();
    } else if (reason == DEVICE_LAYER_DETACH) {
        ReleaseKnownIdentities();
        ReleaseHeldCardFacts();
        CloseParkedHidFolderWatches();
        StopPortLockWaiter();
        ForgetKnownHidNodes();
        ForgetDevicePathTypes();
        // The mutex is taken only after the other releases, so the PIN cache goes last and is
        // cleared under the same lock that GetPINCache and EnsurePINCache take.
        CScopedLock lock(&DeviceLayerMutex(), INFINITE_WAIT);
        if (g_pPINCache) {
            g_pPINCache->Release();
            g_pPINCache = nullptr;
        }
    }
    return 1;
}
