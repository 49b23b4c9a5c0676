/*
 * Keeps the three process-wide cache pointers behind one in-process mutex. Each Get function hands
 * its holder to ICache::CreateCache under that lock and answers whatever the holder then holds,
 * while the IfMade functions only read the holder under the same lock. ReleaseTokenCaches releases
 * each made cache and nulls all three holders under the lock, so a later Get call starts from an
 * empty holder.
 */
#include "token/token/TokenCaches.h"

#include <mutex>

#include "platform/InProcessLock.h"

namespace {

CInProcessMutex g_holdersMutex;
ICache* g_pFormatInfoCache = nullptr;
ICache* g_pDevInfoCache = nullptr;
ICache* g_pSessionKeyCache = nullptr;

ICache* Made(ICache** holder, const char* name, std::uint32_t type, QXR* status) {
    std::lock_guard lock(g_holdersMutex);
    const QXR made = ICache::CreateCache(holder, name, type);
    if (status) *status = made;
    // The caller learns whether a cache exists from the pointer, not the status; the status is
    // written only when asked for.
    return *holder;
}

ICache* Existing(ICache* const* holder) {
    std::lock_guard lock(g_holdersMutex);
    return *holder;
}

}  // namespace

ICache* GetFormatInfoCache(QXR* status) {
    return Made(&g_pFormatInfoCache, kFormatInfoCacheName, CACHE_TYPE_FORMAT_INFO, status);
}

ICache* GetDevInfoCache(QXR* status) {
    return Made(&g_pDevInfoCache, kDevCacheName, CACHE_TYPE_DEV, status);
}

ICache* GetSessionKeyCache(QXR* status) {
    return Made(&g_pSessionKeyCache, kSessionKeyCacheName, CACHE_TYPE_SESSION_KEY, status);
}

ICache* FormatInfoCacheIfMade() { return Existing(&g_pFormatInfoCache); }

ICache* DevInfoCacheIfMade() { return Existing(&g_pDevInfoCache); }

ICache* SessionKeyCacheIfMade() { return Existing(&g_pSessionKeyCache); }

void ReleaseTokenCaches() {
    std::lock_guard lock(g_holdersMutex);
    for (ICache** holder : {&g_pFormatInfoCache, &g_pDevInfoCache, &g_pSessionKeyCache}) {
        if (*holder) (*holder)->Release();
        *holder = nullptr;
    }
}
