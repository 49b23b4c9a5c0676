/*
 * Turns arrival and removal notices into a countdown of 300 ms ticks that calls the listener's
 * OnDevChange(1, 1) until it reports the change handled or the countdown runs out. OnDeviceChange
 * sets the countdown and pending bits and starts ticks when none run. The owner calls OnTick once
 * NextTick is due, and End stops the ticks. Once the enumeration mutex is taken, it stays held
 * across ticks until End.
 */
#include "device/monitor/DevChangeDebounce.h"

#include <algorithm>

#include "device/monitor/DeviceEventSource.h"

namespace {

constexpr int kArrivalTicks = 10;
constexpr int kRemovalTicks = 3;
constexpr int kBusyMutexTicks = 10;
constexpr std::uint32_t kPendingArrival = 1;
constexpr std::uint32_t kPendingRemoval = 2;
constexpr std::uint64_t kRecentNoticeMs = 2000;
constexpr std::uint32_t kRecentNoticeSleepMs = 1000;
constexpr std::uint32_t kTickMutexWaitMs = 200;

}  // namespace

void CDevChangeDebounce::OnDeviceChange(std::uint32_t notice) {
    const std::uint64_t now = m_pTime->Now();
    switch (notice) {
        case DBT_DEVICEARRIVAL:
            m_nCountdown = std::max(m_nCountdown, kArrivalTicks);
            m_dwPending |= kPendingArrival;
            break;
        case DBT_DEVICEREMOVECOMPLETE:
            // A removal is offered to the listener at once; if it is handled, no ticks start.
            if (m_pListener->OnDevChange(1, 1) != 0) return;
            m_nCountdown = std::max(m_nCountdown, kRemovalTicks);
            m_dwPending |= kPendingArrival | kPendingRemoval;
            break;
        default:
            return;
    }
    if (m_qwNextTick == IMonitorClock::kNever) _StartTicks(now);
}

void CDevChangeDebounce::_StartTicks(std::uint64_t noticeTime) {
    if (!m_bHolding) {
        if (m_bHaveStartTime && noticeTime - m_qwStartTime <= kRecentNoticeMs) {
            m_pTime->Sleep(kRecentNoticeSleepMs);
        } else if (IsLockHeld(m_pEnumerationMutex->Lock(0))) {
            m_bHolding = true;
        } else {
            // With the mutex busy, an arrival's 10 ticks become 20, and each tick retries the
            // mutex for up to 200 ms.
            m_nCountdown += kBusyMutexTicks;
        }
    }
    m_bHaveStartTime = true;
    m_qwStartTime = noticeTime;
    m_qwNextTick = m_pTime->Now() + kTickMs;
}

void CDevChangeDebounce::OnTick() {
    if (!m_bHolding && IsLockHeld(m_pEnumerationMutex->Lock(kTickMutexWaitMs))) {
        m_bHolding = true;
        // Taking the mutex at a tick makes that tick the last: the listener is called once under
        // the mutex, the countdown drops to 0, and End unlocks.
        m_nCountdown = 1;
    }
    if ((m_bHolding || m_nCountdown == 1) && (m_dwPending & (kPendingArrival | kPendingRemoval))) {
        if (m_pListener->OnDevChange(1, 1) != 0)
            m_dwPending &= ~(kPendingArrival | kPendingRemoval);
    }
    m_nCountdown -= 1;
    if (m_nCountdown > 0 && m_dwPending != 0) {
        _ScheduleNextTick();
        return;
    }
    End();
}

// Ticks keep their 300 ms beat; ticks missed while the thread was busy make one.
void CDevChangeDebounce::_ScheduleNextTick() {
    const std::uint64_t now = m_pTime->Now();
    m_qwNextTick += kTickMs;
    // Example: a next tick of 1000 becomes 1300. At now 1950, 650 / 300 gives 2 whole beats, so
    // the next tick is 1900, which is already due.
    if (now > m_qwNextTick) m_qwNextTick += (now - m_qwNextTick) / kTickMs * kTickMs;
}

void CDevChangeDebounce::End() {
    m_qwNextTick = IMonitorClock::kNever;
    m_dwPending = 0;
    m_nCountdown = 0;
    if (m_bHolding) {
        m_pEnumerationMutex->Unlock();
        m_bHolding = false;
    }
}
