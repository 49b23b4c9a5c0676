#include "device/KeyTurn.h"

#include <algorithm>
#include <chrono>

#include "device/DeviceMutexName.h"
#include "platform/Log.h"
#include "platform/NSMutex.h"

namespace {

using Clock = std::chrono::steady_clock;

// The keys this thread holds through their turns. In the static TLS block, also in a library
// loaded later (which takes its four bytes from the block's spare room): each thread's copy
// is there at once, with no allocation apart at its first use.
__attribute__((tls_model("initial-exec"))) thread_local std::uint32_t t_dwKeysHeld = 0;

bool IsHeld(WaitResult result) {
    return result == WaitResult::Acquired || result == WaitResult::Abandoned;
}

std::uint32_t LeftOf(std::uint32_t timeoutMs, Clock::time_point deadline) {
    if (timeoutMs == INFINITE_WAIT) return INFINITE_WAIT;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(left, 0, timeoutMs));
}

}  // namespace

void CKeyTurn::Join(const std::string& path) {
    if (CNamedMutex::Create(DeviceMutexName("QX_Ukey_Gate_", path), &m_pGate) != QXR_OK) {
        QXLOG_WRN("The gate of %s cannot be opened; its waiters take no turns.", path.c_str());
        m_pGate.reset();
    }
}

// A gate passed at once leaves the device mutex the whole time, without a look at the clock.
WaitResult CKeyTurn::Take(CNamedMutex& mutex, std::uint32_t timeoutMs) {
    const bool bGated = m_pGate && t_dwKeysHeld == 0;
    WaitResult gate = bGated ? m_pGate->Wait(0) : WaitResult::Failed;
    std::uint32_t mutexWaitMs = timeoutMs;
    if (bGated && gate == WaitResult::Timeout && timeoutMs != 0) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        gate = m_pGate->Wait(timeoutMs);
        mutexWaitMs = LeftOf(timeoutMs, deadline);
    }
    if (gate == WaitResult::Timeout) return gate;
    const WaitResult result = mutex.Wait(mutexWaitMs);
    if (IsHeld(gate) && !IsHeld(result)) m_pGate->Release();
    if (IsHeld(result)) {
        m_bGateHeld = IsHeld(gate);
        ++t_dwKeysHeld;
    }
    return result;
}

void CKeyTurn::PassGate() {
    if (!m_bGateHeld) return;
    m_bGateHeld = false;
    m_pGate->Release();
}

void CKeyTurn::LetGo() {
    PassGate();
    if (t_dwKeysHeld > 0) --t_dwKeysHeld;
}
