// Turns at a key between the threads of this user's processes. The device mutex grants in no
// order: a busy holder could let the key go and take it again before a waiter wakes. So a
// waiter passes a gate first, a second mutex of the key, and holds it until it has the key;
// a holder that let the key go and wants it again meets the gate and waits behind that
// waiter. Every wait is one in the kernel, woken when its turn comes: no pause, no polling.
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
    // As this thread lets go of the device mutex it took through Take.
    void LetGo();

private:
    std::unique_ptr<CNamedMutex> m_pGate;
};
