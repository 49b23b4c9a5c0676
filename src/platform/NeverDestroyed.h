// A function-local static that exit never destroys: made in place at its first use, it stays
// usable by a thread (a device-change monitor's) that still runs while exit destroys the
// statics made after the exit handler that stops that thread. What it holds on the heap is
// its owner's to release before the library goes.
#pragma once

#include <new>
#include <utility>

template <typename T>
class CNeverDestroyed {
public:
    template <typename... Args>
    explicit CNeverDestroyed(Args&&... args) {
        ::new (static_cast<void*>(m_storage)) T(std::forward<Args>(args)...);
    }
    CNeverDestroyed(const CNeverDestroyed&) = delete;
    CNeverDestroyed& operator=(const CNeverDestroyed&) = delete;

    T& Get() { return *std::launder(reinterpret_cast<T*>(m_storage)); }

private:
    alignas(T) unsigned char m_storage[sizeof(T)];
};
