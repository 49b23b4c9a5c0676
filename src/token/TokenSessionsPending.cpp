// The sessions opened on the token and the login are built with their own work. Until
// then no session is opened, nobody logs in and no login state is kept.
#include "token/CardToken.h"

CK_RV CToken::OpenSession(std::uint32_t, CK_VOID_PTR, CK_NOTIFY, ISession** session) {
    if (session) *session = nullptr;
    return QXR_NOT_IMPLEMENTED;
}

QXR CToken::CloseSession(ISession*) { return QXR_NOT_IMPLEMENTED; }

QXR CToken::CloseAllSessions() { return QXR_NOT_IMPLEMENTED; }

QXR CToken::HasOpenSessions(std::uint8_t* hasSessions) {
    if (hasSessions) *hasSessions = 0;
    return QXR_NOT_IMPLEMENTED;
}

CK_RV CToken::Login(ISession*, std::uint32_t, const char*, std::uint32_t) {
    return QXR_NOT_IMPLEMENTED;
}

CK_RV CToken::Logout(ISession*) { return QXR_NOT_IMPLEMENTED; }

QXR CToken::SetPIN(const char*, const char*, std::uint32_t) { return QXR_NOT_IMPLEMENTED; }

int CToken::IsLoggedInCached(std::uint32_t) { return 0; }

QXR CToken::SetLoginStateCached(std::uint32_t) { return QXR_NOT_IMPLEMENTED; }

QXR CToken::ClearLoginState(std::uint32_t) { return QXR_NOT_IMPLEMENTED; }
