// The advisory lock on a key's open node or communication file, an open file description's
// lock the kernel keeps. The device mutex is shared by one user's processes only; this lock
// keeps out every other process that has the key open, whatever its user, for as long as the
// device lock is held, and its waiters take turns.
#pragma once

#include <cstdint>

// 0, or an errno value: ETIMEDOUT when another holder kept the lock for timeoutMs
// (INFINITE_WAIT: no limit). A closed descriptor (-1) needs no lock.
int LockOpenFile(int fd, std::uint32_t timeoutMs);
void UnlockOpenFile(int fd);
// As the device layer detaches: the thread that waits for the locks ends.
void StopPortLockWaiter();
