// The token's mark in the object-change table, by which the other processes that use the
// key learn that its token objects changed.
#include "platform/ScopedLock.h"
#include "platform/TickCount.h"
#include "token/manager/PKCSObjectChangeEventShareMemory.h"
#include "token/token/CardToken.h"

void CToken::NotifyObjectChanged() {
    m_dwChangeTime = GetTickCount();
    if (m_dwSerialLength == 0) return;
    m_dwChangeTime = CPKCSObjectChangeEventShareMemory::GetInstance()->StampChangeEvent(
        m_szSerial, m_dwChangeTime);
}

// A key's entry is made by the processes that list or change its objects. The removal of
// a key clears its entry before its tokens go, and a token of a key that is gone must not
// take one of the few entries from the keys still present: the end of a token stamps the
// entry only when it is there.
void CToken::_NotifyObjectChangedAtEnd() {
    if (m_dwRemoved || m_dwSerialLength == 0) return;
    CPKCSObjectChangeEventShareMemory* changes = CPKCSObjectChangeEventShareMemory::GetInstance();
    CScopedLock lock(changes);
    if (!lock.Held()) return;
    if (changes->HasChangeEvent(m_szSerial)) NotifyObjectChanged();
}
