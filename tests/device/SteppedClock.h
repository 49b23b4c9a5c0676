// A monitor clock whose time moves only as far as the test allows. When the monitor thread
// waits with nothing ready, the clock jumps to the end of the wait if the allowance reaches
// it; otherwise it stops at the allowance and the thread blocks until a descriptor is ready
// or the test allows more. Delays are then checked exactly, without sleeping.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "device/monitor/MonitorClock.h"

class CSteppedClock : public IMonitorClock {
public:
    explicit CSteppedClock(std::uint64_t start)
        : m_qwNow(start), m_qwAllowed(start), m_control(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~CSteppedClock() override { ::close(m_control); }
    CSteppedClock(const CSteppedClock&) = delete;
    CSteppedClock& operator=(const CSteppedClock&) = delete;

    std::uint64_t Now() override {
        std::lock_guard lock(m_mutex);
        return m_qwNow;
    }

    void Wait(pollfd* fds, std::size_t count, std::uint64_t deadline) override {
        std::vector<pollfd> all(fds, fds + count);
        all.push_back({m_control, POLLIN, 0});
        for (;;) {
            {
                // Looked at under the lock: a settle asked for after a descriptor became
                // ready finds it, and does not end on a look from before.
                std::lock_guard lock(m_mutex);
                for (pollfd& fd : all) fd.revents = 0;
                if (::poll(all.data(), count, 0) > 0) {
                    for (std::size_t i = 0; i < count; ++i) fds[i].revents = all[i].revents;
                    return;
                }
                if (deadline <= m_qwAllowed) {
                    m_qwNow = std::max(m_qwNow, deadline);
                    return;
                }
                m_qwNow = std::max(m_qwNow, m_qwAllowed);
                m_nSettled = m_nRequests;
                m_settled.notify_all();
            }
            ::poll(all.data(), all.size(), -1);
            std::uint64_t drained = 0;
            [[maybe_unused]] ssize_t read = ::read(m_control, &drained, sizeof(drained));
        }
    }

    // Lets time run up to t, and waits until the monitor has nothing more to do before it.
    bool RunUntil(std::uint64_t t) {
        {
            std::lock_guard lock(m_mutex);
            m_qwAllowed = t;
        }
        return Settle();
    }

    // Waits until the monitor thread has handled everything that happened before the call
    // and waits for time the test has not allowed. False when that did not come about
    // within a generous bound, so a broken monitor fails the test instead of hanging it.
    bool Settle() {
        std::unique_lock lock(m_mutex);
        const int request = ++m_nRequests;
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(m_control, &one, sizeof(one));
        return m_settled.wait_for(lock, std::chrono::seconds(30),
                                  [&] { return m_nSettled >= request; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_settled;
    std::uint64_t m_qwNow;
    std::uint64_t m_qwAllowed;
    int m_nRequests = 0;
    int m_nSettled = 0;
    int m_control;
};
