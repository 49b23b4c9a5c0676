// Stops a process at a moment it holds a served key: the kernel's lock on the key's node (its
// first byte), which every process takes to talk to the key, is then found taken.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

inline bool StopWhileHolding(pid_t pid, const char* node, int attempts = 2000) {
    const int fd = ::open(node, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = false;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        int status = 0;
        if (::kill(pid, SIGSTOP) != 0 || ::waitpid(pid, &status, WUNTRACED) != pid ||
            !WIFSTOPPED(status))
            break;
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        probe.l_len = 1;
        held = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
        if (held) break;
        ::kill(pid, SIGCONT);
        std::this_thread::sleep_for(std::chrono::microseconds(300 + attempt % 7 * 100));
    }
    ::close(fd);
    return held;
}
