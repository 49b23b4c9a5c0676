// A thread that begins on the CPU of the thread that starts it and then runs wherever its
// starter may run. A new thread is otherwise queued on whichever CPU the scheduler picks,
// and on a busy machine it may wait there milliseconds for its first turn; a thread that is
// stopped soon after its start then holds its stopper up that long. Queued beside its
// starter, it runs as soon as the starter waits, for instance to join it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/StatusCode.h"

class CCallerCpuThread {
public:
    CCallerCpuThread() = default;
    // Joins a thread that was not joined.
    ~CCallerCpuThread();
    CCallerCpuThread(const CCallerCpuThread&) = delete;
    CCallerCpuThread& operator=(const CCallerCpuThread&) = delete;

    // Runs body on a new thread; an exception leaving body ends the process, as with
    // std::thread. QXR_ALREADY_INITIALIZED while a thread is not joined yet, QXR_FAILED when
    // none can be made.
    QXR Start(std::function<void()> body);
    // Waits for the thread to end; nothing when none was started or it was joined.
    void Join();
    // In a forked child, which has none of its parent's threads: forgets the thread without
    // joining it.
    void Abandon() { m_bJoinable = false; }
    bool IsJoinable() const { return m_bJoinable; }
    // Whether the caller is this thread.
    bool IsCurrent() const;

private:
    friend void* RunCallerCpuThread(void* argument) noexcept;

    pthread_t m_thread{};
    bool m_bJoinable = false;
    // Set by the thread itself as its first act; kept here rather than in thread-local
    // storage, which a library unloaded would leave behind in every thread that touched it.
    std::atomic<std::thread::id> m_running{};
};
