/*
 * Runs the monitor thread's loop. Other threads Post message ids into a locked queue and write the
 * eventfd to wake it. GetMessage returns posted messages first, then collected device notices,
 * then a due tick; otherwise it polls the eventfd and every source until one is ready or the tick
 * is due. The loop holds sources only as raw pointers.
 */
#include "device/monitor/MonitorEventLoop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

CMonitorEventLoop::~CMonitorEventLoop() {
    if (m_wakeFd >= 0) ::close(m_wakeFd);
}

QXR CMonitorEventLoop::Create() {
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return m_wakeFd >= 0 ? QXR_OK : QXR_FAILED;
}

void CMonitorEventLoop::Post(MonitorMessageId id) {
    {
        std::lock_guard lock(m_postedMutex);
        m_posted.push_back(id);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(m_wakeFd, &one, sizeof(one));
}

void CMonitorEventLoop::AddSource(IDeviceEventSource* source) {
    if (source) m_sources.push_back(source);
}

void CMonitorEventLoop::RemoveSource(IDeviceEventSource* source) {
    m_sources.erase(std::remove(m_sources.begin(), m_sources.end(), source), m_sources.end());
}

bool CMonitorEventLoop::_TakePosted(MonitorMessageId* id) {
    std::uint64_t count = 0;
    // The eventfd is drained before the queue is checked: a Post that lands after this read writes
    // the eventfd again, so the next poll still wakes.
    [[maybe_unused]] ssize_t read = ::read(m_wakeFd, &count, sizeof(count));
    std::lock_guard lock(m_postedMutex);
    if (m_posted.empty()) return false;
    *id = m_posted.front();
    m_posted.pop_front();
    return true;
}

MonitorMessage CMonitorEventLoop::GetMessage(std::uint64_t tickDue) {
    for (;;) {
        MonitorMessageId posted{};
        if (_TakePosted(&posted)) return {posted, 0};
        if (m_nextNotice < m_notices.size())
            return {MONITOR_DEVICE_CHANGE, m_notices[m_nextNotice++]};
        // Every collected notice has been handed out, so the buffer is reset before polling
        // refills it.
        m_notices.clear();
        m_nextNotice = 0;
        if (tickDue != IMonitorClock::kNever && m_pClock->Now() >= tickDue)
            return {MONITOR_TIMER, 0};
        _Poll(tickDue);
    }
}

void CMonitorEventLoop::_Poll(std::uint64_t deadline) {
    std::vector<pollfd> fds = {{m_wakeFd, POLLIN, 0}};
    for (IDeviceEventSource* source : m_sources) fds.push_back({source->Fd(), source->Events(), 0});
    m_pClock->Wait(fds.data(), fds.size(), deadline);
    for (std::size_t i = 1; i < fds.size(); ++i) {
        // fds[i] belongs to m_sources[i - 1], because index 0 is the wake eventfd.
        if (fds[i].revents != 0) m_sources[i - 1]->Collect(&m_notices);
    }
}

void CMonitorEventLoop::Sleep(std::uint32_t ms) {
    {
        std::lock_guard lock(m_postedMutex);
        // A queued message skips the sleep, and a Post during it ends the wait through the
        // eventfd.
        if (!m_posted.empty()) return;
    }
    pollfd wake = {m_wakeFd, POLLIN, 0};
    m_pClock->Wait(&wake, 1, m_pClock->Now() + ms);
}

bool CMonitorEventLoop::IsPosted(MonitorMessageId id) {
    std::lock_guard lock(m_postedMutex);
    return std::find(m_posted.begin(), m_posted.end(), id) != m_posted.end();
}
