#include <unistd.h>

#include "token/session/ISession.h"

namespace {

std::uint64_t ProcessOf(std::uint64_t atWork) { return atWork >> 32; }

std::uint64_t ThisProcess() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace

bool ISession::IsLeftByAParentsThread() const {
    const std::uint64_t atWork = m_qwAtWork.load();
    return atWork != 0 && ProcessOf(atWork) != ThisProcess();
}

// A mark a parent's thread left stays as it is: the session is that thread's.
CSessionAtWork::CSessionAtWork(ISession& session) : m_session(session), m_bCounted(false) {
    const std::uint64_t self = ThisProcess();
    std::uint64_t atWork = m_session.m_qwAtWork.load();
    do {
        if (atWork != 0 && ProcessOf(atWork) != self) return;
    } while (!m_session.m_qwAtWork.compare_exchange_weak(
        atWork, atWork != 0 ? atWork + 1 : (self << 32) | 1));
    m_bCounted = true;
}

// In a child forked in the middle of the call, the mark stays the parent's.
CSessionAtWork::~CSessionAtWork() {
    if (!m_bCounted) return;
    const std::uint64_t self = ThisProcess();
    std::uint64_t atWork = m_session.m_qwAtWork.load();
    do {
        if (ProcessOf(atWork) != self) return;
    } while (!m_session.m_qwAtWork.compare_exchange_weak(
        atWork, (atWork & 0xFFFFFFFFu) == 1 ? 0 : atWork - 1));
}
