// The base of every object an SKF handle names, its handle and its counted references.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

class CSKeyDevice;

enum SKObjectType : std::int32_t {
    SKOBJECT_DEVICE = 1,
    SKOBJECT_APPLICATION = 2,
    SKOBJECT_CONTAINER = 3,
    SKOBJECT_SYMMKEY = 4,
    SKOBJECT_AGREEMENT = 5,
    SKOBJECT_MAC = 6,
    SKOBJECT_HASH = 7,
};

// Lives while its reference count is above 0; the count starts at 1, the reference of the
// code that made the object. Each object gets a handle of its own from a counter of the
// process: never 0, never given again, so a closed handle never names a later object.
class CSKeyObject {
public:
    CSKeyObject(const CSKeyObject&) = delete;
    CSKeyObject& operator=(const CSKeyObject&) = delete;

    SKObjectType GetType() const { return m_nType; }
    std::uintptr_t GetHandle() const { return m_handle; }

    // Safe from any thread, outside any lock; the last Release destroys the object.
    void AddRef() { m_nRefCount.fetch_add(1, std::memory_order_relaxed); }
    void Release();

    // The device whose connection decides whether the object can be used and whose locks an
    // export on it takes; null when the object holds no reference to one.
    virtual CSKeyDevice* GetRelatedDevice() = 0;

protected:
    explicit CSKeyObject(SKObjectType type);
    virtual ~CSKeyObject() = default;

private:
    const SKObjectType m_nType;
    const std::uintptr_t m_handle;
    std::atomic<std::int32_t> m_nRefCount{1};
};

// One counted reference to an object of the family, given back when it goes.
template <class T>
class CSKeyRef {
public:
    CSKeyRef() = default;
    // Takes a reference of its own.
    explicit CSKeyRef(T* object) : m_pObject(object) {
        if (m_pObject) m_pObject->AddRef();
    }
    // Takes over the reference the caller holds, such as the one of a new object.
    static CSKeyRef Adopt(T* object) {
        CSKeyRef reference;
        reference.m_pObject = object;
        return reference;
    }
    CSKeyRef(const CSKeyRef& other) : CSKeyRef(other.m_pObject) {}
    CSKeyRef(CSKeyRef&& other) noexcept : m_pObject(std::exchange(other.m_pObject, nullptr)) {}
    CSKeyRef& operator=(CSKeyRef other) noexcept {
        std::swap(m_pObject, other.m_pObject);
        return *this;
    }
    ~CSKeyRef() { Reset(); }

    void Reset() {
        if (T* object = std::exchange(m_pObject, nullptr)) object->Release();
    }

    T* Get() const { return m_pObject; }
    T* operator->() const { return m_pObject; }
    T& operator*() const { return *m_pObject; }
    explicit operator bool() const { return m_pObject != nullptr; }

private:
    T* m_pObject = nullptr;
};
