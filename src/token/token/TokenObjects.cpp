// The token object list: objects joining and leaving it, and the object-change table by
// which the processes that share the key learn that another one changed its objects.
#include <algorithm>
#include <vector>

#include "device/DeviceInterface.h"
#include "platform/Log.h"
#include "token/manager/PKCSObjectChangeEventShareMemory.h"
#include "token/objects/Data.h"
#include "token/objects/DataObjectFile.h"
#include "token/objects/ObjectQueries.h"
#include "token/token/CallKeyHold.h"
#include "token/token/CardToken.h"

CK_RV CToken::DestroyTokenObject(IObject* object) {
    // The change stamped below must not pass for one that includes another process's.
    const CK_OBJECT_HANDLE handle = object->GetHandle();
    _TakeInChanges();
    const auto found = FindListedObject(m_tokenObjects, object, handle);
    if (found == m_tokenObjects.end()) return CKR_OBJECT_HANDLE_INVALID;
    const CK_OBJECT_CLASS objectClass = ObjectClassOf(*object);
    const bool isContainer = IsContainerObject(*object);
    ObjectLabel label = ObjectLabelOf(*object);
    std::uint16_t fileId = 0;
    ReadObjectFileId(*object, &fileId);
    const CK_RV rv = object->Destroy();
    if (rv != CKR_OK) return rv;
    m_tokenObjects.erase(found);

    // The public key and the certificates of a private key are its container's: they leave
    // memory with it, and the rebuild from the card says what is left.
    const bool isPrivateKey = objectClass == CKO_PRIVATE_KEY;
    if (isPrivateKey) {
        const CK_ATTRIBUTE byLabel{CKA_LABEL, label.text.data(), label.length};
        std::erase_if(m_tokenObjects, [&byLabel](IObject* companion) {
            const CK_OBJECT_CLASS companionClass = ObjectClassOf(*companion);
            if (companionClass != CKO_PUBLIC_KEY && companionClass != CKO_CERTIFICATE) return false;
            if (!companion->IsMatch(&byLabel, 1)) return false;
            delete companion;
            return true;
        });
    }
    if (isPrivateKey || isContainer) _EnumTokenObject(false);
    _NotifyDataObjectChanged(kObjectFileRemoved, fileId);
    return CKR_OK;
}

void CToken::AddTokenObject(IObject* object) {
    if (!object) return;
    // A change made elsewhere is taken in, a new public key may complete a container the
    // list shows without it, and a certificate may have named its container. The list is
    // rebuilt before the new object joins it, so that the caller's object stands for its
    // card file rather than one made again from it.
    _TakeInChanges();
    const CK_OBJECT_CLASS objectClass = ObjectClassOf(*object);
    if (objectClass == CKO_CERTIFICATE || objectClass == CKO_PUBLIC_KEY)
        _EnumTokenObject(objectClass == CKO_CERTIFICATE);
    std::uint16_t fileId = 0;
    if (ReadObjectFileId(*object, &fileId) && fileId != 0) RemoveObjectsByFID(fileId);
    m_tokenObjects.push_back(object);
    _NotifyDataObjectChanged(kObjectFileWritten, fileId);
}

std::list<IObject*>& CToken::GetTokenObjectList(std::uint32_t checkChange) {
    if (checkChange) _TakeInChanges();
    return m_tokenObjects;
}

QXR CToken::RemoveObjectsByFID(std::uint16_t fileId) {
    std::erase_if(m_tokenObjects, [fileId](IObject* object) {
        const auto* stored = dynamic_cast<const CStorage*>(object);
        if (!stored || !stored->IsFID(fileId)) return false;
        delete object;
        return true;
    });
    return QXR_OK;
}

void CToken::ClearTokenObjects() {
    _DeleteTokenObjects();
    NotifyObjectChanged();
}

void CToken::_TakeInChanges() {
    ObjectChangeMark mark;
    std::vector<ObjectChangeRecord> changes;
    const bool told =
        m_dwSerialLength != 0 && CPKCSObjectChangeEventShareMemory::GetInstance()->ChangesSince(
                                     m_szSerial, m_dwChangeGeneration, &changes, &mark);
    std::uint64_t all = 0;
    std::uint64_t own = 0;
    m_pDevice->GetFileChangeCounts(&all, &own);
    const bool othersChangedFiles = all - m_qwFileChangesTakenIn != own - m_qwOwnFileChangesTakenIn;
    if (mark.generation == m_dwChangeGeneration && !othersChangedFiles) return;
    // The application's files are read again: a call that has not held the key holds it from
    // here, its application made current first. A failure shows in the reading.
    if (!HoldsKeyForCall(this)) SwitchToCurrentApp(0, 0, 0);
    QXLOG_INF(
        "    !!!GetTokenObjectList. Object changed in another process. dwChangeTime:%d. "
        "m_dwChangeEventTime=%d.",
        static_cast<int>(mark.tick), static_cast<int>(m_dwChangeTime));
    const bool accounted = told && _ChangesAccountFor(changes, all, own);
    const bool partial = accounted && std::none_of(changes.begin(), changes.end(),
                                                   [](const ObjectChangeRecord& change) {
                                                       return change.kind == kAnyObjectChanged;
                                                   });
    if (partial) {
        for (const ObjectChangeRecord& change : changes) _TakeInChange(change);
    } else {
        _EnumTokenObject(true);
    }
    _NoteChangesTakenIn(mark, all, own);
}

bool CToken::_ChangesAccountFor(const std::vector<ObjectChangeRecord>& changes, std::uint64_t all,
                                std::uint64_t own) const {
    // Without a count the table alone tells.
    if (all == 0) return true;
    std::uint64_t told = 0;
    for (const ObjectChangeRecord& change : changes) {
        if (change.fileChangesAfter == 0 || change.fileChangesBefore < m_qwFileChangesTakenIn ||
            change.fileChangesAfter < change.fileChangesBefore)
            return false;
        told += change.fileChangesAfter - change.fileChangesBefore;
    }
    return told == (all - m_qwFileChangesTakenIn) - (own - m_qwOwnFileChangesTakenIn);
}

void CToken::_TakeInChange(const ObjectChangeRecord& change) {
    if (!IsDataObjectFileId(change.fileId)) return;
    switch (change.kind) {
        case kObjectFileWritten:
            _RereadDataObject(change.fileId);
            return;
        case kObjectFileRemoved:
            RemoveObjectsByFID(change.fileId);
            return;
        case kObjectFileMoved:
            if (IsDataObjectFileId(change.movedFrom))
                _MoveDataObject(change.movedFrom, change.fileId);
            return;
        default:
            return;
    }
}

void CToken::_RereadDataObject(std::uint16_t fileId) {
    m_tokenObjects.remove_if([this, fileId](IObject* object) {
        std::uint16_t listedFileId = 0;
        if (!ReadObjectFileId(*object, &listedFileId) || listedFileId != fileId) return false;
        m_previousPass.push_back(object);
        return true;
    });
    _ListDataObject(fileId);
    m_retiredObjects.splice(m_retiredObjects.end(), m_previousPass);
}

void CToken::_MoveDataObject(std::uint16_t fromFileId, std::uint16_t toFileId) {
    const auto boundTo = [this](std::uint16_t fileId) {
        return std::find_if(
            m_tokenObjects.begin(), m_tokenObjects.end(), [fileId](IObject* object) {
                std::uint16_t listedFileId = 0;
                return ReadObjectFileId(*object, &listedFileId) && listedFileId == fileId;
            });
    };
    // The process that moved it lists it under its new file already.
    const auto moved = boundTo(fromFileId);
    if (moved == m_tokenObjects.end()) {
        _RereadDataObject(toFileId);
        return;
    }
    RemoveObjectsByFID(toFileId);
    _ListDataObject(toFileId);
    const auto made = boundTo(toFileId);
    auto* kept = dynamic_cast<CData*>(*moved);
    auto* rebuilt = made == m_tokenObjects.end() ? nullptr : dynamic_cast<CData*>(*made);
    if (!kept || !rebuilt) {
        // Its new file cannot be read now: the object is listed again once it can.
        RemoveObjectsByFID(fromFileId);
        return;
    }
    kept->TakeStoredValuesOf(std::move(*rebuilt));
    delete rebuilt;
    m_tokenObjects.erase(made);
}
