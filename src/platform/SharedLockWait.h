// The wait for a named mutex that the processes of the user hold only for a few copies in
// memory, never across a card command: a holder that keeps it longer is stopped (a debugger,
// Ctrl-Z) or stuck, and the caller goes on without what the mutex guards, with its own
// error. Once a wait ran out, the mutex is only tried until it is had again, so that a stuck
// holder costs the process one wait, not one per use.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/NamedObjects.h"

inline constexpr std::uint32_t kSharedLockWaitMs = 2000;

class CSharedLockWait {
public:
    // Acquired or Abandoned: the mutex is held. Timeout: another holder keeps it; *waited
    // tells whether this call waited for it (a later one only tries), for the caller to say
    // so once.
    WaitResult Wait(CNamedMutex* mutex, bool* waited = nullptr);

private:
    std::atomic<bool> m_bHolderStuck{false};
};
