// Turns at a key between processes. Neither the device mutex nor the kernel's lock on the
// node grants in order, so a busy process could take the key again and again while another
// waits. A waiting process notes when it last waited in the card facts; a process that lets
// go of the key while another waited lets the key's turn count move on (another process
// took it) before it tries again, for a short while at most. What the facts say here is a
// hint: a wrong one costs a short wait, never the key.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "device/CardFacts.h"
#include "platform/StatusCode.h"

class CKeyTurn {
public:
    // Before this process tries for the key: when it let go of it while another waited,
    // gives that one the key first.
    void LetOthersGoFirst(const CCardFacts& facts);
    // Tries take (which tries once, without waiting) until it answers QXR_OK or timeoutMs
    // ran out (INFINITE_WAIT: no limit), noting the wait in facts meanwhile.
    static QXR TakeInTurn(const std::function<QXR()>& take, CCardFacts& facts,
                          std::uint32_t timeoutMs);
    // As this process lets go of the key.
    void LetGo(const CCardFacts& facts);
    // While this process waits for the key some other way.
    static void NoteWaiting(CCardFacts& facts);

private:
    static constexpr std::uint64_t kNoTurn = ~0ull;
    std::atomic<std::uint64_t> m_qwTurnAtLetGo{kNoTurn};
};
