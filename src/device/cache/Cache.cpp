#include <memory>

#include "device/cache/CacheTable.h"
#include "platform/ScopedLock.h"

namespace {

std::unique_ptr<CCache> MakeCache(std::uint32_t type) {
    switch (type) {
        case CACHE_TYPE_DEV:
            return std::make_unique<CCacheDev>();
        case CACHE_TYPE_PIN:
            return std::make_unique<CCachePIN>();
        case CACHE_TYPE_SESSION_KEY:
            return std::make_unique<CCacheSessionKey>();
        case CACHE_TYPE_FORMAT_INFO:
            return std::make_unique<CCacheFormatInfo>();
        case CACHE_TYPE_DEV_IDENTITY:
            return std::make_unique<CCacheDevIdentity>();
        default:
            return nullptr;
    }
}

// Made by the device layer's attach, before a library registers the exit handler that
// detaches it, so that it outlives a detach at exit.
CNSMutexInProcess& CacheFactoryMutex() {
    static CNSMutexInProcess s_lock;
    return s_lock;
}

}  // namespace

CNSMutex* CacheFactoryLock() { return &CacheFactoryMutex(); }

QXR ICache::CreateCache(ICache** holder, const char* name, std::uint32_t type) {
    if (!holder) return QXR_INVALID_PARAM;
    CScopedLock lock(CacheFactoryLock(), INFINITE_WAIT);
    if (*holder) return QXR_OK;
    std::unique_ptr<CCache> cache = MakeCache(type);
    if (!cache) return QXR_INVALID_PARAM;
    if (QXR status = cache->Open(name)) return status;
    *holder = cache.release();
    return QXR_OK;
}
