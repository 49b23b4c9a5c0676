#include "token/token/TokenCaches.h"

#include <mutex>

namespace {

std::mutex g_holdersMutex;
ICache* g_pFormatInfoCache = nullptr;
ICache* g_pDevInfoCache = nullptr;
ICache* g_pSessionKeyCache = nullptr;

ICache* Made(ICache** holder, const char* name, std::uint32_t type) {
    std::lock_guard lock(g_holdersMutex);
    if (!*holder) ICache::CreateCache(holder, name, type);
    return *holder;
}

ICache* Existing(ICache* const* holder) {
    std::lock_guard lock(g_holdersMutex);
    return *holder;
}

}  // namespace

ICache* GetFormatInfoCache() {
    return Made(&g_pFormatInfoCache, kFormatInfoCacheName, CACHE_TYPE_FORMAT_INFO);
}

ICache* GetDevInfoCache() { return Made(&g_pDevInfoCache, kDevCacheName, CACHE_TYPE_DEV); }

ICache* GetSessionKeyCache() {
    return Made(&g_pSessionKeyCache, kSessionKeyCacheName, CACHE_TYPE_SESSION_KEY);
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
