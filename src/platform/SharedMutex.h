// Robust mutexes in memory that several processes map: made shareable between processes,
// taken with a time limit, and, where a line is kept beside one, in turn. A holder that dies
// leaves the mutex to the next waiter.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "platform/NamedObjects.h"

// type: PTHREAD_MUTEX_RECURSIVE or PTHREAD_MUTEX_NORMAL. The mutex asks the kernel for no
// priority inheritance, which looks its holder up in the waiter's PID namespace, so that
// processes in any namespace share it. False when the mutex was not made.
bool InitialiseSharedMutex(pthread_mutex_t* mutex, int type);

// INFINITE_WAIT waits without time-out, 0 only tries. A mutex abandoned by a holder that died
// is made consistent and held. *error tells why a wait Failed.
WaitResult WaitForSharedMutex(pthread_mutex_t* mutex, std::uint32_t timeoutMs, int* error);

// The line of a robust shared mutex's waiters, kept in the memory beside it, so that the
// thread that has waited longest takes the mutex as its holder lets go, whatever PID
// namespace each process runs in. Each waiter draws a ticket; the turn word names the ticket
// whose turn it is, and whether its holder has taken the mutex (claimed it). Waiters sleep on
// the turn word, a plain shared futex. The holder keeps the mutex itself for its whole hold,
// so that its death leaves the mutex abandoned. A turn that stays unclaimed for a short grace
// (its waiter timed out, was stopped or died) is passed on, and a turn claimed by a holder
// that died is taken over by the next waiter to look; a waiter passed over draws again.
struct SharedMutexTurn {
    std::atomic<std::uint32_t> nextTicket;
    std::atomic<std::uint32_t> turn;  // the ticket whose turn it is, plus 1 once claimed
};
static_assert(sizeof(SharedMutexTurn) == 8 && std::atomic<std::uint32_t>::is_always_lock_free);

// A line with no one in it.
void InitialiseSharedMutexTurn(SharedMutexTurn* line);

// Waits for the turn, then for the mutex, for at most timeoutMs (INFINITE_WAIT: no limit; 0
// only tries, and fails while anyone waits). On Acquired or Abandoned the mutex is held and
// *ticket is what ReleaseSharedMutexInTurn needs. *error tells why a wait Failed.
WaitResult WaitForSharedMutexInTurn(pthread_mutex_t* mutex, SharedMutexTurn* line,
                                    std::uint32_t timeoutMs, std::uint32_t* ticket, int* error);

// Gives the turn to the next ticket and lets the mutex go: 0, or the error of the unlock.
int ReleaseSharedMutexInTurn(pthread_mutex_t* mutex, SharedMutexTurn* line, std::uint32_t ticket);
