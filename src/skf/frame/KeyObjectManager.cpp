#include "skf/frame/KeyObjectManager.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "device/DeviceRecords.h"
#include "platform/InProcessLock.h"
#include "platform/ScopedLock.h"
#include "skf/application/SKeyApplication.h"
#include "skf/container/SKeyContainer.h"
#include "skf/crypto/SKeySymmKey.h"
#include "skf/device/SKeyDevice.h"
#include "skf/frame/SKFLog.h"

namespace {

CInProcessMutex g_instanceMutex;
std::atomic<CKeyObjectManager*> g_pInstance{nullptr};

std::uintptr_t HandleValue(HANDLE handle) { return reinterpret_cast<std::uintptr_t>(handle); }

}  // namespace

CKeyObjectManager* CKeyObjectManager::GetInstance() {
    CKeyObjectManager* manager = g_pInstance.load(std::memory_order_acquire);
    if (manager) return manager;
    std::lock_guard lock(g_instanceMutex);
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
        manager = g_pInstance.exchange(nullptr);
    }
    if (!manager) return;
    HandleMap objects;
    {
        CScopedLock tableLock(&manager->m_lock, INFINITE_WAIT);
        objects.swap(manager->m_mapObjects);
    }
    objects.clear();
    delete manager;
}

bool CKeyObjectManager::AddSKeyObject(CSKeyObject* object) {
    CScopedLock tableLock(&m_lock, INFINITE_WAIT);
    return m_mapObjects.try_emplace(object->GetHandle(), object).second;
}

CSKeyRef<CSKeyObject> CKeyObjectManager::_Find(HANDLE handle) {
    CScopedLock tableLock(&m_lock, INFINITE_WAIT);
    auto entry = m_mapObjects.find(HandleValue(handle));
    return entry == m_mapObjects.end() ? CSKeyRef<CSKeyObject>() : entry->second;
}

template <class Predicate>
void CKeyObjectManager::_RemoveLocked(Predicate remove, Removed* removed) {
    for (auto entry = m_mapObjects.begin(); entry != m_mapObjects.end();) {
        if (remove(*entry->second)) {
            removed->push_back(std::move(entry->second));
            entry = m_mapObjects.erase(entry);
        } else {
            ++entry;
        }
    }
}

ULONG CKeyObjectManager::DeleteSKObjectByHandle(HANDLE handle) {
    Removed removed;
    CScopedLock tableLock(&m_lock, INFINITE_WAIT);
    auto entry = m_mapObjects.find(HandleValue(handle));
    if (entry == m_mapObjects.end()) return SAR_INVALIDHANDLEERR;
    removed.push_back(std::move(entry->second));
    m_mapObjects.erase(entry);
    return SAR_OK;
}

ULONG CKeyObjectManager::DeletDeviceObject(HANDLE hDev) {
    Removed removed;
    CScopedLock tableLock(&m_lock, INFINITE_WAIT);
    auto entry = m_mapObjects.find(HandleValue(hDev));
    if (entry == m_mapObjects.end()) return SAR_INVALIDHANDLEERR;
    const CSKeyObject* device = entry->second.Get();
    _RemoveLocked(
        [device](const CSKeyObject& object) {
            auto* container = dynamic_cast<const CSKeyContainer*>(&object);
            return container && container->GetSKDevice() == device;
        },
        &removed);
    _RemoveLocked(
        [device](const CSKeyObject& object) {
            auto* application = dynamic_cast<const CSKeyApplication*>(&object);
            return application && application->GetSKDevice() == device;
        },
        &removed);
    _RemoveLocked(
        [device](const CSKeyObject& object) {
            auto* key = dynamic_cast<const CSKeySymmKey*>(&object);
            return key && key->GetSKDevice() == device;
        },
        &removed);
    _RemoveLocked([device](const CSKeyObject& object) { return &object == device; }, &removed);
    return SAR_OK;
}

ULONG CKeyObjectManager::DeleteSKeyObject(HANDLE hApplication) {
    Removed removed;
    CScopedLock tableLock(&m_lock, INFINITE_WAIT);
    auto entry = m_mapObjects.find(HandleValue(hApplication));
    if (entry == m_mapObjects.end()) return SAR_INVALIDHANDLEERR;
    const CSKeyObject* application = entry->second.Get();
    _RemoveLocked(
        [application](const CSKeyObject& object) {
            auto* container = dynamic_cast<const CSKeyContainer*>(&object);
            return container && container->GetSKeyApplication() == application;
        },
        &removed);
    _RemoveLocked([application](const CSKeyObject& object) { return &object == application; },
                  &removed);
    return SAR_OK;
}

QXR CKeyObjectManager::GetDeviceObjectsBySN(const char* serial, std::uint32_t length,
                                            std::vector<CSKeyRef<CSKeyDevice>>* devices) {
    CScopedLock tableLock(&m_lock, INFINITE_WAIT);
    for (const auto& [handle, object] : m_mapObjects) {
        auto* device = dynamic_cast<CSKeyDevice*>(object.Get());
        if (!device) continue;
        char deviceSerial[kSerialTextSize] = {};
        std::uint32_t deviceSerialLength = sizeof(deviceSerial);
        const QXR status =
            device->GetDeviceSerialNumberAndLength(deviceSerial, &deviceSerialLength);
        if (status != QXR_OK) {
            SKF_LOG(LOG_ERR, "GetDeviceSerialNumberAndLen failed. usrv=0x%08x", status);
            return status;
        }
        if (deviceSerialLength == length && std::memcmp(deviceSerial, serial, length) == 0)
            devices->emplace_back(device);
    }
    return QXR_OK;
}
