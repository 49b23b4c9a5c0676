#include <unistd.h>

#include "token/session/ISession.h"

bool ISession::IsLeftByAParentsThread() const {
    const pid_t atWork = m_pidAtWork.load();
    return atWork != 0 && atWork != ::getpid();
}

CSessionAtWork::CSessionAtWork(ISession& session)
    : m_session(session), m_pidBefore(session.m_pidAtWork.exchange(::getpid())) {}

CSessionAtWork::~CSessionAtWork() { m_session.m_pidAtWork.store(m_pidBefore); }
