// The locks of this process's threads: every one is a fork-child entry (platform/ForkChild.h),
// so a forked child finds each free whatever the parent's threads held. Each has the interface
// of the standard type it wraps, so std::lock_guard, std::unique_lock and std::shared_lock
// hold it. A lock of this process's threads is one of these, never a bare standard one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>

#include "platform/ForkChild.h"

template <class TNative>
class CInProcessLockOf final : public CForkChildEntry {
public:
    CInProcessLockOf() : CForkChildEntry(Stage::Lock, _RemakeInChild) {}

    void lock() { m_native.lock(); }
    bool try_lock() { return m_native.try_lock(); }
    void unlock() { m_native.unlock(); }
    void lock_shared() requires requires(TNative& native) { native.lock_shared(); }
    { m_native.lock_shared(); }
    bool try_lock_shared() requires requires(TNative& native) { native.try_lock_shared(); }
    { return m_native.try_lock_shared(); }
    void unlock_shared() requires requires(TNative& native) { native.unlock_shared(); }
    { m_native.unlock_shared(); }

    TNative& Native() { return m_native; }

private:
    static void _RemakeInChild(CForkChildEntry* entry) {
        new (&static_cast<CInProcessLockOf*>(entry)->m_native) TNative();
    }

    TNative m_native;
};

using CInProcessMutex = CInProcessLockOf<std::mutex>;
using CInProcessRecursiveMutex = CInProcessLockOf<std::recursive_mutex>;
using CInProcessSharedMutex = CInProcessLockOf<std::shared_mutex>;

// A condition waited for under a CInProcessMutex; no thread of the parent's waits on it in a
// child.
class CInProcessCondition final : public CForkChildEntry {
public:
    CInProcessCondition() : CForkChildEntry(Stage::Lock, _RemakeInChild) {}

    void notify_one() { m_native.notify_one(); }
    void notify_all() { m_native.notify_all(); }

    void wait(std::unique_lock<CInProcessMutex>& lock) {
        std::unique_lock native(lock.mutex()->Native(), std::adopt_lock);
        m_native.wait(native);
        native.release();
    }
    template <class TPredicate>
    void wait(std::unique_lock<CInProcessMutex>& lock, TPredicate ready) {
        while (!ready()) wait(lock);
    }
    template <class TClock, class TDuration>
    std::cv_status wait_until(std::unique_lock<CInProcessMutex>& lock,
                              const std::chrono::time_point<TClock, TDuration>& deadline) {
        std::unique_lock native(lock.mutex()->Native(), std::adopt_lock);
        const std::cv_status status = m_native.wait_until(native, deadline);
        native.release();
        return status;
    }
    template <class TClock, class TDuration, class TPredicate>
    bool wait_until(std::unique_lock<CInProcessMutex>& lock,
                    const std::chrono::time_point<TClock, TDuration>& deadline, TPredicate ready) {
        while (!ready())
            if (wait_until(lock, deadline) == std::cv_status::timeout) return ready();
        return true;
    }
    template <class TRep, class TPeriod>
    std::cv_status wait_for(std::unique_lock<CInProcessMutex>& lock,
                            const std::chrono::duration<TRep, TPeriod>& span) {
        return wait_until(lock, std::chrono::steady_clock::now() + span);
    }
    template <class TRep, class TPeriod, class TPredicate>
    bool wait_for(std::unique_lock<CInProcessMutex>& lock,
                  const std::chrono::duration<TRep, TPeriod>& span, TPredicate ready) {
        return wait_until(lock, std::chrono::steady_clock::now() + span, std::move(ready));
    }

private:
    static void _RemakeInChild(CForkChildEntry* entry) {
        new (&static_cast<CInProcessCondition*>(entry)->m_native) std::condition_variable();
    }

    std::condition_variable m_native;
};
