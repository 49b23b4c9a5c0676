// Helpers for tests that run several processes: a forked child whose exit code is the
// result of a function, and a pipe on which a child tells the parent it got somewhere.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

// A child still running when the object goes is killed and reaped, so no test leaks one.
class ChildProcess {
public:
    explicit ChildProcess(const std::function<int()>& body) {
        m_pid = ::fork();
        if (m_pid == 0) ::_exit(body());
    }
    ~ChildProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }

    // The exit code; 128 + the signal for a child that was killed.
    int Wait() {
        int status = 0;
        if (m_pid <= 0 || ::waitpid(m_pid, &status, 0) != m_pid) return -1;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // The same, once the child has ended within bound; a child still running then is
    // killed and kHung answered, so that a hang fails the test instead of hanging it.
    static constexpr int kHung = -2;
    int WaitAtMost(std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        int status = 0;
        pid_t ended = 0;
        while (m_pid > 0 && (ended = ::waitpid(m_pid, &status, WNOHANG)) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                Kill();
                return kHung;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (m_pid <= 0 || ended != m_pid) return -1;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    int Kill() {
        if (m_pid > 0) ::kill(m_pid, SIGKILL);
        return Wait();
    }

private:
    pid_t m_pid = -1;
};

class SignalPipe {
public:
    SignalPipe() {
        if (::pipe(m_fds) != 0) m_fds[0] = m_fds[1] = -1;
    }
    ~SignalPipe() {
        for (int fd : m_fds)
            if (fd >= 0) ::close(fd);
    }
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    void Signal() {
        char byte = 1;
        [[maybe_unused]] ssize_t written = ::write(m_fds[1], &byte, 1);
    }

    // False when no signal came within a generous bound, so a broken child fails the test
    // instead of hanging it.
    bool WaitForSignal() {
        pollfd readable{m_fds[0], POLLIN, 0};
        if (::poll(&readable, 1, 30000) != 1) return false;
        char byte = 0;
        return ::read(m_fds[0], &byte, 1) == 1;
    }

    // Whether a signal came, without waiting for one or taking it: every reader sees it.
    bool Signalled() {
        pollfd readable{m_fds[0], POLLIN, 0};
        return ::poll(&readable, 1, 0) == 1;
    }

private:
    int m_fds[2] = {-1, -1};
};
