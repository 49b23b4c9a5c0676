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
    const auto tables = m_tables.Read();
    for (int further = 0;; ++further) {
        if (candidate != 0 && !tables->sessions.contains(candidate) &&
            !tables->objects.contains(candidate))
            return candidate;
        if (further == kFurtherCandidates) return 0;
        candidate = m_handles.Next();
    }
}

std::uint32_t CTokenMgr::AddSession(ISession* session) {
    const std::uint32_t handle = _NewHandle();
    if (handle != 0) {
        auto tables = m_tables.Lock();
        tables->sessions[handle] = session;
    }
    return handle;
}

ISession* CTokenMgr::GetSession(std::uint32_t handle) {
    const auto tables = m_tables.Read();
    const auto found = tables->sessions.find(handle);
    return found == tables->sessions.end() ? nullptr : found->second;
}

QXR CTokenMgr::RemoveSession(std::uint32_t handle) {
    auto tables = m_tables.Lock();
    return tables->sessions.erase(handle) ? QXR_OK : QXR_FAILED;
}

std::uint32_t CTokenMgr::AddObject(IObject* object) {
    const std::uint32_t handle = _NewHandle();
    if (handle != 0) {
        auto tables = m_tables.Lock();
        tables->objects[handle] = object;
    }
    return handle;
}

IObject* CTokenMgr::GetObject(std::uint32_t handle) {
    const auto tables = m_tables.Read();
    const auto found = tables->objects.find(handle);
    return found == tables->objects.end() ? nullptr : found->second;
}

QXR CTokenMgr::RemoveObject(std::uint32_t handle) {
    auto tables = m_tables.Lock();
    return tables->objects.erase(handle) ? QXR_OK : QXR_FAILED;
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
