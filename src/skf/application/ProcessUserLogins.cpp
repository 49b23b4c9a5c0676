#include "skf/application/ProcessUserLogins.h"

#include <algorithm>

// Never destroyed: a handle may go after the library's statics, at its unload.
CProcessUserLogins& CProcessUserLogins::GetInstance() {
    static CProcessUserLogins* const instance = new CProcessUserLogins;
    return *instance;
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
