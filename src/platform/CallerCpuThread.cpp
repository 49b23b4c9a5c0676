/*
 * Starts a thread that is pinned at first to the caller's current CPU and widens its affinity back
 * to the caller's set as its first act. Start hands a heap ThreadLaunch to RunCallerCpuThread,
 * which takes ownership of it and frees it. Join and the destructor wait for the thread to end.
 * m_running records the thread's id so that IsCurrent can tell it apart from other threads.
 */
#include "platform/CallerCpuThread.h"

#include <sched.h>

#include <memory>
#include <new>
#include <utility>

namespace {

struct ThreadLaunch {
    CCallerCpuThread* owner;
    std::function<void()> body;
    cpu_set_t affinity;  // the starter's, given back to the thread as its first act
    // Whether the narrowed attributes were used, and so whether affinity holds a set to restore.
    bool bNarrowed;
};

// The attributes that queue the new thread on the caller's CPU; false when that CPU or the
// caller's affinity is unknown, and the thread then starts where the scheduler puts it.
bool NarrowToCallerCpu(pthread_attr_t* attributes, cpu_set_t* callerAffinity) {
    const int cpu = ::sched_getcpu();
    // sched_getcpu answers a negative value on failure, and a CPU number of CPU_SETSIZE or more
    // cannot go in a cpu_set_t.
    if (cpu < 0 || cpu >= CPU_SETSIZE) return false;
    if (::pthread_getaffinity_np(::pthread_self(), sizeof *callerAffinity, callerAffinity) != 0)
        return false;
    // A CPU the caller may not run on is not imposed on the new thread.
    if (!CPU_ISSET(cpu, callerAffinity)) return false;
    cpu_set_t here;
    CPU_ZERO(&here);
    CPU_SET(cpu, &here);
    return ::pthread_attr_setaffinity_np(attributes, sizeof here, &here) == 0;
}

}  // namespace

void* RunCallerCpuThread(void* argument) noexcept {
    // The thread owns the launch from here on and frees it when this function returns.
    const std::unique_ptr<ThreadLaunch> launch(static_cast<ThreadLaunch*>(argument));
    if (launch->bNarrowed)
        ::pthread_setaffinity_np(::pthread_self(), sizeof launch->affinity, &launch->affinity);
    // Stored before body runs, so IsCurrent is true within body.
    launch->owner->m_running.store(std::this_thread::get_id());
    launch->body();
    return nullptr;
}

CCallerCpuThread::~CCallerCpuThread() { Join(); }

QXR CCallerCpuThread::Start(std::function<void()> body) {
    if (m_bJoinable) return QXR_ALREADY_INITIALIZED;
    auto* launch = new (std::nothrow) ThreadLaunch{this, std::move(body), {}, false};
    if (!launch) return QXR_FAILED;
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) {
        delete launch;
        return QXR_FAILED;
    }
    launch->bNarrowed = NarrowToCallerCpu(&attributes, &launch->affinity);
    int result = ::pthread_create(&m_thread, &attributes, RunCallerCpuThread, launch);
    ::pthread_attr_destroy(&attributes);
    // If the narrowed attributes are refused, the thread is made with default attributes, and then
    // it must not restore an affinity.
    if (result != 0 && launch->bNarrowed) {
        launch->bNarrowed = false;
        result = ::pthread_create(&m_thread, nullptr, RunCallerCpuThread, launch);
    }
    if (result != 0) {
        // No thread received the launch, so it is freed here.
        delete launch;
        return QXR_FAILED;
    }
    m_bJoinable = true;
    return QXR_OK;
}

void CCallerCpuThread::Join() {
    if (!m_bJoinable) return;
    ::pthread_join(m_thread, nullptr);
    m_bJoinable = false;
    // Cleared so that IsCurrent answers false for every thread after the join.
    m_running.store(std::thread::id());
}

bool CCallerCpuThread::IsCurrent() const { return m_running.load() == std::this_thread::get_id(); }
