#include "device/KnownIdentity.h"

#include <algorithm>
#include <atomic>

#include "device/CardFacts.h"
#include "device/DeviceLayer.h"
#include "device/DeviceMutexName.h"
#include "platform/ScopedLock.h"

namespace {

// The record's value: the node the key answered at, version bytes, compile date, the
// serial-number record's length and the record.
struct IdentityValue {
    NodeIdentity node;
    std::uint8_t versionBytes[4];
    std::uint8_t compileDate[4];
    std::uint16_t serialRecordLength;
    std::uint8_t serialRecord[kCacheValueSize - sizeof(NodeIdentity) - 10];
};
static_assert(sizeof(IdentityValue) == kCacheValueSize);

// Plain values: a monitor stopped by the exit handler still finds them after the statics
// with destructors are gone.
std::atomic<int> g_nWatchers{0};  // monitors of this process
ICache* g_pIdentities = nullptr;  // under the device-layer lock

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

bool RecallIdentity(const std::string& path, const NodeIdentity& node, KnownIdentity* identity) {
    if (!identity || node.inode == 0 || g_nWatchers.load() == 0) return false;
    ICache* cache = Identities();
    IdentityValue value{};
    const std::string key = PathKey(path);
    if (!cache || cache->GetInfo(KeyBytes(key), kCacheKeySize, &value, 0) != QXR_OK) return false;
    if (value.serialRecordLength == 0 || value.serialRecordLength > sizeof(value.serialRecord) ||
        !(value.node == node))
        return false;
    std::copy_n(value.versionBytes, sizeof value.versionBytes, identity->versionBytes);
    std::copy_n(value.compileDate, sizeof value.compileDate, identity->compileDate);
    identity->serialRecord.assign(value.serialRecord,
                                  value.serialRecord + value.serialRecordLength);
    return true;
}

void KeepIdentity(const std::string& path, const NodeIdentity& node,
                  const KnownIdentity& identity) {
    if (node.inode == 0 || g_nWatchers.load() == 0) return;
    IdentityValue value{};
    if (identity.serialRecord.empty() || identity.serialRecord.size() > sizeof(value.serialRecord))
        return;
    value.node = node;
    std::copy_n(identity.versionBytes, sizeof value.versionBytes, value.versionBytes);
    std::copy_n(identity.compileDate, sizeof value.compileDate, value.compileDate);
    value.serialRecordLength = static_cast<std::uint16_t>(identity.serialRecord.size());
    std::copy(identity.serialRecord.begin(), identity.serialRecord.end(), value.serialRecord);
    const std::string key = PathKey(path);
    if (ICache* cache = Identities()) cache->SetInfo(KeyBytes(key), kCacheKeySize, &value, 0);
}

// A record holds only for the node it was kept at: a key plugged in while no process
// watched has a node made anew, so the records of the others stand.
void BeginWatchingKeys() { ++g_nWatchers; }

void EndWatchingKeys() {
    int watchers = g_nWatchers.load();
    while (watchers > 0 && !g_nWatchers.compare_exchange_weak(watchers, watchers - 1)) {
    }
}

void ReleaseKnownIdentities() {
    CScopedLock lock(DeviceLayerLock(), INFINITE_WAIT);
    if (g_pIdentities) {
        g_pIdentities->Release();
        g_pIdentities = nullptr;
    }
}
