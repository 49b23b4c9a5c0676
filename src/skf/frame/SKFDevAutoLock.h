// The two locks an export holds around its card work, as a scope: the device's SKF mutex
// (shared by every process using the key through this library), then the token manager's
// cross-process lock; let go in reverse order. A lock that was not taken is never let go,
// and when one of them cannot be had the guard holds neither.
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
    CSKeyDevice* m_pSKDevice;
    ITokenMgr* m_pTokenMgr = nullptr;
    bool m_bMutexHeld = false;
    bool m_bTokenMgrLocked = false;
    bool m_bLocked = false;
};
