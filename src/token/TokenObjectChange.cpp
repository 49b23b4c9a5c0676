// The token's mark in the object-change table, by which the other processes that use the
// key learn that its token objects changed.
#include "platform/TickCount.h"
#include "token/CardToken.h"
#include "token/PKCSObjectChangeEventShareMemory.h"

void CToken::NotifyObjectChanged() {
    m_dwChangeTime = GetTickCount();
    if (m_dwSerialLength == 0) return;
    CPKCSObjectChangeEventShareMemory::GetInstance()->SetChangeEvent(m_szSerial, m_dwChangeTime);
}
