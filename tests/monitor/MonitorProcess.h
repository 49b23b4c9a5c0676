// The built device monitor run as a process of its own: its waits are bounded, so a program
// that hangs fails the test, and one still running when the object goes is killed and reaped.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class MonitorProcess {
public:
    MonitorProcess(const std::string& program, const std::vector<std::string>& arguments) {
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~MonitorProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    MonitorProcess(const MonitorProcess&) = delete;
    MonitorProcess& operator=(const MonitorProcess&) = delete;

    // A program found ended is reaped: WaitForExit then answers its exit code.
    bool Running() {
        if (m_pid <= 0) return false;
        if (::waitpid(m_pid, &m_status, WNOHANG) == 0) return true;
        m_pid = -1;
        return false;
    }
    void Signal(int signal) const {
        if (m_pid > 0) ::kill(m_pid, signal);
    }
    // The exit code, 128 + the signal for a killed program; nullopt when it still runs after
    // a generous bound.
    std::optional<int> WaitForExit() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (m_pid > 0) {
            const pid_t done = ::waitpid(m_pid, &m_status, WNOHANG);
            if (done == m_pid) {
                m_pid = -1;
                break;
            }
            if (done < 0 || std::chrono::steady_clock::now() > end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : 128 + WTERMSIG(m_status);
    }

private:
    pid_t m_pid = -1;
    int m_status = 0;
};

// Polls the condition until it holds or a generous bound passes.
template <class TCondition>
bool Eventually(TCondition condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}
