// The monitor thread's stand-in for a hidden window with its message queue: messages
// posted from any thread, the notices of the watches added to it, and the debounce's tick.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "device/monitor/DevChangeDebounce.h"
#include "device/monitor/DeviceEventSource.h"
#include "device/monitor/MonitorClock.h"
#include "platform/InProcessLock.h"
#include "platform/StatusCode.h"

enum MonitorMessageId : std::uint32_t {
    MONITOR_START,          // posted when monitoring starts
    MONITOR_DEVICE_CHANGE,  // a notice of a watch
    MONITOR_TIMER,          // the debounce's tick is due
    MONITOR_CLOSE,          // the thread is to end
};

struct MonitorMessage {
    MonitorMessageId id;
    std::uint32_t notice;  // of MONITOR_DEVICE_CHANGE
};

class CMonitorEventLoop final : public IDebounceTime {
public:
    explicit CMonitorEventLoop(IMonitorClock* clock) : m_pClock(clock) {}
    ~CMonitorEventLoop();
    CMonitorEventLoop(const CMonitorEventLoop&) = delete;
    CMonitorEventLoop& operator=(const CMonitorEventLoop&) = delete;

    QXR Create();

    // From any thread.
    void Post(MonitorMessageId id);

    // The rest from the loop's own thread only.
    void AddSource(IDeviceEventSource* source);
    void RemoveSource(IDeviceEventSource* source);
    // Waits for the next message: posted messages first, then notices, then the tick once
    // the clock has reached tickDue.
    MonitorMessage GetMessage(std::uint64_t tickDue);

    std::uint64_t Now() override { return m_pClock->Now(); }
    // Ends early when a message is posted, so nothing waits on a sleeping thread.
    void Sleep(std::uint32_t ms) override;
    // Whether a message of that kind waits to be taken.
    bool IsPosted(MonitorMessageId id);

private:
    bool _TakePosted(MonitorMessageId* id);
    void _Poll(std::uint64_t deadline);

    IMonitorClock* m_pClock;
    int m_wakeFd = -1;
    CInProcessMutex m_postedMutex;
    std::deque<MonitorMessageId> m_posted;
    std::vector<std::uint32_t> m_notices;
    std::size_t m_nextNotice = 0;
    std::vector<IDeviceEventSource*> m_sources;
};
