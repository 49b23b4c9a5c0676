// The base of every table shared by the processes of the user: each table class T derives
// from CShareMemoryBase<T>, names its mapping and mutex, gives its size and defines its
// bytes as T::Layout. The process has one object of each table.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/InProcessLock.h"
#include "platform/ScopedLock.h"
#include "token/manager/ShareMemoryMapping.h"

template <typename T>
class CShareMemoryBase {
public:
    CShareMemoryBase() = default;
    virtual ~CShareMemoryBase() = default;
    CShareMemoryBase(const CShareMemoryBase&) = delete;
    CShareMemoryBase& operator=(const CShareMemoryBase&) = delete;

    virtual std::uint32_t GetSize() const = 0;
    virtual const char* GetName() const = 0;
    virtual const char* GetMutexName() const = 0;

    // The process's table object, made on first use without its mapping: until Init
    // succeeds every operation of the table finds no table and does nothing.
    static T* GetInstance() {
        std::lock_guard lock(InstanceMutex());
        if (!InstanceHolder()) InstanceHolder() = new T;
        return InstanceHolder();
    }
    // Library unload.
    static void DestroyInstance() {
        std::lock_guard lock(InstanceMutex());
        delete InstanceHolder();
        InstanceHolder() = nullptr;
    }

    // Maps the table with its mutex; mapping a mapped table changes nothing.
    QXR Map() { return m_mapping.Open(GetName(), GetMutexName(), GetSize()); }
    // Map: 1 on success, 0 on failure.
    int Init() { return Map() == QXR_OK ? 1 : 0; }

    // The table's mutex for a sequence of operations; recursive per thread. Lock answers
    // QXR_FAILED when the mutex is not held.
    QXR Lock() { return m_mapping.Lock(); }
    QXR Unlock() { return m_mapping.Unlock(); }

protected:
    // The table for the scope of one operation, with its mutex held; null without a
    // mapping or when the mutex could not be taken.
    class CLockedTable {
    public:
        explicit CLockedTable(CShareMemoryBase* owner)
            : m_lock(owner->m_mapping.IsOpen() ? owner : nullptr) {
            if (m_lock.Held()) {
                m_pLayout = reinterpret_cast<typename T::Layout*>(owner->m_mapping.Table());
            }
        }
        CLockedTable(const CLockedTable&) = delete;
        CLockedTable& operator=(const CLockedTable&) = delete;

        explicit operator bool() const { return m_pLayout != nullptr; }
        typename T::Layout* operator->() const { return m_pLayout; }
        typename T::Layout* Get() const { return m_pLayout; }

    private:
        CScopedLock<CShareMemoryBase> m_lock;
        typename T::Layout* m_pLayout = nullptr;
    };

private:
    static CInProcessMutex& InstanceMutex() {
        static CInProcessMutex s_mutex;
        return s_mutex;
    }
    static T*& InstanceHolder() {
        static T* s_pInstance = nullptr;
        return s_pInstance;
    }

    CShareMemoryMapping m_mapping;
};
