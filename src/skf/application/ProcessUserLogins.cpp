/*
 * Keeps one process-wide registry, behind its own lock, mapping each handle to the application it
 * opened and, separately, to a user login it holds. Closing a handle moves its login to a
 * left-over list that keeps serving the application's other open handles. Entries are pruned once
 * no open handle of their application remains, and a logout through any of its handles removes
 * them.
 */
#include "skf/application/ProcessUserLogins.h"

#include <algorithm>
#include <atomic>

#include "platform/InProcessLock.h"

namespace {

CInProcessMutex g_instanceMutex;
std::atomic<CProcessUserLogins*> g_pInstance{nullptr};

}  // namespace

CProcessUserLogins& CProcessUserLogins::GetInstance() {
    // Double-checked creation. The acquire load pairs with the release store, so a found instance
    // is fully built. The reload under the mutex keeps two first callers from both creating one.
    CProcessUserLogins* logins = g_pInstance.load(std::memory_order_acquire);
    if (logins) return *logins;
    std::lock_guard lock(g_instanceMutex);
    logins = g_pInstance.load(std::memory_order_relaxed);
    if (!logins) {
        logins = new CProcessUserLogins;
        g_pInstance.store(logins, std::memory_order_release);
    }
    return *logins;
}

void CProcessUserLogins::DestroyInstance() {
    std::lock_guard lock(g_instanceMutex);
    delete g_pInstance.exchange(nullptr);
}

void CProcessUserLogins::Open(const CSKeyApplication* handle, const LoggedInApp& app) {
    std::lock_guard lock(m_lock);
    m_openHandles[handle] = app;
}

void CProcessUserLogins::Close(const CSKeyApplication* handle) {
    std::lock_guard lock(m_lock);
    if (const auto login = m_logins.find(handle); login != m_logins.end()) {
        // Each application appears once in the list, however many of its handles close while
        // logged in.
        if (std::ranges::find(m_leftLogins, login->second) == m_leftLogins.end())
            m_leftLogins.push_back(login->second);
        m_logins.erase(login);
    }
    m_openHandles.erase(handle);
    _DropOrphanedLocked();
}

void CProcessUserLogins::Record(const CSKeyApplication* handle, const LoggedInApp& app) {
    std::lock_guard lock(m_lock);
    // A recorded login also counts the handle as open, so Close later hands it on even without an
    // earlier Open.
    m_openHandles[handle] = app;
    m_logins[handle] = app;
}

void CProcessUserLogins::Forget(const CSKeyApplication* handle) {
    std::lock_guard lock(m_lock);
    m_logins.erase(handle);
}

void CProcessUserLogins::LogOut(const CSKeyApplication* handle) {
    std::lock_guard lock(m_lock);
    m_logins.erase(handle);
    const auto open = m_openHandles.find(handle);
    if (open != m_openHandles.end()) std::erase(m_leftLogins, open->second);
}

bool CProcessUserLogins::IsLoggedIn(const LoggedInApp& app) const {
    std::lock_guard lock(m_lock);
    return std::ranges::find(m_leftLogins, app) != m_leftLogins.end() ||
           std::ranges::any_of(m_logins, [&app](const auto& login) { return login.second == app; });
}

void CProcessUserLogins::_DropOrphanedLocked() {
    std::erase_if(m_leftLogins, [this](const LoggedInApp& app) {
        return std::ranges::none_of(m_openHandles,
                                    [&app](const auto& open) { return open.second == app; });
    });
}
