// Named kernel objects shared by the processes of one user: recursive robust mutexes and
// shared memory in POSIX shared memory. Windows names ("LogMutex", "Global\X") stay the
// logical names; "Global\X" and "X" are one object. Objects are created mode 0600 and an
// object owned by another user is refused. QXK_NAME_PREFIX (tests) prefixes every name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/StatusCode.h"

enum class WaitResult {
    Acquired,
    Abandoned,  // acquired, but the previous owner died holding it
    Timeout,
    Failed,
};

class CNamedMutex {
public:
    virtual ~CNamedMutex() = default;
    // Creates the mutex, or opens it when it exists.
    static QXR Create(const std::string& name, std::unique_ptr<CNamedMutex>* mutex);

    // Recursive for the owning thread; INFINITE_WAIT waits without time-out.
    virtual WaitResult Wait(std::uint32_t timeoutMs) = 0;
    // QXR_FAILED when the calling thread does not own the mutex.
    virtual QXR Release() = 0;
};

class CNamedSharedMemory {
public:
    virtual ~CNamedSharedMemory() = default;
    // Opens the shared memory, creating it zero-filled when absent; *created tells which.
    // An existing object smaller than size is reported with QXR_DATA_LEN_RANGE.
    static QXR OpenOrCreate(const std::string& name, std::size_t size,
                            std::unique_ptr<CNamedSharedMemory>* memory, bool* created);
    // Opens an existing shared memory only; QXR_FILE_NOT_EXIST when absent.
    static QXR Open(const std::string& name, std::size_t size,
                    std::unique_ptr<CNamedSharedMemory>* memory);

    virtual void* Data() = 0;
    virtual std::size_t Size() const = 0;
};
