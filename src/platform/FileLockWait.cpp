/*
 * Takes flock locks with bounded waits. FlockRetrying restarts calls that signals cut short,
 * FlockWithin polls with LOCK_NB and a growing sleep until a deadline, and UnlockAndClose drops
 * the lock before closing.
 */
#include "platform/FileLockWait.h"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace {

constexpr auto kLongestPause = std::chrono::microseconds(5000);

}  // namespace

int FlockRetrying(int fd, int operation) {
    int result = 0;
    do {
        result = ::flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

bool FlockWithin(int fd, int operation, std::uint32_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto pause = std::chrono::microseconds(50);
    // Pauses double from 50 µs up to a 5 ms ceiling: 50, 100, 200, 400, 800, 1600, 3200, then 5000
    // on every later round.
    while (FlockRetrying(fd, operation | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            errno = EWOULDBLOCK;
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kLongestPause);
    }
    return true;
}

void UnlockAndClose(CLockCarryingFile& file) {
    if (file.IsOpen()) FlockRetrying(file.Fd(), LOCK_UN);
    file.Close();
}
