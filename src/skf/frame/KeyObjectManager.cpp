/*
 * Keeps the single manager and its handle map: GetInstance makes the manager on first call under a
 * process mutex, and DestroyInstance takes it out and frees it. Each removal holds the map's lock
 * while it moves the references it takes out into a local vector. That vector is declared before
 * the lock, so the objects are released after the lock is let go. Lookups take a read lock and
 * answer their own copy of the reference.
 */
#include "skf/frame/KeyObjectManager.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "device/DeviceRecords.h"
#include "platform/InProcessLock.h"
#include "skf/application/SKeyApplication.h"
#include "skf/container/SKeyContainer.h"
#include "skf/crypto/SKeySymmKey.h"
#include "skf/device/SKeyDevice.h"
#include "skf/frame/SKFLog.h"

namespace {

CInProcessMutex g_instanceMutex;
// Read without the mutex on the fast path of GetInstance; written only under g_instanceMutex.
std::atomic<CKeyObjectManager*> g_pInstance{nullptr};

std::uintptr_t HandleValue(HANDLE handle) { return reinterpret_cast<std::uintptr_t>(handle); }

}  // namespace

CKeyObjectManager* CKeyObjectManager::GetInstance() {
    // The acquire load pairs with the release store below, so a thread that sees the pointer also
    // sees the fully constructed manager.
    CKeyObjectManager* manager = g_pInstance.load(std::memory_order_acquire);
    if (manager) return manager;
    std::lock_guard lock(g_instanceMutex);
    // Checked again under the mutex because two first callers may both miss the fast path; only
    // the first of them makes the manager.
    manager = g_pInstance.load(std::memory_order_relaxed);
    if (!manager) {
        manager = new CKeyObjectManager;
        g_pInstance.store(manager, std::memory_order_release);
    }
    return manager;
}

void CKeyObjectManager::DestroyInstance() {
    CKeyObjectManager* manager = nullptr;
    {
        std::lock_guard lock(g_instanceMutex);
        // With the pointer cleared under the mutex, a later GetInstance makes a new manager
        // instead of answering this one.
        manager = g_pInstance.exchange(nullptr);
    }
    if (!manager) return;
    HandleMap objects;
    // The lock is a temporary that ends with this statement, so clear() below releases every
    // object with the lock already let go.
    objects.swap(*manager->m_objects.Lock());
    objects.clear();
    delete manager;
}

bool CKeyObjectManager::AddSKeyObject(CSKeyObject* object) {
    auto objects = m_objects.Lock();
    // try_emplace leaves an existing entry untouched, so a duplicate handle answers false and the
    // table takes no reference.
    return objects->try_emplace(object->GetHandle(), object).second;
}

CSKeyRef<CSKeyObject> CKeyObjectManager::_Find(HANDLE handle) {
    const auto objects = m_objects.Read();
    auto entry = objects->find(HandleValue(handle));
    // A miss answers an empty reference. A hit answers a reference that stays valid after the read
    // lock is gone.
    return entry == objects->end() ? CSKeyRef<CSKeyObject>() : entry->second;
}

template <class Predicate>
void CKeyObjectManager::_RemoveFrom(HandleMap& objects, Predicate remove, Removed* removed) {
    for (auto entry = objects.begin(); entry != objects.end();) {
        if (remove(*entry->second)) {
            // The reference is moved out before erase, so erasing the entry drops no object under
            // the lock. erase answers the next entry, so the walk skips none.
            removed->push_back(std::move(entry->second));
            entry = objects.erase(entry);
        } else {
            ++entry;
        }
    }
}

ULONG CKeyObjectManager::DeleteSKObjectByHandle(HANDLE handle) {
    // Declared before the lock so it is destroyed after it, and the object's release runs outside
    // the lock.
    Removed removed;
    auto objects = m_objects.Lock();
    auto entry = objects->find(HandleValue(handle));
    if (entry == objects->end()) return SAR_INVALIDHANDLEERR;
    removed.push_back(std::move(entry->second));
    objects->erase(entry);
    return SAR_OK;
}

ULONG CKeyObjectManager::DeletDeviceObject(HANDLE hDev) {
    Removed removed;
    auto objects = m_objects.Lock();
    auto entry = objects->find(HandleValue(hDev));
    if (entry == objects->end()) return SAR_INVALIDHANDLEERR;
    // This raw pointer stays valid through the passes because the device's own entry keeps its
    // reference until the last pass moves it into removed.
    const CSKeyObject* device = entry->second.Get();
    // Containers, applications and session keys of the device are matched by class and owning
    // device before the device itself. For example, a device with one application and two
    // containers puts four entries in removed, with the device last.
    _RemoveFrom(
        *objects,
        [device](const CSKeyObject& object) {
            auto* container = dynamic_cast<const CSKeyContainer*>(&object);
            return container && container->GetSKDevice() == device;
        },
        &removed);
    _RemoveFrom(
        *objects,
        [device](const CSKeyObject& object) {
            auto* application = dynamic_cast<const CSKeyApplication*>(&object);
            return application && application->GetSKDevice() == device;
        },
        &removed);
    _RemoveFrom(
        *objects,
        [device](const CSKeyObject& object) {
            auto* key = dynamic_cast<const CSKeySymmKey*>(&object);
            return key && key->GetSKDevice() == device;
        },
        &removed);
    _RemoveFrom(
        *objects, [device](const CSKeyObject& object) { return &object == device; }, &removed);
    return SAR_OK;
}

ULONG CKeyObjectManager::DeleteSKeyObject(HANDLE hApplication) {
    Removed removed;
    auto objects = m_objects.Lock();
    auto entry = objects->find(HandleValue(hApplication));
    if (entry == objects->end()) return SAR_INVALIDHANDLEERR;
    const CSKeyObject* application = entry->second.Get();
    // Only the application's containers go with it; entries of other classes stay.
    _RemoveFrom(
        *objects,
        [application](const CSKeyObject& object) {
            auto* container = dynamic_cast<const CSKeyContainer*>(&object);
            return container && container->GetSKeyApplication() == application;
        },
        &removed);
    _RemoveFrom(
        *objects, [application](const CSKeyObject& object) { return &object == application; },
        &removed);
    return SAR_OK;
}

QXR CKeyObjectManager::GetDeviceObjectsBySN(const char* serial, std::uint32_t length,
                                            std::vector<CSKeyRef<CSKeyDevice>>* devices) {
    const auto objects = m_objects.Read();
    for (const auto& [handle, object] : *objects) {
        auto* device = dynamic_cast<CSKeyDevice*>(object.Get());
        // Entries that are not devices are skipped.
        if (!device) continue;
        char deviceSerial[kSerialTextSize] = {};
        std::uint32_t deviceSerialLength = sizeof(deviceSerial);
        const QXR status =
            device->GetDeviceSerialNumberAndLength(deviceSerial, &deviceSerialLength);
        if (status != QXR_OK) {
            SKF_LOG(LOG_ERR, "GetDeviceSerialNumberAndLen failed. usrv=0x%08x", status);
            // The early return ends the walk, and devices found before it stay in *devices.
            return status;
        }
        // Length and bytes must both match, so a serial that is a prefix of another one does not
        // match.
        if (deviceSerialLength == length && std::memcmp(deviceSerial, serial, length) == 0)
            devices->emplace_back(device);
    }
    return QXR_OK;
}
