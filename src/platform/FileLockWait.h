// Waits for flock(2) locks that other processes hold only while they write a file: a holder
// that keeps one longer is stopped (a debugger, Ctrl-Z) or stuck, and the waiter gives up
// with its own error rather than waiting for it without end.
#pragma once

#include <cstdint>

#include "platform/LockCarryingFile.h"

inline constexpr std::uint32_t kFileLockWaitMs = 10000;

// flock(fd, operation), taken again after a signal: 0, else -1 with errno.
int FlockRetrying(int fd, int operation);
// The lock operation (LOCK_SH or LOCK_EX) on fd, waited for at most timeoutMs; false with
// errno set when it was not had (EWOULDBLOCK: another process kept it).
bool FlockWithin(int fd, int operation, std::uint32_t timeoutMs);
// Lets go of the file's lock, then closes it. The lock belongs to the open file, which a
// child forked meanwhile may still share: a close alone would leave it held.
void UnlockAndClose(CLockCarryingFile& file);
