#include "skf/application/ProcessUserLogins.h"

#include <algorithm>
#include <atomic>

namespace {

std::mutex g_instanceMutex;
std::atomic<CProcessUserLogins*> g_pInstance{nullptr};

}  // namespace

CProcessUserLogins& CProcessUserLogins::GetInstance() {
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

void CProcessUserLogins::Record(const CSKeyApplication* handle, const LoggedInApp& app) {
    std::lock_guard lock(m_lock);
    m_logins[handle] = app;
}

void CProcessUserLogins::Forget(const CSKeyApplication* handle) {
    std::lock_guard lock(m_lock);
    m_logins.erase(handle);
}

bool CProcessUserLogins::IsLoggedIn(const LoggedInApp& app) const {
    std::lock_guard lock(m_lock);
    return std::ranges::any_of(m_logins, [&app](const auto& login) { return login.second == app; });
}
