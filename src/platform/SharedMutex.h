// Robust mutexes in memory that several processes map: made shareable between processes,
// taken with a time limit, and, where a line is kept beside one, in turn. A holder that dies
// leaves the mutex to the next waiter.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/NamedObjects.h"

// The mutex is not recursive: its futex word names its holder's thread as the holder's PID
// namespace numbers it, and a thread of another namespace may bear that number, so only a
// kind that never takes a word naming the caller as the caller's own hold keeps such threads
// apart (recursion is counted by the process). It asks the kernel for no priority
// inheritance, which looks its holder up in the waiter's PID namespace. False when the mutex
// was not made.
bool InitialiseSharedMutex(pthread_mutex_t* mutex);

// A mutex that builds before this one made recursive becomes the kind InitialiseSharedMutex
// makes, in place: the kind is read at each take and release, and the processes that share
// the mutex count their recursion themselves. A priority-inheriting mutex is left as made.
void StopSharedMutexRecursion(pthread_mutex_t* mutex);

// INFINITE_WAIT waits without time-out, 0 only tries. A mutex abandoned by a holder that died
// is made consistent and held. *error tells why a wait Failed.
WaitResult WaitForSharedMutex(pthread_mutex_t* mutex, std::uint32_t timeoutMs, int* error);

// The line of a robust shared mutex's waiters, kept in the memory beside it, so that the
// thread that has waited longest takes the mutex as its holder lets go, whatever PID
// namespace each process runs in. Each waiter draws a ticket; the turn word names the ticket
// whose turn it is, and whether its holder has taken the mutex (claimed it). Waiters sleep on
// the turn word, a plain shared futex. The holder keeps the mutex itself for its whole hold,
// so that its death leaves the mutex abandoned. A turn that stays unclaimed for a short grace
// (its waiter was stopped or died) is passed on, and a turn claimed by a holder that died is
// taken over by the next waiter to look; a waiter passed over draws again. A waiter that
// gives up takes its ticket back when it drew the last one, and otherwise marks it departed,
// where the line keeps such marks, so that the turn passes it at once.
struct SharedMutexTurn {
    std::atomic<std::uint32_t> nextTicket;
    std::atomic<std::uint32_t> turn;  // the ticket whose turn it is, plus 1 once claimed
};
static_assert(sizeof(SharedMutexTurn) == 8 && std::atomic<std::uint32_t>::is_always_lock_free);

// The tickets of waiters that gave up with others behind them, one bit each: a ticket's bit
// is the one of its place among kDepartureTickets, and is cleared as the turn passes it. A
// waiter whose bit an earlier ticket still in the line holds leaves its own to the grace.
constexpr std::size_t kDepartureWords = 64;
constexpr std::uint32_t kDepartureTickets = kDepartureWords * 32;
struct SharedMutexDepartures {
    std::atomic<std::uint32_t> words[kDepartureWords];
};
static_assert(sizeof(SharedMutexDepartures) == 4 * kDepartureWords);

// A line with no one in it; departures, when kept, hold no mark.
void InitialiseSharedMutexTurn(SharedMutexTurn* line, SharedMutexDepartures* departures);

// Waits for the turn, then for the mutex, for at most timeoutMs (INFINITE_WAIT: no limit; 0
// only tries, and fails while anyone waits). On Acquired or Abandoned the mutex is held and
// *ticket is what ReleaseSharedMutexInTurn needs. *error tells why a wait Failed. departures
// may be null: a mutex made by a build that kept none has none.
WaitResult WaitForSharedMutexInTurn(pthread_mutex_t* mutex, SharedMutexTurn* line,
                                    SharedMutexDepartures* departures, std::uint32_t timeoutMs,
                                    std::uint32_t* ticket, int* error);

// Gives the turn to the next ticket and lets the mutex go: 0, or the error of the unlock.
int ReleaseSharedMutexInTurn(pthread_mutex_t* mutex, SharedMutexTurn* line,
                             SharedMutexDepartures* departures, std::uint32_t ticket);
