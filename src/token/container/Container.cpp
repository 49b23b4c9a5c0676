/*
 * Implements a container bound to one record of the token's record file, which hands out keys and
 * hashes and tracks them in m_keys and m_hashes. Duplicated keys and created or duplicated hashes
 * join these lists. DestroyKey and DestroyHash release only handles found there, and the
 * destructor releases the rest. SetParam must run right after construction, since it sets the
 * flags and the index that the record reads use.
 */
#include "token/container/Container.h"

#include <algorithm>
#include <new>

#include "device/DeviceInterface.h"
#include "platform/Log.h"
#include "token/keys/IHash.h"
#include "token/keys/IKey.h"

namespace {

// Erases the first occurrence of item and says whether one was found, so callers release only
// handles this container holds.
template <typename T>
bool TakeOut(std::list<T*>& list, T* item) {
    const auto it = std::find(list.begin(), list.end(), item);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

}  // namespace

CContainer::CContainer(IToken* token) : CContainerBase(token) {}

CContainer::~CContainer() {
    for (IKey* key : m_keys) key->Release();
    for (IHash* hash : m_hashes) hash->Release();
}

IToken* CContainer::GetIToken() { return m_pIToken; }

std::uint32_t CContainer::IsRemoved() { return m_pIToken->IsRemoved(); }

QXR CContainer::GetInfo(ContainerInfoRecord* record) {
    if (!record) return QXR_INVALID_PARAM;
    const QXR status = _ReadRecord();
    if (status != QXR_OK) return status;
    *record = m_record;
    return QXR_OK;
}

QXR CContainer::GetFlags(std::uint32_t* flags) {
    if (!flags) return QXR_INVALID_PARAM;
    *flags = m_dwProviderFlags;
    return QXR_OK;
}

QXR CContainer::DuplicateKey(IKey* key, IKey** copy) {
    if (!key || !copy) return QXR_INVALID_PARAM;
    *copy = nullptr;
    IKey* duplicate = nullptr;
    const QXR status = key->Duplicate(&duplicate);
    if (status != QXR_OK) return status;
    m_keys.push_back(duplicate);
    *copy = duplicate;
    return QXR_OK;
}

QXR CContainer::DestroyKey(IKey* key) {
    // A key not in the list, null included, is left alone and still answers QXR_OK.
    if (TakeOut(m_keys, key)) key->Release();
    return QXR_OK;
}

QXR CContainer::CreateHash(STDALGID algId, IHash** hash) {
    if (!hash) return QXR_INVALID_PARAM;
    *hash = nullptr;
    IHash* created = nullptr;
    const QXR status = IHash::CreateIHash(m_pIToken->GetIDevice(), algId, &created);
    if (status != QXR_OK) return status;
    m_hashes.push_back(created);
    *hash = created;
    return QXR_OK;
}

QXR CContainer::DuplicateHash(IHash* hash, IHash** copy) {
    if (!hash || !copy) return QXR_INVALID_PARAM;
    *copy = nullptr;
    IHash* duplicate = nullptr;
    const QXR status = hash->Duplicate(&duplicate);
    if (status != QXR_OK) return status;
    m_hashes.push_back(duplicate);
    *copy = duplicate;
    return QXR_OK;
}

QXR CContainer::DestroyHash(IHash* hash) {
    if (TakeOut(m_hashes, hash)) hash->Release();
    return QXR_OK;
}

// Only membership in this container's own lists is checked. kind picks the list, and an unknown
// kind answers QXR_INVALID_PARAM rather than QXR_INVALID_HANDLE.
QXR CContainer::IsValidHandle(const void* handle, std::uint32_t kind) {
    bool found = false;
    if (kind == kContainerHandleHash) {
        found = std::find(m_hashes.begin(), m_hashes.end(), handle) != m_hashes.end();
    } else if (kind == kContainerHandleKey) {
        found = std::find(m_keys.begin(), m_keys.end(), handle) != m_keys.end();
    } else {
        return QXR_INVALID_PARAM;
    }
    return found ? QXR_OK : QXR_INVALID_HANDLE;
}

QXR CContainer::SwitchToCurrentApp(std::uint32_t force) {
    return m_pIToken->SwitchToCurrentApp(force, 0, 0);
}

QXR CContainer::SetParam(std::uint32_t providerFlags, const char* name, std::uint8_t index) {
    m_dwProviderFlags = providerFlags;
    m_byIndex = index;
    const bool hasName = name && name[0];
    // The case follows only the examined bits of the flags. A new keyset or a plain open (0) needs
    // a name and an index below kContainerCount. A verification context with no name and index
    // kNoContainerIndex binds to no record; any other must match the record's name, so a null name
    // fails.
    switch (_ExaminedFlags()) {
        case CRYPT_NEWKEYSET:
            if (!hasName || index >= kContainerCount) return QXR_INVALID_PARAM;
            return _CreateRecord(name);
        case CRYPT_VERIFYCONTEXT:
            if (!hasName && index == kNoContainerIndex) return QXR_OK;
            return _CheckRecordName(name);
        case 0:
            if (!hasName || index >= kContainerCount) return QXR_INVALID_PARAM;
            return _CheckRecordName(name);
        default:
            return QXR_INVALID_PARAM;
    }
}

QXR CContainer::_ReadRecord() { return m_pIToken->ReadContainerInfoFile(&m_record, m_byIndex, 1); }

QXR CContainer::_CreateRecord(const char* name) {
    IDevice* device = m_pIToken->GetIDevice();
    // Key files are made before the record, so later failures delete them again; a card out of
    // room is reported as QXR_CONTAINER_FULL.
    QXR status = device->CreateContainerKeyFiles(m_byIndex, true, true, true);
    if (status != QXR_OK) {
        QXLOG_ERR("    CreateContainerKeyFiles failed.: rv=0x%08x", status);
        return status == QXR_SW_NOT_ENOUGH_MEMORY ? QXR_CONTAINER_FULL : status;
    }
    status = _ReadRecord();
    if (status != QXR_OK) {
        device->DeleteContainerKeyFiles(m_byIndex);
        return status;
    }
    // Another process took the record since it was chosen: the key files are its own.
    if (m_record.status != CONTAINER_FREE) return QXR_INVALID_PARAM;
    // The record is rebuilt from zero holding only the name, then marked in use and typed RSA
    // before it is written at this index.
    ResetRecord(&m_record, name);
    m_record.status = CONTAINER_IN_USE;
    m_record.type = CONTAINER_TYPE_RSA;
    status = m_pIToken->WriteContainerInfoFile(&m_record, m_byIndex, 1);
    if (status != QXR_OK) device->DeleteContainerKeyFiles(m_byIndex);
    return status;
}

QXR CContainer::_CheckRecordName(const char* name) {
    if (!name) return QXR_INVALID_PARAM;
    const QXR status = _ReadRecord();
    if (status != QXR_OK) return status;
    return RecordHasName(m_record, name) ? QXR_OK : QXR_INVALID_PARAM;
}
