// Objects counted by AddRef and Release (keys, hashes, containers, certificates, devices,
// engines) owned for a scope: the pointer releases its object on every path that does not
// hand it over with release().
#pragma once

#include <memory>

struct ReleaseDeleter {
    template <class T>
    void operator()(T* object) const {
        object->Release();
    }
};

template <class T>
using ReleasePtr = std::unique_ptr<T, ReleaseDeleter>;
