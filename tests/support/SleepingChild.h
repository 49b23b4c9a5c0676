// A child that a program forks and that lives on without exec, sleeping, after the program
// ended, as the helper of a threaded program does; and the program's end while one of its
// threads is inside a call that holds a lock. The test makes the object before it forks the
// program; the child sleeps until the test's object goes, and is reaped then where it became
// the test's (a PID namespace's first process adopts the orphans).
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

class SleepingChild {
public:
    SleepingChild() {
        if (::pipe(m_wake) != 0) m_wake[0] = m_wake[1] = -1;
        if (::pipe(m_told) != 0) m_told[0] = m_told[1] = -1;
    }
    ~SleepingChild() {
        for (int fd : {m_wake[0], m_wake[1], m_told[0], m_told[1]})
            if (fd >= 0) ::close(fd);
        if (m_pid > 0) _Reap();
    }
    SleepingChild(const SleepingChild&) = delete;
    SleepingChild& operator=(const SleepingChild&) = delete;

    // In the program: forks the child and tells the test its process id. False when no child
    // was made.
    bool Fork() {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(m_wake[1]);
            char byte = 0;
            while (::read(m_wake[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        return ::write(m_told[1], &pid, sizeof pid) == sizeof pid && pid > 0;
    }

    // In the test: the child's process id once the program told it, within a generous bound;
    // -1 when none came.
    pid_t Pid() {
        if (m_pid == 0) {
            pollfd readable{m_told[0], POLLIN, 0};
            if (::poll(&readable, 1, 30000) != 1 ||
                ::read(m_told[0], &m_pid, sizeof m_pid) != sizeof m_pid)
                m_pid = -1;
        }
        return m_pid;
    }

    bool Lives() { return Pid() > 0 && ::kill(m_pid, 0) == 0; }

private:
    // The child ends as the wake pipe closes.
    void _Reap() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            const pid_t reaped = ::waitpid(m_pid, nullptr, WNOHANG);
            if (reaped == m_pid || (reaped < 0 && ::kill(m_pid, 0) != 0)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, WNOHANG);
    }

    int m_wake[2] = {-1, -1};
    int m_told[2] = {-1, -1};
    pid_t m_pid = 0;
};

// Whether the program's child is forked before its thread takes the lock or while it holds it.
enum class ForkAt { BeforeTheHold, WhileHolding };

// The body of a program that ends, beside its sleeping child, while a thread of its holds a
// lock that hold() took (it answers whether it did): 0, or 1 when the lock or the child was
// not had. The thread never lets the lock go.
inline int EndWhileAThreadHolds(ForkAt forkAt, SleepingChild* child,
                                const std::function<bool()>& hold) {
    if (forkAt == ForkAt::BeforeTheHold && !child->Fork()) return 1;
    std::atomic<int> held{0};
    std::thread([&held, &hold] {
        held = hold() ? 1 : -1;
        for (;;) ::pause();
    }).detach();
    while (held.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (held.load() < 0) return 1;
    return forkAt == ForkAt::WhileHolding && !child->Fork() ? 1 : 0;
}
