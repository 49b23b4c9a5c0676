// The token's marks in the object-change table: the changes made here, by which the other
// processes that use the key learn what changed, and where this token stands in them.
#include "device/DeviceInterface.h"
#include "platform/TickCount.h"
#include "token/objects/DataObjectFile.h"
#include "token/token/CardToken.h"

void CToken::NotifyObjectChanged() { _RecordChange(ObjectChangeRecord{}); }

void CToken::NotifyDataObjectMoved(std::uint16_t fromFileId, std::uint16_t toFileId) {
    ObjectChangeRecord change{};
    change.kind = kObjectFileMoved;
    change.fileId = toFileId;
    change.movedFrom = fromFileId;
    _RecordChange(change);
}

void CToken::_NotifyDataObjectChanged(ObjectChangeKind kind, std::uint16_t fileId) {
    ObjectChangeRecord change{};
    if (IsDataObjectFileId(fileId)) {
        change.kind = kind;
        change.fileId = fileId;
    }
    _RecordChange(change);
}

// The change spans this device object's file-changing commands since the token last stood
// level with the table. A token that stood level stays so: the record is its own.
void CToken::_RecordChange(ObjectChangeRecord change) {
    m_dwChangeTime = GetTickCount();
    if (m_dwSerialLength == 0) return;
    std::uint64_t all = 0;
    std::uint64_t own = 0;
    m_pDevice->GetFileChangeCounts(&all, &own);
    const bool level = all != 0 && all - m_qwFileChangesTakenIn == own - m_qwOwnFileChangesTakenIn;
    change.fileChangesBefore = level ? m_qwFileChangesTakenIn : 0;
    change.fileChangesAfter = level ? all : 0;
    ObjectChangeMark mark;
    if (!CPKCSObjectChangeEventShareMemory::GetInstance()->RecordChange(m_szSerial, m_dwChangeTime,
                                                                        change, &mark))
        return;
    m_dwChangeTime = mark.tick;
    if (mark.generation != m_dwChangeGeneration + 1 || (all != 0 && !level)) return;
    m_dwChangeGeneration = mark.generation;
    m_qwFileChangesTakenIn = all;
    m_qwOwnFileChangesTakenIn = own;
}

void CToken::_NoteChangesTakenIn(const ObjectChangeMark& mark, std::uint64_t all,
                                 std::uint64_t own) {
    m_dwChangeTime = mark.tick;
    m_dwChangeGeneration = mark.generation;
    m_qwFileChangesTakenIn = all;
    m_qwOwnFileChangesTakenIn = own;
}
