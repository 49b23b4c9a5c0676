/*
 * Opens a table's named mutex first and then, while holding it, attaches named shared memory that
 * begins with a ShareTableHeader. A header with another version or size has the memory removed and
 * made again from zeros. Lock waits through m_lockWait and, when that times out without having
 * waited, waits once more for kStuckTableWaitMs. Table hands out the bytes behind the header.
 * Lock, Unlock and Table do nothing useful until Open has succeeded.
 */
#include "token/manager/ShareMemoryMapping.h"

#include <cstring>

#include "platform/Log.h"
#include "platform/NoRoomReason.h"
#include "platform/ScopedLock.h"

namespace {

// A call fails without its table: once a holder was found stuck, a use that finds the lock
// taken still rides out another process's brief hold.
constexpr std::uint32_t kStuckTableWaitMs = 200;

// The whole mapping, header included, is zeroed before the header is written, so LayoutMatches
// accepts it; layoutSize counts the header too.
void StartAfresh(void* view, std::uint32_t layoutSize) {
    std::memset(view, 0, layoutSize);
    auto* header = static_cast<ShareTableHeader*>(view);
    header->layoutVersion = kShareTableLayoutVersion;
    header->layoutSize = layoutSize;
}

bool LayoutMatches(CNamedSharedMemory* memory, std::uint32_t layoutSize) {
    const auto* header = static_cast<const ShareTableHeader*>(memory->Data());
    return header->layoutVersion == kShareTableLayoutVersion && header->layoutSize == layoutSize;
}

}  // namespace

QXR CShareMemoryMapping::Open(const char* name, const char* mutexName, std::uint32_t tableSize) {
    // An open mapping returns at once and keeps its first mutex and memory.
    if (m_pMemory) return QXR_OK;
    if (!name || !mutexName || tableSize == 0) return QXR_INVALID_PARAM;
    std::unique_ptr<CNamedMutex> mutex;
    QXR status = CNamedMutex::Create(mutexName, &mutex);
    if (status != QXR_OK) {
        QXLOG_ERR("QXCreateMutexAdv %s Failed. rv = 0x%08x%s", mutexName, status,
                  NoRoomReason(status));
        return status;
    }
    // Lock reads m_pMutex, so the mutex is stored before the scoped lock below takes it.
    m_pMutex = std::move(mutex);
    {
        CScopedLock lock(this);
        // The size mapped includes the 8-byte header: a 4544-byte table maps 4552 bytes.
        status = lock.Held() ? _Attach(name, sizeof(ShareTableHeader) + tableSize) : lock.Status();
    }
    if (status != QXR_OK) {
        QXLOG_ERR("QXCreateFileMapping %s Failed. rv = 0x%08x%s", name, status,
                  NoRoomReason(status));
        // Both are dropped on failure so IsOpen stays false and a later Open starts over.
        m_pMemory.reset();
        m_pMutex.reset();
        return status;
    }
    return QXR_OK;
}

QXR CShareMemoryMapping::_Attach(const char* name, std::uint32_t layoutSize) {
    auto startAfresh = [layoutSize](void* view) { StartAfresh(view, layoutSize); };
    QXR status = CNamedSharedMemory::OpenAttached(name, layoutSize, startAfresh, &m_pMemory);
    if (status == QXR_OK && LayoutMatches(m_pMemory.get(), layoutSize)) return QXR_OK;
    // A size mismatch reported as QXR_DATA_LEN_RANGE is remade like a wrong header; any other
    // error is returned as it is.
    if (status != QXR_OK && status != QXR_DATA_LEN_RANGE) return status;
    // Another build with another layout still has it open: it keeps its own, we make ours.
    QXLOG_WRN("ShareMemory %s has another layout; it is made again.", name);
    m_pMemory.reset();
    CNamedSharedMemory::Remove(name);
    status = CNamedSharedMemory::OpenAttached(name, layoutSize, startAfresh, &m_pMemory);
    // A table that still does not match after being made again counts as failure.
    if (status == QXR_OK && !LayoutMatches(m_pMemory.get(), layoutSize)) status = QXR_FAILED;
    return status;
}

QXR CShareMemoryMapping::Lock() {
    if (!m_pMutex) return QXR_FAILED;
    bool waited = false;
    WaitResult result = m_lockWait.Wait(m_pMutex.get(), &waited);
    // Only a timeout that did not wait gets this second, short wait.
    if (result == WaitResult::Timeout && !waited) result = m_pMutex->Wait(kStuckTableWaitMs);
    switch (result) {
        case WaitResult::Acquired:
        // An abandoned mutex is now held by this thread, so it counts as taken.
        case WaitResult::Abandoned:
            return QXR_OK;
        case WaitResult::Timeout:
            if (waited)
                QXLOG_WRN("Shared table lock kept past %u ms by another process.",
                          kSharedLockWaitMs);
            return QXR_FAILED;
        default:
            return QXR_FAILED;
    }
}

QXR CShareMemoryMapping::Unlock() { return m_pMutex ? m_pMutex->Unlock() : QXR_FAILED; }

std::uint8_t* CShareMemoryMapping::Table() {
    if (!m_pMemory) return nullptr;
    return static_cast<std::uint8_t*>(m_pMemory->Data()) + sizeof(ShareTableHeader);
}
