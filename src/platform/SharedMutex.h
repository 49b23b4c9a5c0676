// Robust mutexes in memory that several processes map: made shareable between processes,
// and taken with a time limit. A holder that dies leaves the mutex to the next waiter.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "platform/NamedObjects.h"

// type: PTHREAD_MUTEX_RECURSIVE or PTHREAD_MUTEX_NORMAL; bInTurn: the kernel hands the mutex,
// as its holder lets go, to the thread that has waited longest (priority inheritance), so
// that no waiter is passed over by a thread that comes later. False when the mutex was not
// made.
bool InitialiseSharedMutex(pthread_mutex_t* mutex, int type, bool bInTurn = false);

// INFINITE_WAIT waits without time-out, 0 only tries. A mutex abandoned by a holder that died
// is made consistent and held. *error tells why a wait Failed.
WaitResult WaitForSharedMutex(pthread_mutex_t* mutex, std::uint32_t timeoutMs, int* error);
