// A descriptor whose open file carries a lock that other processes wait for: a flock(2)
// lock or a byte lock of the open file (F_OFD_SETLK). Such a lock belongs to the open file,
// which a child forked without exec shares: were the child to keep its copy, the lock would
// stay for as long as the child lives after the holder ended in the middle of its work. In a
// child the descriptor is closed, without unlocking, and forgotten, so a lock goes when its
// holder goes; the child opens the file again (OpenAgainInChild) when it needs it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>

#include "platform/ForkChild.h"

class CLockCarryingFile {
public:
    CLockCarryingFile() = default;
    ~CLockCarryingFile() { Close(); }
    CLockCarryingFile(const CLockCarryingFile&) = delete;
    CLockCarryingFile& operator=(const CLockCarryingFile&) = delete;

    // open(2) of path with flags (O_CLOEXEC added) and mode: 0, or its errno. An open file
    // is closed first.
    int Open(const char* path, int flags, mode_t mode = 0);
    // Closes the descriptor; its lock goes with it unless another process shares the open
    // file. Callers that hold the lock let it go first.
    void Close();

    // In a child that closed the file its parent had open, opens it again as it was opened:
    // 0, or the open's errno. Otherwise nothing to do: 0.
    int OpenAgainInChild();

    int Fd() const { return m_fd.load(); }
    bool IsOpen() const { return Fd() >= 0; }
    // Open, or open in the parent and closed in this child.
    bool IsOpenOrClosedInChild() const { return IsOpen() || m_bClosedInChild; }

private:
    int _Open();
    static void _CloseInChild(void* file);

    std::atomic<int> m_fd{-1};
    bool m_bClosedInChild = false;
    std::string m_path;
    int m_flags = 0;
    mode_t m_mode = 0;
    // Last, so that the fork-child list never holds a half-made object.
    CForkChildReset m_closeInChild{_CloseInChild, this};
};
