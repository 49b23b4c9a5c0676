// A token manager that hands out object handles and nothing else, installed for the
// lifetime of the fake.
#pragma once

#include <cstdint>
#include <map>

#include "platform/StatusCode.h"
#include "token/manager/ITokenMgr.h"

// Stands in for the process-wide manager so objects made in tests can get handles without real
// devices or slots.
class CFakeTokenMgr final : public ITokenMgr {
public:
    // Installs itself on construction and puts the previous manager back on destruction. Copies
    // are deleted so the override is restored only once.
    CFakeTokenMgr() : m_pPrevious(SetITokenMgrOverride(this)) {}
    ~CFakeTokenMgr() override { SetITokenMgrOverride(m_pPrevious); }
    CFakeTokenMgr(const CFakeTokenMgr&) = delete;
    CFakeTokenMgr& operator=(const CFakeTokenMgr&) = delete;

    // Every later AddObject answers 0, as a manager with no free handle does.
    void RunOutOfHandles() { m_bExhausted = true; }
    std::size_t LiveObjects() const { return m_objects.size(); }

    std::uint32_t AddObject(IObject* object) override {
        if (m_bExhausted) return 0;
        // Handles start at 1 and are never reused, so 0 remains free to mean failure. The first
        // object added gets 1 and the second gets 2.
        m_objects[++m_dwLastHandle] = object;
        return m_dwLastHandle;
    }
    // An unknown or removed handle yields null.
    IObject* GetObject(std::uint32_t handle) override {
        auto entry = m_objects.find(handle);
        return entry == m_objects.end() ? nullptr : entry->second;
    }
    // Removing a handle only drops it from the map and never deletes the object. A second removal
    // of the same handle answers QXR_FAILED.
    QXR RemoveObject(std::uint32_t handle) override {
        return m_objects.erase(handle) ? QXR_OK : QXR_FAILED;
    }

    // The remaining members keep no state: they answer success, zero, null or not-supported.
    QXR Initialize(int) override { return QXR_OK; }
    QXR Finalize() override { return QXR_OK; }
    QXR GetDevList(int, std::uint32_t, std::uint32_t, char*, std::uint32_t*) override {
        return QXR_NOT_SUPPORTED;
    }
    QXR GetSlotList(std::uint32_t, std::uint32_t, std::uint32_t*, std::uint32_t*) override {
        return QXR_NOT_SUPPORTED;
    }
    QXR GetToken(const void*, int, IToken**) override { return QXR_NOT_SUPPORTED; }
    QXR GetSlotStatus(std::uint32_t, int*) override { return QXR_NOT_SUPPORTED; }
    QXR ReleaseTokenBySlot(std::uint32_t) override { return QXR_OK; }
    QXR ReleaseToken(IToken*) override { return QXR_OK; }
    int IsSupportedDevice(const char*, int) override { return 0; }
    QXR Lock(std::uint32_t) override { return QXR_OK; }
    QXR Unlock() override { return QXR_OK; }
    QXR AddDevChangeListener(IDevChangeListener*) override { return QXR_OK; }
    QXR RemoveDevChangeListener(IDevChangeListener*) override { return QXR_OK; }
    QXR RegisterDevNotify(void*, DevNotifyEntry*, std::uint32_t*) override { return QXR_OK; }
    QXR UnregisterDevNotify(DevNotifyEntry*, std::uint32_t) override { return QXR_OK; }
    QXR WaitForSlotEvent(std::uint32_t, std::uint32_t*) override { return QXR_NOT_SUPPORTED; }
    QXR IsTokenInUse(IToken*) override { return QXR_OK; }
    int IsInitialized() override { return 1; }
    // Every session handle is 0 and no session can be looked up or removed.
    std::uint32_t AddSession(ISession*) override { return 0; }
    ISession* GetSession(std::uint32_t) override { return nullptr; }
    QXR RemoveSession(std::uint32_t) override { return QXR_FAILED; }
    QXR SetObjectChangeEvent(const char*, std::uint32_t) override { return QXR_OK; }
    int ClearObjectChangeEvent(const char*) override { return 0; }
    QXR Destroy() override { return QXR_OK; }

private:
    ITokenMgr* m_pPrevious;
    std::map<std::uint32_t, IObject*> m_objects;
    std::uint32_t m_dwLastHandle = 0;
    // Set by RunOutOfHandles and never cleared.
    bool m_bExhausted = false;
};
