/*
 * The constructor takes the call lock with the full timeout, then tries the SKF mutex without
 * waiting. If the mutex is busy, it drops the call lock, waits for the mutex, and takes the call
 * lock again, both within what is left of one deadline. Each held lock is recorded in its own
 * flag. The release methods and the destructor act only on those flags, so a partial failure
 * leaves nothing held and a lock is never released twice.
 */
#include "skf/frame/SKFDevAutoLock.h"

#include <algorithm>
#include <chrono>

#include "platform/NamedObjects.h"
#include "skf/device/SKeyDevice.h"
#include "skf/frame/SKFLibrary.h"
#include "skf/frame/SKFLog.h"
#include "token/manager/ITokenMgr.h"

namespace {

using Clock = std::chrono::steady_clock;

std::uint32_t LeftOf(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A passed deadline gives 0, which turns the later wait into a single try. With 45 s spent,
    // 15000 ms are left.
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(left, 0, kSKFLockTimeoutMs));
}

}  // namespace

CSKFDevAutoLock::CSKFDevAutoLock(CSKeyDevice* device) : m_pSKDevice(device) {
    // The deadline is fixed before any wait, so the retry path shares one budget with the first
    // call-lock wait.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kSKFLockTimeoutMs);
    m_pTokenMgr = SKFTokenMgr();
    if (!_TakeCallLock(kSKFLockTimeoutMs)) return;
    if (!_TakeSKFMutex(0)) {
        _LetGoOfCallLock();
        // Returning here leaves m_bLocked false and neither lock held.
        if (!_TakeSKFMutex(LeftOf(deadline))) return;
        if (!_TakeCallLock(LeftOf(deadline))) {
            _LetGoOfSKFMutex();
            return;
        }
    }
    m_bLocked = true;
}

CSKFDevAutoLock::~CSKFDevAutoLock() {
    _LetGoOfSKFMutex();
    _LetGoOfCallLock();
}

bool CSKFDevAutoLock::_TakeCallLock(std::uint32_t timeoutMs) {
    // Without a token manager the lock counts as held but its flag stays clear, so nothing is
    // unlocked later.
    if (!m_pTokenMgr) return true;
    const QXR status = m_pTokenMgr->Lock(timeoutMs);
    if (status != QXR_OK) {
        SKF_LOG(LOG_ERR, "ITokenMgr::Lock failed. usrv = 0x%08x", status);
        return false;
    }
    m_bTokenMgrLocked = true;
    return true;
}

bool CSKFDevAutoLock::_TakeSKFMutex(std::uint32_t timeoutMs) {
    CNamedMutex* mutex = m_pSKDevice ? m_pSKDevice->GetSKFMutex() : nullptr;
    if (!mutex) return true;
    const WaitResult wait = mutex->Wait(timeoutMs);
    if (wait != WaitResult::Acquired && wait != WaitResult::Abandoned) {
        // A failed zero-timeout try is the expected busy case on the first pass and is not logged.
        if (timeoutMs != 0)
            SKF_LOG(LOG_ERR, "Dev %s : waiting for the SKF mutex failed.",
                    m_pSKDevice->GetDevName());
        return false;
    }
    m_bMutexHeld = true;
    return true;
}

void CSKFDevAutoLock::_LetGoOfCallLock() noexcept {
    if (!m_bTokenMgrLocked) return;
    // The flag is cleared before the call, and exceptions are swallowed because these run from the
    // destructor.
    m_bTokenMgrLocked = false;
    try {
        m_pTokenMgr->Unlock();
    } catch (...) {
    }
}

void CSKFDevAutoLock::_LetGoOfSKFMutex() noexcept {
    if (!m_bMutexHeld) return;
    m_bMutexHeld = false;
    try {
        m_pSKDevice->GetSKFMutex()->Release();
    } catch (...) {
    }
}
