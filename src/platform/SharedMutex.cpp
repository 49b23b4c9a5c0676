#include "platform/SharedMutex.h"

#include <cerrno>
#include <ctime>

namespace {

timespec DeadlineAfter(std::uint32_t timeoutMs, clockid_t clock = CLOCK_MONOTONIC) {
    timespec deadline{};
    ::clock_gettime(clock, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    return deadline;
}

}  // namespace

bool InitialiseSharedMutex(pthread_mutex_t* mutex, int type, bool bInTurn) {
    pthread_mutexattr_t attributes;
    if (::pthread_mutexattr_init(&attributes) != 0) return false;
    const bool initialised =
        ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
        ::pthread_mutexattr_settype(&attributes, type) == 0 &&
        ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
        (!bInTurn || ::pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT) == 0) &&
        ::pthread_mutex_init(mutex, &attributes) == 0;
    ::pthread_mutexattr_destroy(&attributes);
    return initialised;
}

// A free mutex is taken without reading the clock for a deadline. A kernel that cannot time
// an in-turn mutex's wait on the monotonic clock (before Linux 5.14) times it on the wall
// clock.
WaitResult WaitForSharedMutex(pthread_mutex_t* mutex, std::uint32_t timeoutMs, int* error) {
    int result = ::pthread_mutex_trylock(mutex);
    if (result == EBUSY && timeoutMs == INFINITE_WAIT) {
        result = ::pthread_mutex_lock(mutex);
    } else if (result == EBUSY && timeoutMs != 0) {
        const timespec deadline = DeadlineAfter(timeoutMs);
        result = ::pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
        if (result == EINVAL) {
            const timespec wallDeadline = DeadlineAfter(timeoutMs, CLOCK_REALTIME);
            result = ::pthread_mutex_timedlock(mutex, &wallDeadline);
        }
    }
    *error = result;
    switch (result) {
        case 0:
            return WaitResult::Acquired;
        case EOWNERDEAD:
            ::pthread_mutex_consistent(mutex);
            return WaitResult::Abandoned;
        case EBUSY:
        case ETIMEDOUT:
            return WaitResult::Timeout;
        default:
            return WaitResult::Failed;
    }
}
