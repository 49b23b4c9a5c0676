// The debounce of device-change notices. An arrival is re-examined at the first 300 ms
// tick at which this process holds the cross-process enumeration mutex, and at every tick
// while the listener does not report it handled, for 10 ticks at most; while another
// process holds the mutex the ticks go on trying it, for 20 ticks at most, and the last one
// re-examines without it. A removal is re-examined at once, and for 3 ticks when the
// listener did not handle it. Further notices during the ticks only extend them; a notice
// that comes within 2 s of the one that last started the ticks waits 1 s first.
#pragma once

#include <cstdint>

#include "device/monitor/DevChangeMonHelper.h"
#include "device/monitor/MonitorClock.h"
#include "platform/NSMutex.h"

// The time the debounce runs on.
class IDebounceTime {
public:
    virtual std::uint64_t Now() = 0;
    virtual void Sleep(std::uint32_t ms) = 0;

protected:
    ~IDebounceTime() = default;
};

class CDevChangeDebounce {
public:
    static constexpr std::uint32_t kTickMs = 300;

    CDevChangeDebounce(CDevChangeMonHelper::IMonListener* listener, CNSMutex* enumerationMutex,
                       IDebounceTime* time)
        : m_pListener(listener), m_pEnumerationMutex(enumerationMutex), m_pTime(time) {}
    CDevChangeDebounce(const CDevChangeDebounce&) = delete;
    CDevChangeDebounce& operator=(const CDevChangeDebounce&) = delete;

    void OnDeviceChange(std::uint32_t notice);
    void OnTick();
    // When the next tick is due; IMonitorClock::kNever while no ticks run.
    std::uint64_t NextTick() const { return m_qwNextTick; }
    // Stops the ticks and gives the mutex back; the thread that holds it ends.
    void End();

private:
    void _StartTicks(std::uint64_t noticeTime);
    void _ScheduleNextTick();

    CDevChangeMonHelper::IMonListener* m_pListener;
    CNSMutex* m_pEnumerationMutex;
    IDebounceTime* m_pTime;
    int m_nCountdown = 0;
    std::uint32_t m_dwPending = 0;  // bit 0 arrival, bit 1 removal
    bool m_bHolding = false;        // of the enumeration mutex
    bool m_bHaveStartTime = false;
    std::uint64_t m_qwStartTime = 0;  // of the notice that last started the ticks
    std::uint64_t m_qwNextTick = IMonitorClock::kNever;
};
