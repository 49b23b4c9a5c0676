#include "setupassist/ProcessKill.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "setupassist/NameList.h"
#include "setupassist/ProcessImage.h"

// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

namespace {

// True when the process was signalled or is gone.
bool KillProcess(pid_t pid, std::string_view name) {
    const int pidfd = ::pidfd_open(pid, 0);
    if (pidfd < 0) return errno == ESRCH;
    // The descriptor holds whichever process has the id now: one that took the id of a
    // process that ended since the scan shows by its name.
    std::string image;
    bool done = true;
    if (ReadImageName(pid, &image) && EqualsIgnoringCase(image, name))
        done = ::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0) == 0 || errno == ESRCH;
    ::close(pidfd);
    return done;
}

}  // namespace

bool KillProcessesByName(std::string_view name) {
    std::vector<pid_t> pids;
    if (!FindProcessIdsByName(name, &pids)) return false;
    bool allDone = true;
    for (pid_t pid : pids) allDone = KillProcess(pid, name) && allDone;
    return allDone;
}
