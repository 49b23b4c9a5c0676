// The token layer's record caches: each key's format record, its device information
// (application directory and current DF) and its session-key slots, shared by every
// process. Each is made on first
// use and kept for the life of the library.
#pragma once

#include "device/Device.h"

// Null when the cache cannot be made; *status (when given) then holds why
// (ICache::CreateCache).
ICache* GetFormatInfoCache(QXR* status = nullptr);
ICache* GetDevInfoCache(QXR* status = nullptr);
ICache* GetSessionKeyCache(QXR* status = nullptr);
// The caches as they are, without making them.
ICache* FormatInfoCacheIfMade();
ICache* DevInfoCacheIfMade();
ICache* SessionKeyCacheIfMade();
// Library unload.
void ReleaseTokenCaches();
