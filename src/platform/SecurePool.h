// Memory for secrets (PINs, key values and schedules, private object values) that a core
// dump leaves out: the pages of one small pool, marked MADV_DONTDUMP, locked in memory where
// the process's RLIMIT_MEMLOCK allows (the log says once when it does not) and wiped when
// given back. The host process's own settings are left as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

// size bytes of zeros from the pool; null when no memory could be had.
void* SecurePoolAllocate(std::size_t size);
// Wipes and gives back what SecurePoolAllocate(size) gave; null does nothing.
void SecurePoolFree(void* data, std::size_t size);
// Whether the byte at data lies in the pool.
bool IsInSecurePool(const void* data);

// An allocator of the pool for containers of secrets, e.g. a vector of key bytes.
template <class T>
struct CSecurePoolAllocator {
    using value_type = T;
    CSecurePoolAllocator() = default;
    template <class U>
    CSecurePoolAllocator(const CSecurePoolAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        void* data = SecurePoolAllocate(count * sizeof(T));
        if (!data) throw std::bad_alloc();
        return static_cast<T*>(data);
    }
    void deallocate(T* data, std::size_t count) noexcept {
        SecurePoolFree(data, count * sizeof(T));
    }

    template <class U>
    bool operator==(const CSecurePoolAllocator<U>&) const noexcept {
        return true;
    }
};

// Bytes of a secret value, kept in the pool.
using CSecureByteVector = std::vector<std::uint8_t, CSecurePoolAllocator<std::uint8_t>>;

// The pool for a secret, the heap for a public value, as chosen when the container is made:
// public values leave the pool's room to secrets. The choice goes with the values when a
// container is copied, moved or assigned.
template <class T>
struct CChosenPoolAllocator {
    using value_type = T;
    using propagate_on_container_copy_assignment = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;

    explicit CChosenPoolAllocator(bool secret) : bSecret(secret) {}
    template <class U>
    CChosenPoolAllocator(const CChosenPoolAllocator<U>& other) noexcept : bSecret(other.bSecret) {}

    T* allocate(std::size_t count) {
        return bSecret ? CSecurePoolAllocator<T>().allocate(count)
                       : std::allocator<T>().allocate(count);
    }
    void deallocate(T* data, std::size_t count) noexcept {
        if (bSecret)
            CSecurePoolAllocator<T>().deallocate(data, count);
        else
            std::allocator<T>().deallocate(data, count);
    }

    template <class U>
    bool operator==(const CChosenPoolAllocator<U>& other) const noexcept {
        return bSecret == other.bSecret;
    }

    bool bSecret;
};

// Bytes of a value that is a secret or not, as its owner says.
using CChosenByteVector = std::vector<std::uint8_t, CChosenPoolAllocator<std::uint8_t>>;

// One object of type T in the pool, made by its default constructor and destroyed, then
// wiped, with the holder. Get() is null when the pool had no room.
template <class T>
class CSecureObject {
    static_assert(alignof(T) <= 16, "the pool aligns to 16 bytes");

public:
    CSecureObject() {
        if (void* data = SecurePoolAllocate(sizeof(T))) m_pObject = new (data) T();
    }
    ~CSecureObject() {
        if (!m_pObject) return;
        m_pObject->~T();
        SecurePoolFree(m_pObject, sizeof(T));
    }
    CSecureObject(const CSecureObject&) = delete;
    CSecureObject& operator=(const CSecureObject&) = delete;

    T* Get() const { return m_pObject; }
    T* operator->() const { return m_pObject; }
    T& operator*() const { return *m_pObject; }

private:
    T* m_pObject = nullptr;
};
