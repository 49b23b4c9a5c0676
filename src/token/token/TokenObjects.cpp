// The token object list: objects joining and leaving it, and the object-change table by
// which the processes that share the key learn that another one changed its objects.
#include <algorithm>

#include "platform/Log.h"
#include "token/manager/PKCSObjectChangeEventShareMemory.h"
#include "token/objects/ObjectQueries.h"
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
    NotifyObjectChanged();
    return CKR_OK;
}

void CToken::AddTokenObject(IObject* object) {
    if (!object) return;
    // A new public key may complete a container the list shows without it, a certificate
    // may have named its container, and a change made elsewhere is taken in. The list is
    // rebuilt before the new object joins it, so that the caller's object stands for its
    // card file rather than one made again from it.
    std::uint32_t stamp = 0;
    const bool stamped = _ReadChangeStamp(&stamp);
    const CK_OBJECT_CLASS objectClass = ObjectClassOf(*object);
    const bool checkListed =
        objectClass == CKO_CERTIFICATE || !stamped || stamp != m_dwChangeTime;
    if (checkListed || objectClass == CKO_PUBLIC_KEY) {
        _EnumTokenObject(checkListed);
        std::uint16_t fileId = 0;
        if (ReadObjectFileId(*object, &fileId) && fileId != 0) RemoveObjectsByFID(fileId);
    }
    m_tokenObjects.push_back(object);
    NotifyObjectChanged();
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
    std::uint32_t stamp = 0;
    _ReadChangeStamp(&stamp);
    if (stamp == m_dwChangeTime) return;
    QXLOG_INF(
        "    !!!GetTokenObjectList. Object changed in another process. dwChangeTime:%d. "
        "m_dwChangeEventTime=%d.",
        static_cast<int>(stamp), static_cast<int>(m_dwChangeTime));
    _EnumTokenObject(true);
    m_dwChangeTime = stamp;
}

bool CToken::_ReadChangeStamp(std::uint32_t* stamp) {
    *stamp = 0;
    return m_dwSerialLength != 0 &&
           CPKCSObjectChangeEventShareMemory::GetInstance()->GetChangeEvent(m_szSerial, stamp);
}
