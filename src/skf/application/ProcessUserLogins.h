// The user logins this process made through its application handles. The card's login is one
// for every process of every user of the key and tells nothing of who made it; a use of an
// application's private keys is allowed to a process whose own handle of that application
// holds the user's login, whichever of its handles the call comes through. A handle's login
// outlives its closing while another handle of the application is open, until a logout.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/InProcessLock.h"

class CSKeyApplication;

// One application of one key: the key's serial number, the application's DF and the
// identity drawn when the application was made, so that an application made again in the
// same DF is another.
struct LoggedInApp {
    std::string serial;
    std::uint16_t appID = 0;
    std::uint64_t identity = 0;

    bool operator==(const LoggedInApp&) const = default;
};

class CProcessUserLogins {
public:
    static CProcessUserLogins& GetInstance();
    // At the library's detach, once no application handle is left.
    static void DestroyInstance();

    // The handle stands for the application from now until it closes.
    void Open(const CSKeyApplication* handle, const LoggedInApp& app);
    // The handle is closed; a login it held serves the application's other open handles.
    void Close(const CSKeyApplication* handle);
    // The handle holds the user's login of the application, or no longer does.
    void Record(const CSKeyApplication* handle, const LoggedInApp& app);
    void Forget(const CSKeyApplication* handle);
    // A logout through the handle: its login goes, and so do those its closed fellows left.
    void LogOut(const CSKeyApplication* handle);
    // Some handle of this process, open or closed, holds the user's login of the application.
    bool IsLoggedIn(const LoggedInApp& app) const;

private:
    CProcessUserLogins() = default;

    // The logins left by closed handles of an application none of whose handles is open.
    void _DropOrphanedLocked();

    mutable CInProcessMutex m_lock;
    std::map<const CSKeyApplication*, LoggedInApp> m_openHandles;
    std::map<const CSKeyApplication*, LoggedInApp> m_logins;
    // One entry per application whose login a closed handle left.
    std::vector<LoggedInApp> m_leftLogins;
};
