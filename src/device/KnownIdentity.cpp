#include "device/KnownIdentity.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "device/DeviceLayer.h"
#include "device/DeviceMutexName.h"
#include "platform/NamedObjects.h"
#include "platform/ScopedLock.h"

namespace {

// The record's value: version bytes, compile date, the serial-number record's length and
// the record.
struct IdentityValue {
    std::uint8_t versionBytes[4];
    std::uint8_t compileDate[4];
    std::uint16_t serialRecordLength;
    std::uint8_t serialRecord[kCacheValueSize - 10];
};
static_assert(sizeof(IdentityValue) == kCacheValueSize);

// Held by every process that watches the keys: the first to hold it knows that nobody
// watched before it, so that any record may be stale.
constexpr char kKeyWatchersName[] = "QXEC2C7B2ED3-4C1D1D3EA370KeyWatchers";
constexpr std::size_t kKeyWatchersSize = 8;

// Plain values: a monitor stopped by the exit handler still finds them after the statics
// with destructors are gone.
std::mutex g_watchLock;
std::atomic<int> g_nWatchers{0};                // monitors of this process
CNamedSharedMemory* g_pKeyWatchers = nullptr;  // under g_watchLock
ICache* g_pIdentities = nullptr;                // under the device-layer lock

// The first digits of the hashed path: every letter case of a path meets one record.
std::string PathKey(const std::string& path) {
    return DeviceMutexName("QX_Ukey_Identity_", path).substr(0, kCacheKeySize);
}

const std::uint8_t* KeyBytes(const std::string& key) {
    return reinterpret_cast<const std::uint8_t*>(key.data());
}

ICache* Identities() {
    CScopedLock lock(DeviceLayerLock(), INFINITE_WAIT);
    ICache::CreateCache(&g_pIdentities, kDevIdentityCacheName, CACHE_TYPE_DEV_IDENTITY);
    return g_pIdentities;
}

}  // namespace

bool RecallIdentity(const std::string& path, KnownIdentity* identity) {
    if (!identity || g_nWatchers.load() == 0) return false;
    ICache* cache = Identities();
    IdentityValue value{};
    const std::string key = PathKey(path);
    if (!cache || cache->GetInfo(KeyBytes(key), kCacheKeySize, &value, 0) != QXR_OK) return false;
    if (value.serialRecordLength == 0 || value.serialRecordLength > sizeof(value.serialRecord))
        return false;
    std::copy_n(value.versionBytes, sizeof value.versionBytes, identity->versionBytes);
    std::copy_n(value.compileDate, sizeof value.compileDate, identity->compileDate);
    identity->serialRecord.assign(value.serialRecord,
                                  value.serialRecord + value.serialRecordLength);
    return true;
}

void KeepIdentity(const std::string& path, const KnownIdentity& identity) {
    if (g_nWatchers.load() == 0) return;
    IdentityValue value{};
    if (identity.serialRecord.empty() || identity.serialRecord.size() > sizeof(value.serialRecord))
        return;
    std::copy_n(identity.versionBytes, sizeof value.versionBytes, value.versionBytes);
    std::copy_n(identity.compileDate, sizeof value.compileDate, value.compileDate);
    value.serialRecordLength = static_cast<std::uint16_t>(identity.serialRecord.size());
    std::copy(identity.serialRecord.begin(), identity.serialRecord.end(), value.serialRecord);
    const std::string key = PathKey(path);
    if (ICache* cache = Identities()) cache->SetInfo(KeyBytes(key), kCacheKeySize, &value, 0);
}

// Records kept while no process watched may name keys that left since: the first watcher
// forgets them all. The others keep what the watching processes have kept.
void BeginWatchingKeys() {
    std::lock_guard lock(g_watchLock);
    if (g_nWatchers.load() == 0) {
        bool bFirst = false;
        std::unique_ptr<CNamedSharedMemory> watchers;
        CNamedSharedMemory::OpenAttached(
            kKeyWatchersName, kKeyWatchersSize, [&bFirst](void*) { bFirst = true; }, &watchers);
        if (bFirst || !watchers) ForgetIdentities();
        g_pKeyWatchers = watchers.release();
    }
    ++g_nWatchers;
}

void EndWatchingKeys() {
    std::lock_guard lock(g_watchLock);
    if (g_nWatchers.load() > 0 && --g_nWatchers == 0) {
        delete g_pKeyWatchers;
        g_pKeyWatchers = nullptr;
    }
}

void ForgetIdentities() {
    if (ICache* cache = Identities()) cache->ClearAll();
}

void ReleaseKnownIdentities() {
    CScopedLock lock(DeviceLayerLock(), INFINITE_WAIT);
    if (g_pIdentities) {
        g_pIdentities->Release();
        g_pIdentities = nullptr;
    }
}
