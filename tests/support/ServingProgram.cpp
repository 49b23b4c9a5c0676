/*
 * Forks and execs a program and tracks it only by m_pid, which is -1 while nothing runs. When
 * waiting for serving, the child's stdout is a pipe that the parent reads byte by byte until a
 * "serving " line. End signals the program, then reaps it or kills it.
 */
#include "support/ServingProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

constexpr int kServeWaitMs = 10000;
constexpr auto kStopWait = std::chrono::seconds(5);

}  // namespace

bool ServingProgram::Start(const std::vector<std::string>& words, bool bWaitForServing,
                           std::string* fault) {
    End(SIGTERM);
    // execv needs non-const char*, so the words are copied to get writable buffers.
    std::vector<std::string> copies = words;
    std::vector<char*> arguments;
    for (auto& word : copies) arguments.push_back(word.data());
    arguments.push_back(nullptr);

    int output[2];
    // With O_CLOEXEC, only the end placed on stdout by dup2 reaches the program. Closing the
    // parent's write end lets a read see EOF once the program exits.
    if (::pipe2(output, O_CLOEXEC) != 0) {
        *fault = "pipe: " + std::string(std::strerror(errno));
        return false;
    }
    const int discard = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    m_pid = ::fork();
    if (m_pid == 0) {
        ::dup2(bWaitForServing ? output[1] : discard, STDOUT_FILENO);
        ::signal(SIGPIPE, SIG_IGN);  // kept across exec
        ::execv(arguments[0], arguments.data());
        ::_exit(127);
    }
    ::close(output[1]);
    if (discard >= 0) ::close(discard);
    if (m_pid < 0) *fault = "fork: " + std::string(std::strerror(errno));
    // If fork failed, m_pid is -1 and End below returns at once.
    const bool bStarted = m_pid > 0 && (!bWaitForServing || _WaitUntilServing(output[0], fault));
    ::close(output[0]);
    // A program that started but never printed its serving line is killed, so nothing is left
    // running.
    if (!bStarted) End(SIGKILL);
    return bStarted;
}

bool ServingProgram::_WaitUntilServing(int output, std::string* fault) {
    std::string line;
    char byte = 0;
    pollfd readable{output, POLLIN, 0};
    // Each byte restarts the 10 s poll wait. EOF or a silent 10 s ends the loop. For example, with
    // "ready\nserving x\n" the first line is dropped and the second returns true.
    while (::poll(&readable, 1, kServeWaitMs) == 1 && ::read(output, &byte, 1) == 1) {
        if (byte == '\n') {
            if (line.starts_with("serving ")) return true;
            line.clear();
        } else {
            line += byte;
        }
    }
    *fault = "the program did not start serving (see its messages above)";
    return false;
}

void ServingProgram::End(int signal) {
    if (m_pid <= 0) return;
    ::kill(m_pid, signal);
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    // WNOHANG gives 0 while the child still runs; its pid, or -1 on error, ends the loop.
    while (::waitpid(m_pid, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    m_pid = -1;
}
