#include <memory>

#include "device/DeviceLayer.h"
#include "device/cache/CacheTable.h"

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
        default:
            return nullptr;
    }
}

}  // namespace

void ICache::CreateCache(ICache** holder, const char* name, std::uint32_t type) {
    if (!holder) return;
    CNSAutoLock lock(CacheFactoryLock(), INFINITE_WAIT);
    if (*holder) return;
    std::unique_ptr<CCache> cache = MakeCache(type);
    if (cache && cache->Open(name) == QXR_OK) *holder = cache.release();
}
