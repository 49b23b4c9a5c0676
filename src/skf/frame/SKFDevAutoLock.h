// The two locks an export holds around its card work, as a scope: the token manager's call
// lock, which keeps the calls of this process apart, then the device's SKF mutex, shared by
// every process using the key through this library, so that a call stuck at the first keeps
// no other process waiting. A mutex another holder has is waited for without the call lock,
// which is taken under it once it is had: the holder may be a thread of this process through
// SKF_LockDev, whose calls need the call lock to go on. Let go in reverse order. A lock that
// was not taken is never let go, and when one of them cannot be had the guard holds neither.
#pragma once

#include <cstdint>

class CSKeyDevice;
class ITokenMgr;

inline constexpr std::uint32_t kSKFLockTimeoutMs = 60000;

class CSKFDevAutoLock {
public:
    // device may be null: then only the token manager's lock is taken. A mutex abandoned by
    // a process that died holding it counts as taken.
    explicit CSKFDevAutoLock(CSKeyDevice* device);
    ~CSKFDevAutoLock();
    CSKFDevAutoLock(const CSKFDevAutoLock&) = delete;
    CSKFDevAutoLock& operator=(const CSKFDevAutoLock&) = delete;

    bool IsLocked() const { return m_bLocked; }

private:
    // Each answers whether the lock is held now; one that does not apply counts as held.
    bool _TakeCallLock(std::uint32_t timeoutMs);
    bool _TakeSKFMutex(std::uint32_t timeoutMs);
    void _LetGoOfCallLock() noexcept;
    void _LetGoOfSKFMutex() noexcept;

    CSKeyDevice* m_pSKDevice;
    ITokenMgr* m_pTokenMgr = nullptr;
    bool m_bMutexHeld = false;
    bool m_bTokenMgrLocked = false;
    bool m_bLocked = false;
};
