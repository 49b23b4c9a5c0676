#include "device/KeyTurn.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/NSMutex.h"

namespace {

using Clock = std::chrono::steady_clock;

// A wait noted this recently means a process still waits: waiters note every pause.
constexpr std::uint64_t kStillWaitingMs = 3;
// How long a process that let go of the key gives another to take it.
constexpr auto kLongestHandOff = std::chrono::milliseconds(20);
constexpr auto kFirstPause = std::chrono::microseconds(50);
constexpr auto kLongestPause = std::chrono::microseconds(1000);

// Steady time is one clock for every process of the machine.
std::uint64_t NowMs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
            .count());
}

}  // namespace

void CKeyTurn::LetOthersGoFirst(const CCardFacts& facts) {
    const std::uint64_t turn = m_qwTurnAtLetGo.exchange(kNoTurn);
    if (turn == kNoTurn) return;
    const auto end = Clock::now() + kLongestHandOff;
    while (facts.LockTurns() == turn && Clock::now() < end)
        std::this_thread::sleep_for(kFirstPause);
}

QXR CKeyTurn::TakeInTurn(const std::function<QXR()>& take, CCardFacts& facts,
                         std::uint32_t timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto pause = std::chrono::duration_cast<Clock::duration>(kFirstPause);
    for (;;) {
        if (take() == QXR_OK) {
            facts.NoteLockTaken();
            return QXR_OK;
        }
        if (timeoutMs != INFINITE_WAIT && Clock::now() >= deadline) return QXR_FAILED;
        NoteWaiting(facts);
        std::this_thread::sleep_for(pause);
        pause = std::min<Clock::duration>(pause * 2, kLongestPause);
    }
}

void CKeyTurn::LetGo(const CCardFacts& facts) {
    const std::uint64_t lastWait = facts.OthersLastWaitMs();
    const std::uint64_t now = NowMs();
    if (lastWait != 0 && lastWait <= now && now - lastWait <= kStillWaitingMs)
        m_qwTurnAtLetGo = facts.LockTurns();
}

void CKeyTurn::NoteWaiting(CCardFacts& facts) { facts.NoteWaiting(NowMs()); }
