#include "platform/SharedMutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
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

namespace {

bool InitialiseSharedMutexOfType(pthread_mutex_t* mutex, int type) {
    pthread_mutexattr_t attributes;
    if (::pthread_mutexattr_init(&attributes) != 0) return false;
    const bool initialised =
        ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
        ::pthread_mutexattr_settype(&attributes, type) == 0 &&
        ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
        ::pthread_mutex_init(mutex, &attributes) == 0;
    ::pthread_mutexattr_destroy(&attributes);
    return initialised;
}

// The kind word the C library keeps in a mutex made with the shared mutex's attributes and
// type; -1 when none could be made.
int KindOfSharedMutex(int type) {
    pthread_mutex_t made;
    if (!InitialiseSharedMutexOfType(&made, type)) return -1;
    const int kind = made.__data.__kind;
    ::pthread_mutex_destroy(&made);
    return kind;
}

}  // namespace

bool InitialiseSharedMutex(pthread_mutex_t* mutex) {
    return InitialiseSharedMutexOfType(mutex, PTHREAD_MUTEX_NORMAL);
}

void StopSharedMutexRecursion(pthread_mutex_t* mutex) {
    int recursive = KindOfSharedMutex(PTHREAD_MUTEX_RECURSIVE);
    const int normal = KindOfSharedMutex(PTHREAD_MUTEX_NORMAL);
    if (recursive < 0 || normal < 0) return;
    __atomic_compare_exchange_n(&mutex->__data.__kind, &recursive, normal, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
}

namespace {

// Sleeps while the mutex's futex word still names the holder it names now, until deadline
// (none: no limit); false once the deadline passed. The word says that a waiter sleeps, so
// that the holder's unlock wakes one.
bool SleepWhileHeld(pthread_mutex_t* mutex, const timespec* deadline) {
    auto* word = reinterpret_cast<std::uint32_t*>(&mutex->__data.__lock);
    std::uint32_t seen = __atomic_load_n(word, __ATOMIC_SEQ_CST);
    if ((seen & FUTEX_TID_MASK) == 0 || (seen & FUTEX_OWNER_DIED) != 0) return true;
    if ((seen & FUTEX_WAITERS) == 0) {
        if (!__atomic_compare_exchange_n(word, &seen, seen | FUTEX_WAITERS, false, __ATOMIC_SEQ_CST,
                                         __ATOMIC_SEQ_CST))
            return true;
        seen |= FUTEX_WAITERS;
    }
    const long slept = ::syscall(SYS_futex, word, FUTEX_WAIT_BITSET, seen, deadline, nullptr,
                                 FUTEX_BITSET_MATCH_ANY);
    return slept == 0 || errno != ETIMEDOUT;
}

// A thread that took the mutex after it slept may have taken the sign that others sleep with
// it: it puts the sign back, so that its unlock wakes the next.
void KeepWaitersSign(pthread_mutex_t* mutex) {
    __atomic_fetch_or(reinterpret_cast<std::uint32_t*>(&mutex->__data.__lock), FUTEX_WAITERS,
                      __ATOMIC_SEQ_CST);
}

// Whether the mutex is of the kind this build makes, whose futex word its waiters may sleep on;
// a priority-inheriting mutex, as an older build made, hands its waiters to the kernel instead.
bool IsOfTheKindMade(pthread_mutex_t* mutex) {
    return __atomic_load_n(&mutex->__data.__kind, __ATOMIC_RELAXED) ==
           KindOfSharedMutex(PTHREAD_MUTEX_NORMAL);
}

// A kernel that cannot time the wait for a priority-inheriting mutex on the monotonic clock
// (before Linux 5.14) times it on the wall clock.
int WaitInTheLibrary(pthread_mutex_t* mutex, std::uint32_t timeoutMs) {
    if (timeoutMs == INFINITE_WAIT) return ::pthread_mutex_lock(mutex);
    const timespec deadline = DeadlineAfter(timeoutMs);
    const int result = ::pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
    if (result != EINVAL) return result;
    const timespec wallDeadline = DeadlineAfter(timeoutMs, CLOCK_REALTIME);
    return ::pthread_mutex_timedlock(mutex, &wallDeadline);
}

}  // namespace

// The waiter sleeps on the mutex's futex word itself, never inside the C library's lock: a
// thread that dies there leaves the mutex as its pending robust operation, and the kernel,
// which finds the dead thread's id in the word when a thread of another PID namespace bearing
// that id holds the mutex, would mark the mutex abandoned under its holder.
WaitResult WaitForSharedMutex(pthread_mutex_t* mutex, std::uint32_t timeoutMs, int* error) {
    int result = ::pthread_mutex_trylock(mutex);
    if (result == EBUSY && timeoutMs != 0 && !IsOfTheKindMade(mutex)) {
        result = WaitInTheLibrary(mutex, timeoutMs);
    } else if (result == EBUSY && timeoutMs != 0) {
        const timespec deadline = DeadlineAfter(timeoutMs);
        const timespec* until = timeoutMs == INFINITE_WAIT ? nullptr : &deadline;
        while (result == EBUSY) {
            if (!SleepWhileHeld(mutex, until)) break;
            result = ::pthread_mutex_trylock(mutex);
            if (result == 0 || result == EOWNERDEAD) KeepWaitersSign(mutex);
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

namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, the futex's clock

constexpr std::uint32_t kClaimed = 1;
constexpr std::uint32_t kTicketStep = 2;  // tickets leave the claimed bit free
// How long a turn may stand unclaimed, or claimed with no sign of its holder, before the line
// acts: far above the time a woken waiter takes to claim its turn, short beside a call's wait.
constexpr auto kGrace = std::chrono::milliseconds(250);

std::uint32_t TicketOf(std::uint32_t turn) { return turn & ~kClaimed; }
bool IsClaimed(std::uint32_t turn) { return (turn & kClaimed) != 0; }
bool IsHeld(WaitResult result) {
    return result == WaitResult::Acquired || result == WaitResult::Abandoned;
}

// Tickets wrap around: how far ticket comes after the turn's, negative when before it.
std::int32_t PlaceInLine(std::uint32_t ticket, std::uint32_t turn) {
    return static_cast<std::int32_t>(ticket - TicketOf(turn));
}

std::uint32_t* FutexWord(SharedMutexTurn* line) {
    return reinterpret_cast<std::uint32_t*>(&line->turn);
}

// A sleeper is woken when the turn comes to its ticket, not at each move of the line.
std::uint32_t WakeBitOf(std::uint32_t ticket) { return 1u << ((ticket / kTicketStep) % 32); }

// Sleeps while the turn word still holds seen, until the turn comes to ticket or until.
void SleepInLine(SharedMutexTurn* line, std::uint32_t seen, std::uint32_t ticket,
                 Clock::time_point until) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
    const timespec absolute{static_cast<time_t>(ns / 1000000000),
                            static_cast<long>(ns % 1000000000)};
    ::syscall(SYS_futex, FutexWord(line), FUTEX_WAIT_BITSET, seen, &absolute, nullptr,
              WakeBitOf(ticket));
}

std::atomic<std::uint32_t>& DepartureWordOf(SharedMutexDepartures* departures,
                                            std::uint32_t ticket) {
    return departures->words[(ticket / kTicketStep) % kDepartureTickets / 32];
}

std::uint32_t DepartureBitOf(std::uint32_t ticket) { return 1u << ((ticket / kTicketStep) % 32); }

// Clears ticket's departure mark: true when there was one, for this caller only.
bool TakeDepartureMark(SharedMutexDepartures* departures, std::uint32_t ticket) {
    if (!departures) return false;
    const std::uint32_t bit = DepartureBitOf(ticket);
    return (DepartureWordOf(departures, ticket).fetch_and(~bit) & bit) != 0;
}

// Clears the marks of the tickets from first up to, not including, end: tickets the turn
// passed at once.
void ForgetDepartures(SharedMutexDepartures* departures, std::uint32_t first, std::uint32_t end) {
    if (!departures) return;
    const std::uint32_t count = std::min((end - first) / kTicketStep, kDepartureTickets);
    for (std::uint32_t i = 0; i < count; ++i)
        TakeDepartureMark(departures, first + i * kTicketStep);
}

// Moves the turn on from what it was seen to be, past every departed ticket, never past the
// next ticket to draw; a turn moved to a ticket someone drew wakes its sleeper. A claim wakes no
// one: the line looks again within a grace.
bool MoveTurn(SharedMutexTurn* line, SharedMutexDepartures* departures, std::uint32_t seen,
              std::uint32_t moved) {
    if (!line->turn.compare_exchange_strong(seen, moved)) return false;
    while (!IsClaimed(moved) && line->nextTicket.load() != moved &&
           TakeDepartureMark(departures, moved)) {
        std::uint32_t departed = moved;
        moved = departed + kTicketStep;
        if (!line->turn.compare_exchange_strong(departed, moved)) return true;
    }
    if (!IsClaimed(moved) && line->nextTicket.load() != moved)
        ::syscall(SYS_futex, FutexWord(line), FUTEX_WAKE_BITSET, INT_MAX, nullptr, nullptr,
                  WakeBitOf(moved));
    return true;
}

// Marks ticket departed, unless an earlier ticket still in the line holds its bit.
bool MarkDeparture(SharedMutexDepartures* departures, std::uint32_t ticket) {
    const std::uint32_t bit = DepartureBitOf(ticket);
    return (DepartureWordOf(departures, ticket).fetch_or(bit) & bit) == 0;
}

// The waiter of ticket gives up before its turn came or as it came: it takes the ticket back
// when no one drew after it, and otherwise marks it departed, so that the turn passes it at
// once. When the turn came to it before the mover could see the mark, it moves the turn on
// itself, and when the turn passed it already, it clears the mark. Without a place for the
// mark, the line passes the ticket after a grace. A ticket taken back after the line passed it
// is drawn again, so that the next ticket stays at or after the turn.
void LeaveLine(SharedMutexTurn* line, SharedMutexDepartures* departures, std::uint32_t ticket) {
    std::uint32_t drawn = ticket + kTicketStep;
    if (line->nextTicket.compare_exchange_strong(drawn, ticket)) {
        std::uint32_t taken = ticket;
        if (PlaceInLine(ticket, line->turn.load()) < 0)
            line->nextTicket.compare_exchange_strong(taken, ticket + kTicketStep);
        return;
    }
    if (!departures || !MarkDeparture(departures, ticket)) return;
    const std::uint32_t turn = line->turn.load();
    if (turn == ticket && TakeDepartureMark(departures, ticket))
        MoveTurn(line, departures, ticket, ticket + kTicketStep);
    else if (PlaceInLine(ticket, turn) < 0)
        TakeDepartureMark(departures, ticket);
}

std::uint32_t MillisecondsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(left.count(), 0, INFINITE_WAIT - 1));
}

// Holding the mutex, no other thread can claim a turn: a try takes the turn when no one waits
// for it, or the turn a holder that is gone left claimed.
WaitResult TryInTurn(pthread_mutex_t* mutex, SharedMutexTurn* line,
                     SharedMutexDepartures* departures, std::uint32_t* ticket, int* error) {
    const WaitResult result = WaitForSharedMutex(mutex, 0, error);
    if (!IsHeld(result)) return result;
    const std::uint32_t turn = line->turn.load();
    std::uint32_t mine = TicketOf(turn) + (IsClaimed(turn) ? kTicketStep : 0);
    const std::uint32_t drawn = mine;
    if (line->nextTicket.compare_exchange_strong(mine, drawn + kTicketStep)) {
        if (MoveTurn(line, departures, turn, drawn | kClaimed)) {
            *ticket = drawn;
            return IsClaimed(turn) ? WaitResult::Abandoned : result;
        }
        MoveTurn(line, departures, drawn, drawn + kTicketStep);
    }
    ::pthread_mutex_unlock(mutex);
    *error = EBUSY;
    return WaitResult::Timeout;
}

}  // namespace

void InitialiseSharedMutexTurn(SharedMutexTurn* line, SharedMutexDepartures* departures) {
    line->nextTicket.store(0);
    line->turn.store(0);
    if (departures)
        for (auto& word : departures->words) word.store(0);
}

WaitResult WaitForSharedMutexInTurn(pthread_mutex_t* mutex, SharedMutexTurn* line,
                                    SharedMutexDepartures* departures, std::uint32_t timeoutMs,
                                    std::uint32_t* ticket, int* error) {
    *error = 0;
    if (timeoutMs == 0) return TryInTurn(mutex, line, departures, ticket, error);
    const bool bLimited = timeoutMs != INFINITE_WAIT;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::uint32_t mine = line->nextTicket.fetch_add(kTicketStep);
    std::uint32_t seen = line->turn.load();
    Clock::time_point seenSince = Clock::now();
    for (;;) {
        const std::uint32_t turn = line->turn.load();
        const Clock::time_point now = Clock::now();
        if (turn != seen) {
            seen = turn;
            seenSince = now;
        }
        const std::int32_t place = PlaceInLine(mine, turn);
        if (place < 0) {  // passed over while it could not claim: to the end of the line
            mine = line->nextTicket.fetch_add(kTicketStep);
            continue;
        }
        if (place == 0 && !IsClaimed(turn)) {
            const std::uint32_t left = bLimited ? MillisecondsLeft(deadline) : INFINITE_WAIT;
            const WaitResult result = WaitForSharedMutex(mutex, left, error);
            if (IsHeld(result) && MoveTurn(line, departures, turn, mine | kClaimed)) {
                *ticket = mine;
                return result;
            }
            if (IsHeld(result)) {
                ::pthread_mutex_unlock(mutex);
                continue;
            }
            MoveTurn(line, departures, turn, mine + kTicketStep);
            return result;
        }
        if (bLimited && now >= deadline) {
            LeaveLine(line, departures, mine);
            *error = ETIMEDOUT;
            return WaitResult::Timeout;
        }
        if (now - seenSince >= kGrace) {
            seenSince = now;
            // A mark set as the turn was moved past its ticket is cleared by the mover.
            if (!IsClaimed(turn)) {
                if (MoveTurn(line, departures, turn, TicketOf(turn) + kTicketStep))
                    TakeDepartureMark(departures, TicketOf(turn));
                continue;
            }
            // The mutex free under a claim: its holder ended without letting go.
            if (IsHeld(WaitForSharedMutex(mutex, 0, error))) {
                if (MoveTurn(line, departures, turn, mine | kClaimed)) {
                    ForgetDepartures(departures, TicketOf(turn) + kTicketStep, mine);
                    *ticket = mine;
                    return WaitResult::Abandoned;
                }
                ::pthread_mutex_unlock(mutex);
                continue;
            }
        }
        const Clock::time_point lookAgain = seenSince + kGrace;
        SleepInLine(line, turn, mine, bLimited ? std::min(lookAgain, deadline) : lookAgain);
    }
}

int ReleaseSharedMutexInTurn(pthread_mutex_t* mutex, SharedMutexTurn* line,
                             SharedMutexDepartures* departures, std::uint32_t ticket) {
    MoveTurn(line, departures, ticket | kClaimed, ticket + kTicketStep);
    return ::pthread_mutex_unlock(mutex);
}
