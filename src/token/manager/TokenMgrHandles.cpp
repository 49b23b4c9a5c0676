// Handles of sessions and objects, from one counter, and the object-change stamps of keys.
#include "platform/TickCount.h"
#include "token/manager/PKCSObjectChangeEventShareMemory.h"
#include "token/manager/TokenMgr.h"

namespace {

// Candidates tried after the first once the counter has wrapped.
constexpr int kFurtherCandidates = 100;

}  // namespace

// Until the counter wraps every value is new. After that a value still used by a session
// or an object is passed over, and 0 means that none was found.
std::uint32_t CTokenMgr::_NewHandle() {
    std::uint32_t candidate = m_handles.Next();
    if (!m_handles.IsWrapped()) {
        if (candidate != 0) return candidate;
        m_handles.SetWrapped();
    }
    std::lock_guard tables(m_tableLock);
    for (int further = 0;; ++further) {
        if (candidate != 0 && !m_sessions.contains(candidate) && !m_objects.contains(candidate))
            return candidate;
        if (further == kFurtherCandidates) return 0;
        candidate = m_handles.Next();
    }
}

std::uint32_t CTokenMgr::AddSession(ISession* session) {
    const std::uint32_t handle = _NewHandle();
    if (handle != 0) {
        std::lock_guard tables(m_tableLock);
        m_sessions[handle] = session;
    }
    return handle;
}

ISession* CTokenMgr::GetSession(std::uint32_t handle) {
    std::lock_guard tables(m_tableLock);
    const auto found = m_sessions.find(handle);
    return found == m_sessions.end() ? nullptr : found->second;
}

QXR CTokenMgr::RemoveSession(std::uint32_t handle) {
    std::lock_guard tables(m_tableLock);
    return m_sessions.erase(handle) ? QXR_OK : QXR_FAILED;
}

std::uint32_t CTokenMgr::AddObject(IObject* object) {
    const std::uint32_t handle = _NewHandle();
    if (handle != 0) {
        std::lock_guard tables(m_tableLock);
        m_objects[handle] = object;
    }
    return handle;
}

IObject* CTokenMgr::GetObject(std::uint32_t handle) {
    std::lock_guard tables(m_tableLock);
    const auto found = m_objects.find(handle);
    return found == m_objects.end() ? nullptr : found->second;
}

QXR CTokenMgr::RemoveObject(std::uint32_t handle) {
    std::lock_guard tables(m_tableLock);
    return m_objects.erase(handle) ? QXR_OK : QXR_FAILED;
}

QXR CTokenMgr::SetObjectChangeEvent(const char* tokenSerial, std::uint32_t tick) {
    if (!tokenSerial) return QXR_INVALID_PARAM;
    CPKCSObjectChangeEventShareMemory::GetInstance()->SetChangeEvent(
        tokenSerial, tick != 0 ? tick : GetTickCount());
    return QXR_OK;
}

int CTokenMgr::ClearObjectChangeEvent(const char* tokenSerial) {
    return CPKCSObjectChangeEventShareMemory::GetInstance()->ClearChangeEvent(tokenSerial);
}
