#include "device/monitor/MonitorClock.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <new>

namespace {

class CSteadyMonitorClock final : public IMonitorClock {
public:
    std::uint64_t Now() override {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
               static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
    }

    void Wait(pollfd* fds, std::size_t count, std::uint64_t deadline) override {
        for (;;) {
            int timeoutMs = -1;
            if (deadline != kNever) {
                const std::uint64_t now = Now();
                if (now >= deadline) return;
                timeoutMs = deadline - now > INT_MAX ? INT_MAX : static_cast<int>(deadline - now);
            }
            const int ready = ::poll(fds, count, timeoutMs);
            if (ready > 0 || (ready < 0 && errno != EINTR)) return;
        }
    }
};

}  // namespace

// Made in place and never destroyed: a monitor thread still waiting while the process exits
// without stopping it goes on using the clock after the statics with destructors are gone.
IMonitorClock* SteadyMonitorClock() {
    alignas(CSteadyMonitorClock) static unsigned char s_storage[sizeof(CSteadyMonitorClock)];
    static auto* s_pClock = new (s_storage) CSteadyMonitorClock;
    return s_pClock;
}
