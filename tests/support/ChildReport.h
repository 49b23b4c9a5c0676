// Runs a function in a child process and hands its result back to the parent: for code
// that may run once per process only, or must run with less power than the test.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <type_traits>

#include "support/ChildProcess.h"

// The report, or nullopt when the child did not hand one back and end cleanly.
template <class Report>
std::optional<Report> RunInChild(const std::function<Report()>& body) {
    static_assert(std::is_trivially_copyable_v<Report>);
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    ChildProcess child([&] {
        ::close(fds[0]);
        const Report report = body();
        return ::write(fds[1], &report, sizeof report) == sizeof report ? 0 : 1;
    });
    ::close(fds[1]);
    Report report;
    std::size_t done = 0;
    auto* bytes = reinterpret_cast<char*>(&report);
    while (done < sizeof report) {
        const ssize_t n = ::read(fds[0], bytes + done, sizeof report - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fds[0]);
    if (!child.Started() || child.Wait() != 0 || done != sizeof report) return std::nullopt;
    return report;
}
