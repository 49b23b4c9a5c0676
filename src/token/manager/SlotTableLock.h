// The slot table's cross-process mutex for the scope of a sequence of table operations.
#pragma once

#include "token/manager/SlotInfoShareMemory.h"

// Without the table nothing is held, and the table's operations find no table.
class CSlotTableLock {
public:
    CSlotTableLock()
        : m_pTable(CSlotInfoShareMemory::GetInstance()), m_bHeld(m_pTable->Lock() == QXR_OK) {}
    ~CSlotTableLock() {
        if (m_bHeld) m_pTable->Unlock();
    }
    CSlotTableLock(const CSlotTableLock&) = delete;
    CSlotTableLock& operator=(const CSlotTableLock&) = delete;

    CSlotInfoShareMemory* operator->() const { return m_pTable; }

private:
    CSlotInfoShareMemory* m_pTable;
    bool m_bHeld;
};
