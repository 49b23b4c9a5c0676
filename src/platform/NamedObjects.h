// Named kernel objects shared by the processes of one user: robust mutexes, recursive for the
// owning thread as its process counts it, and shared memory in the user's object folder
// (platform/UserObjectFolder.h). Windows names ("LogMutex", "Global\X") stay the logical
// names; "Global\X" and "X" are one object. Objects are created mode 0600 and an object owned
// by another user is refused with QXR_ACCESS_DENIED; only the hints shared by the users of a
// device follow the device's rights (platform/SharedHints.h). QXK_NAME_PREFIX (tests)
// prefixes every name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/NSMutex.h"
#include "platform/StatusCode.h"

enum class WaitResult {
    Acquired,
    Abandoned,  // acquired, but the previous owner died holding it
    Timeout,
    Failed,
};

// The order in which the waiters of a named mutex take it. Any: whichever thread comes first
// as it is let go, a thread that just let go included. InTurn: the thread that has waited
// longest, in whatever PID namespace; a waiter that gives up, stops or dies leaves the line
// within a short grace, and one that goes on after it was passed over waits at its end. The
// order is the creator's: a mutex that exists keeps its own.
enum class MutexOrder { Any, InTurn };

// Also a CNSMutex: Lock answers QXR_OK, QXR_LOCK_ABANDONED (held all the same) or
// QXR_FAILED (time-out or failure, not held), so CScopedLock guards it.
class CNamedMutex : public CNSMutex {
public:
    // Creates the mutex, or opens it when it exists.
    static QXR Create(const std::string& name, std::unique_ptr<CNamedMutex>* mutex,
                      MutexOrder order = MutexOrder::Any);
    // Removes the name; processes that hold the mutex open keep using it.
    static QXR Remove(const std::string& name);

    // Recursive for the owning thread; INFINITE_WAIT waits without time-out.
    virtual WaitResult Wait(std::uint32_t timeoutMs) = 0;
    // QXR_FAILED when the calling thread does not own the mutex.
    virtual QXR Release() = 0;

    QXR Lock(std::uint32_t timeoutMs) override;
    QXR Unlock() override { return Release(); }
};

class CNamedSharedMemory {
public:
    virtual ~CNamedSharedMemory() = default;
    // Opens the shared memory, creating it zero-filled when absent; *created tells which.
    // An existing object smaller than size is reported with QXR_DATA_LEN_RANGE.
    static QXR OpenOrCreate(const std::string& name, std::size_t size,
                            std::unique_ptr<CNamedSharedMemory>* memory, bool* created);
    // Opens the shared memory, creating it when absent, and keeps it attached while the
    // object lives, so that it behaves like a Windows mapping that ends with its last
    // user: when no other object of any process is attached, whenFirst gets the view
    // before anyone else can attach, to start the memory afresh.
    static QXR OpenAttached(const std::string& name, std::size_t size,
                            const std::function<void(void* view)>& whenFirst,
                            std::unique_ptr<CNamedSharedMemory>* memory);
    // Opens an existing shared memory only; QXR_FILE_NOT_EXIST when absent.
    static QXR Open(const std::string& name, std::size_t size,
                    std::unique_ptr<CNamedSharedMemory>* memory);
    // Removes the name; processes that mapped the memory keep their view. A layout that
    // no longer fits is rebuilt by removing and creating it again under its own mutex.
    static QXR Remove(const std::string& name);

    virtual void* Data() = 0;
    virtual std::size_t Size() const = 0;
};
