// A child process whose body runs in this process's PID namespace, or as the first process of
// a PID namespace of its own that shares everything else (mounts, /dev/shm, the user's object
// folder), as a program run with `unshare -p -f`, or in a sandbox given the key, runs. A
// namespace of its own needs root.
#pragma once

#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "support/ChildProcess.h"

class PidNamespaceChild {
public:
    // Wait()'s answer when no namespace could be made (no root).
    static constexpr int kNoNamespace = 97;

    PidNamespaceChild(bool bOwnNamespace, const std::function<int()>& body)
        : m_runner([this, bOwnNamespace, &body] { return _Run(bOwnNamespace, body); }) {}

    // The body's process as this process sees it; -1 when it did not start.
    pid_t BodyPid() {
        if (m_bodyPid == 0) {
            pollfd readable{m_pids.ReadEnd(), POLLIN, 0};
            if (::poll(&readable, 1, 30000) != 1 ||
                ::read(m_pids.ReadEnd(), &m_bodyPid, sizeof m_bodyPid) != sizeof m_bodyPid)
                m_bodyPid = -1;
        }
        return m_bodyPid;
    }

    // The body's exit code, 128 + the signal that ended it, or kNoNamespace.
    int Wait() { return m_runner.Wait(); }

private:
    class PidPipe {
    public:
        PidPipe() {
            if (::pipe(m_fds) != 0) m_fds[0] = m_fds[1] = -1;
        }
        ~PidPipe() {
            for (int fd : m_fds)
                if (fd >= 0) ::close(fd);
        }
        PidPipe(const PidPipe&) = delete;
        PidPipe& operator=(const PidPipe&) = delete;
        int ReadEnd() const { return m_fds[0]; }
        int WriteEnd() const { return m_fds[1]; }

    private:
        int m_fds[2] = {-1, -1};
    };

    // In the runner: the body's process (in a namespace of its own, the namespace's first)
    // dies with the runner, so that a runner killed by the test leaks nothing.
    int _Run(bool bOwnNamespace, const std::function<int()>& body) {
        const pid_t failed = -1;
        if (bOwnNamespace && ::unshare(CLONE_NEWPID) != 0) {
            [[maybe_unused]] ssize_t n = ::write(m_pids.WriteEnd(), &failed, sizeof failed);
            return kNoNamespace;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::_exit(body());
        }
        [[maybe_unused]] ssize_t n =
            ::write(m_pids.WriteEnd(), pid > 0 ? &pid : &failed, sizeof pid);
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    PidPipe m_pids;
    pid_t m_bodyPid = 0;
    ChildProcess m_runner;
};
