// Turns at a key between the threads of this user's processes. The device mutex grants in no
// order: a busy holder could let the key go and take it again before a waiter wakes. So a
// waiter passes a gate first, a second mutex of the key, and holds it until it has the key
// and sends its first command (or lets go without one); a holder that let the key go and
// wants it again meets the gate and waits behind the next waiter. Every wait is one in the
// kernel, woken when its turn comes: no pause, no polling.
// A thread that holds a key already goes straight to the device mutex, since a waiter at
// the gate may be waiting for the key it holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/NamedObjects.h"

class CKeyTurn {
public:
    // Opens the gate of the key at path; without it the device mutex is taken directly.
    void Join(const std::string& path);
    // Waits for mutex, the device mutex, through the gate: timeoutMs for both together
    // (INFINITE_WAIT: no limit).
    WaitResult Take(CNamedMutex& mutex, std::uint32_t timeoutMs);
    // As the holder sends its first command: the next waiter at the gate moves up to the
    // device mutex. Passed then rather than as the key is had, the waiter's wake-up falls in
    // the key's work, not in the holder's taking of the key (its kernel lock, the card facts).
    void PassGate();
    // As this thread lets go of the device mutex it took through Take; passes the gate first.
    void LetGo();
    // In a forked child: a gate the parent's thread held stays that thread's to pass.
    void ForgetTurnInChild() { m_bGateHeld = false; }

private:
    std::unique_ptr<CNamedMutex> m_pGate;
    bool m_bGateHeld = false;  // by the thread holding the key through this object
};
