// Slot events: queued by the changes, handed to the callers of WaitForSlotEvent.
#include <algorithm>
#include <cstring>

#include "token/manager/MonitorDev.h"

namespace {

// An event is dropped once this many whole seconds old.
constexpr std::int64_t kEventLifetimeSeconds = 6;
// A caller that finds an event queued already returns only after this pause.
constexpr std::uint32_t kQueuedEventPauseMs = 2000;

}  // namespace

void CMonitorDev::_QueueEvent(const DeviceRecord& record, std::uint32_t kind) {
    std::lock_guard lock(m_queueLock);
    m_events.push_back({record.path, record.slotId, kind, m_pTime->Seconds()});
}

// Hands the queued events to the waiters that have none yet, oldest to oldest; events
// without a waiter stay until they are too old. True when one was handed out.
bool CMonitorDev::_Dispatch(bool signal) {
    std::lock_guard queue(m_queueLock);
    const std::int64_t now = m_pTime->Seconds();
    std::erase_if(m_events, [now](const SlotEvent& event) {
        return now - event.time >= kEventLifetimeSeconds;
    });
    if (m_events.empty()) return false;
    std::lock_guard waiters(m_waiterLock);
    bool delivered = false;
    for (SlotEventWaiter* waiter : m_waiters) {
        if (m_events.empty()) break;
        if (waiter->delivered || waiter->cancelled) continue;
        _Deliver(m_events.front(), waiter);
        m_events.pop_front();
        delivered = true;
    }
    if (delivered && signal) m_waiterChanged.notify_all();
    return delivered;
}

void CMonitorDev::_Deliver(const SlotEvent& event, SlotEventWaiter* waiter) {
    const auto needed = static_cast<std::uint32_t>(event.path.size() + 1);
    if (*waiter->length < needed) {
        *waiter->length = needed;
        waiter->result = QXR_BUFFER_TOO_SMALL;
    } else {
        std::memcpy(waiter->name, event.path.c_str(), needed);
        *waiter->length = needed;
        *waiter->kind = event.kind;
        *waiter->slotId = event.slotId;
        waiter->result = QXR_OK;
    }
    waiter->delivered = true;
}

QXR CMonitorDev::WaitForSlotEvent(char* name, std::uint32_t* length, std::uint32_t* slotId,
                                  std::uint32_t* kind, int block) {
    if (!m_bInitialised.load()) return QXR_FAILED;
    if (!name || !length || *length == 0 || !kind || !slotId) return QXR_INVALID_PARAM;
    SlotEventWaiter waiter{name, length, slotId, kind};
    {
        std::lock_guard lock(m_waiterLock);
        if (!m_bInitialised.load()) return QXR_FAILED;
        m_waiters.push_back(&waiter);
        ++m_nWaitersInside;
    }
    _Dispatch(false);
    std::unique_lock lock(m_waiterLock);
    if (waiter.delivered) {
        std::erase(m_waiters, &waiter);
        lock.unlock();
        m_pTime->Sleep(kQueuedEventPauseMs);
        lock.lock();
    } else if (!block) {
        waiter.result = QXR_FAILED;
    } else {
        if (!m_bListSeeded.load()) {
            lock.unlock();
            _SeedDeviceList(nullptr);
            lock.lock();
        }
        m_waiterChanged.wait(lock, [&waiter] { return waiter.delivered || waiter.cancelled; });
        if (!waiter.delivered) waiter.result = QXR_WAIT_CANCELLED;
    }
    _Leave(&waiter);
    return waiter.result;
}

// Under the waiter lock.
void CMonitorDev::_Leave(SlotEventWaiter* waiter) {
    std::erase(m_waiters, waiter);
    --m_nWaitersInside;
    m_waiterChanged.notify_all();
}

std::size_t CMonitorDev::WaitingCount() {
    std::lock_guard lock(m_waiterLock);
    return m_waiters.size();
}
