#include "support/ServedHidKey.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

constexpr int kServeWaitMs = 10000;
constexpr auto kStopWait = std::chrono::seconds(5);

}  // namespace

bool ServedHidKey::Start(const std::string& program, const std::string& stateFile,
                         const std::string& nodePath, const std::vector<std::string>& options,
                         std::string* fault) {
    Stop();
    m_mountPoint = (m_folder.Path() / "mnt").string();
    std::error_code error;
    std::filesystem::create_directory(m_mountPoint, error);

    std::vector<std::string> words = {program, "serve", stateFile, "--hidraw", m_mountPoint};
    words.insert(words.end(), options.begin(), options.end());
    std::vector<char*> arguments;
    for (auto& word : words) arguments.push_back(word.data());
    arguments.push_back(nullptr);

    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        *fault = "pipe: " + std::string(std::strerror(errno));
        return false;
    }
    m_pid = ::fork();
    if (m_pid == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        ::execv(arguments[0], arguments.data());
        ::_exit(127);
    }
    ::close(output[1]);
    if (m_pid < 0) *fault = "fork: " + std::string(std::strerror(errno));
    const bool bServing = m_pid > 0 && _WaitUntilServing(output[0], fault);
    ::close(output[0]);
    if (!bServing) {
        Stop();
        return false;
    }

    const int node = ::open(nodePath.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (node >= 0) ::close(node);
    const std::string served = m_mountPoint + "/hidraw0";
    if (node < 0 || ::mount(served.c_str(), nodePath.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        *fault = "bind " + nodePath + ": " + std::strerror(errno);
        ::unlink(nodePath.c_str());
        Stop();
        return false;
    }
    m_nodePath = nodePath;
    return true;
}

bool ServedHidKey::_WaitUntilServing(int output, std::string* fault) {
    std::string line;
    char byte = 0;
    pollfd readable{output, POLLIN, 0};
    while (::poll(&readable, 1, kServeWaitMs) == 1 && ::read(output, &byte, 1) == 1) {
        if (byte == '\n') {
            if (line.starts_with("serving ")) return true;
            line.clear();
        } else {
            line += byte;
        }
    }
    *fault = "the virtual key did not start serving (see its messages above)";
    return false;
}

void ServedHidKey::Kill() { _EndServer(SIGKILL); }

// The bind mount holds the file system, so it goes first; the server then unmounts its
// folder by itself on SIGTERM. A server killed before leaves a dead mount to remove.
void ServedHidKey::Stop() {
    if (!m_nodePath.empty()) {
        if (::umount2(m_nodePath.c_str(), 0) != 0) ::umount2(m_nodePath.c_str(), MNT_DETACH);
        ::unlink(m_nodePath.c_str());
        m_nodePath.clear();
    }
    _EndServer(SIGTERM);
    if (!m_mountPoint.empty()) {
        ::umount2(m_mountPoint.c_str(), MNT_DETACH);
        ::rmdir(m_mountPoint.c_str());
        m_mountPoint.clear();
    }
}

void ServedHidKey::_EndServer(int signal) {
    if (m_pid <= 0) return;
    ::kill(m_pid, signal);
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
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
