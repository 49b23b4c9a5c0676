// Processes of the sleeper program under image names of the test's own: the program is
// copied into a temporary folder under each name and run from there. The names carry the
// test process's id, so no other process on the machine has them. Whatever still runs when
// the object goes is killed and reaped, so no test leaks a process.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/TempFolder.h"

class Sleepers {
public:
    Sleepers() = default;
    ~Sleepers() {
        for (auto& [name, pids] : m_pids) {
            for (pid_t pid : pids) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }
    Sleepers(const Sleepers&) = delete;
    Sleepers& operator=(const Sleepers&) = delete;

    // An image name no process outside this test has.
    static std::string UniqueName(const std::string& label) {
        return "sxa-sleeper-" + std::to_string(::getpid()) + "-" + label;
    }

    const std::filesystem::path& Folder() const { return m_folder.Path(); }

    // Starts count processes of the sleeper copied as name. True when all of them run the
    // copy: each child's end of a close-on-exec pipe closes when its exec succeeds.
    bool Start(const std::string& name, int count) {
        const std::filesystem::path program = m_folder.Path() / name;
        std::error_code error;
        if (!std::filesystem::exists(program) &&
            !std::filesystem::copy_file(QXK_SLEEPER_PROGRAM, program, error))
            return false;
        int execs[2];
        if (::pipe2(execs, O_CLOEXEC) != 0) return false;
        bool started = true;
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(execs[0]);
                ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
                const char failed = 1;
                [[maybe_unused]] ssize_t written = ::write(execs[1], &failed, 1);
                ::_exit(127);
            }
            if (pid < 0) {
                started = false;
                break;
            }
            m_pids[name].push_back(pid);
        }
        ::close(execs[1]);
        pollfd readable{execs[0], POLLIN, 0};
        char failed = 0;
        started = started && ::poll(&readable, 1, 30000) == 1 && ::read(execs[0], &failed, 1) == 0;
        ::close(execs[0]);
        return started;
    }

    // Ends the processes of name that still run with SIGTERM and reaps them all: the signal
    // each died of, in start order. One that was sent SIGKILL before shows SIGKILL.
    std::vector<int> EndingSignals(const std::string& name) {
        std::vector<int> signals;
        for (pid_t pid : m_pids[name]) {
            ::kill(pid, SIGTERM);
            int status = 0;
            const bool reaped = ::waitpid(pid, &status, 0) == pid;
            signals.push_back(reaped && WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        }
        m_pids.erase(name);
        return signals;
    }

private:
    TempFolder m_folder;
    std::map<std::string, std::vector<pid_t>> m_pids;
};
