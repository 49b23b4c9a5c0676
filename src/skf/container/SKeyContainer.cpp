// Making and opening a container, its record and the ids of its card files.
#include "skf/container/SKeyContainer.h"

#include <cstring>

#include "device/Device.h"
#include "platform/ReadFailureLogLevel.h"
#include "skf/frame/SKFLog.h"
#include "skf/frame/SKFMethodLines.h"

namespace {

constexpr std::uint8_t kErasedStatus = 0xFF;

std::uint32_t PairOf(bool bSign) { return bSign ? KEY_PAIR_SIGNATURE : KEY_PAIR_EXCHANGE; }

// A record is in use unless its status is free or the erased value. Create refuses an index in
// use, and _ReloadContainInfo treats any other record as gone.
bool IsInUse(const ContainerInfoRecord& record) {
    return record.status != CONTAINER_FREE && record.status != kErasedStatus;
}

}  // namespace

// Only the first kContainerNameSize characters of name count, so a longer name matches a record
// holding its prefix.
bool RecordNameEquals(const ContainerInfoRecord& record, std::string_view name) {
    return BoundedText(record.name) == name.substr(0, kContainerNameSize);
}

std::string CSKeyContainer::_Name() const { return std::string(BoundedText(m_containerInfo.name)); }

// The file ids come from the index and the pair alone, never from the container's name.
std::uint16_t CSKeyContainer::GetPriKeyID(bool bSign) const {
    return PrivateKeyFileId(m_bContainerIndex, PairOf(bSign));
}

std::uint16_t CSKeyContainer::GetPubKeyID(bool bSign) const {
    return PublicKeyFileId(m_bContainerIndex, PairOf(bSign));
}

std::uint16_t CSKeyContainer::GetCertID(bool bSign) const {
    return CertificateFileId(m_bContainerIndex, PairOf(bSign));
}

// On success the record is named, in use and backed by key files. On any failure the handle holds
// no index and no record.
QXR CSKeyContainer::Create(const char* name, std::uint8_t index) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyContainer::Create", &usrv);
    // The index is set before validation because _UpdateContainerInfo writes at m_bContainerIndex.
    // Each failure path resets it to kNoContainerIndex.
    m_bContainerIndex = index;
    if (!m_pSKDevice || !m_pSKeyApplication) {
        SKF_LOG(LOG_ERR, "Handle invalid!");
        return usrv = QXR_INVALID_HANDLE;
    }
    if (!name || !*name || index >= kContainerCount) {
        SKF_LOG(LOG_ERR, "Param invalid! Container : %s, container name length : %d",
                name ? name : "", name ? static_cast<int>(std::strlen(name)) : 0);
        m_bContainerIndex = kNoContainerIndex;
        return usrv = QXR_INVALID_PARAM;
    }
    // The record decides first: one in use belongs to a live container, whose files stay.
    ContainerInfoRecord record{};
    usrv = m_pSKeyApplication->ReadContainerInfoFile(&record, index, 1);
    if (usrv != QXR_OK) {
        SKF_LOG(ReadFailureLogLevel(usrv),
                "ReadContainerInfoFile failed! usrv = 0x%08x, Container : %s", usrv, name);
        m_bContainerIndex = kNoContainerIndex;
        return usrv;
    }
    if (IsInUse(record)) {
        SKF_LOG(LOG_ERR, "Container status is wrong! Container %s", name);
        m_bContainerIndex = kNoContainerIndex;
        return usrv = QXR_INVALID_PARAM;
    }
    // The named record, still free, comes before the key files: whatever a stop leaves, the
    // next user login finds by the record and deletes.
    m_containerInfo = ContainerInfoRecord{};
    // The name is cut at the field's size with no terminator added when it fills the field.
    // RecordNameEquals cuts at the same size, so Open still matches a longer name.
    std::memcpy(m_containerInfo.name, name, ::strnlen(name, sizeof m_containerInfo.name));
    usrv = _UpdateContainerInfo();
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "UpdateContainerInfo failed! usrv = 0x%08x, Container : %s", usrv, name);
        return usrv = _ForgetRecord(usrv);
    }
    IDevice* card = m_pSKDevice->GetIDevice();
    usrv = card->CreateContainerKeyFiles(index, true, true, true);
    if (usrv == QXR_OK) {
        m_containerInfo.status = CONTAINER_IN_USE;
        usrv = _UpdateContainerInfo();
        // If the in-use status cannot be written, the new files are removed so that none remain
        // which the record does not show.
        if (usrv != QXR_OK) card->DeleteContainerKeyFiles(index);
    }
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "Creating the files of container %s failed! usrv = 0x%08x", name, usrv);
        // After the first write, any failure blanks the record to free the index again. This
        // write's own result does not change the returned status.
        m_pSKeyApplication->WriteContainerInfoFile(ContainerInfoRecord{}, index);
        return usrv = _ForgetRecord(usrv);
    }
    return usrv;
}

// Clears the cached record and index and passes the status through, so each failure path returns
// in one line.
QXR CSKeyContainer::_ForgetRecord(QXR usrv) {
    m_containerInfo = ContainerInfoRecord{};
    m_bContainerIndex = kNoContainerIndex;
    return usrv;
}

// Matches by name alone; the record's status is not checked here. The cached record and index
// change only on success, so a failed Open leaves the handle's previous state.
QXR CSKeyContainer::Open(const char* name, std::uint8_t index) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyContainer::Open", &usrv);
    if (!m_pSKDevice || !m_pSKeyApplication) {
        SKF_LOG(LOG_ERR, "Handle invalid!");
        return usrv = QXR_INVALID_HANDLE;
    }
    if (!name || !*name || index >= kContainerCount) {
        SKF_LOG(LOG_ERR, "Param invalid! Container : %s, container name length : %d",
                name ? name : "", name ? static_cast<int>(std::strlen(name)) : 0);
        return usrv = QXR_INVALID_PARAM;
    }
    ContainerInfoRecord record{};
    usrv = m_pSKeyApplication->ReadContainerInfoFile(&record, index, 1);
    if (usrv != QXR_OK) {
        SKF_LOG(ReadFailureLogLevel(usrv),
                "ReadContainerInfoFile failed! usrv = 0x%08x, Container : %s", usrv, name);
        return usrv;
    }
    if (!RecordNameEquals(record, name)) {
        SKF_LOG(LOG_ERR, "Param invalid! Container in:%s, get:%s", name,
                std::string(BoundedText(record.name)).c_str());
        return usrv = QXR_INVALID_PARAM;
    }
    m_containerInfo = record;
    m_bContainerIndex = index;
    return usrv;
}

QXR CSKeyContainer::_UpdateContainerInfo() {
    if (!m_pSKDevice || !m_pSKeyApplication) {
        SKF_LOG(LOG_ERR, "Handle invalid!");
        return QXR_INVALID_PARAM;
    }
    if (m_bContainerIndex == kNoContainerIndex) {
        SKF_LOG(LOG_ERR, "Param Container Index invalid!");
        return QXR_CONTAINER_INVALID;
    }
    // The whole cached record is written, so fields set elsewhere on this handle go to the card
    // with it.
    const QXR usrv = m_pSKeyApplication->WriteContainerInfoFile(m_containerInfo, m_bContainerIndex);
    if (usrv != QXR_OK) SKF_LOG(LOG_ERR, "WriteContainerInfoFile failed! usrv = 0x%08x", usrv);
    return usrv;
}

// Rereads the record at the handle's index. The container counts as gone if the record is no
// longer in use or its full name field differs, for example after it was deleted and made again at
// the same index under another name. On success the cached record is replaced by the card's.
QXR CSKeyContainer::_ReloadContainInfo() {
    if (!m_pSKDevice || !m_pSKeyApplication) {
        SKF_LOG(LOG_ERR, "Handle invalid!");
        return QXR_INVALID_HANDLE;
    }
    ContainerInfoRecord record{};
    const QXR usrv = m_pSKeyApplication->ReadContainerInfoFile(&record, m_bContainerIndex, 1);
    if (usrv != QXR_OK) return usrv;
    if (!IsInUse(record) ||
        std::memcmp(record.name, m_containerInfo.name, sizeof record.name) != 0) {
        SKF_LOG(LOG_ERR, "The container %s is not exist!", _Name().c_str());
        return QXR_CONTAINER_NOT_EXISTS;
    }
    m_containerInfo = record;
    return QXR_OK;
}

// A vanished container is reported as an invalid handle, and the type comes from the freshly read
// record.
QXR CSKeyContainer::GetContainerType(ULONG* type) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyContainer::GetContainerType", &usrv);
    usrv = _ReloadContainInfo();
    if (usrv == QXR_CONTAINER_NOT_EXISTS) {
        SKF_LOG(LOG_ERR, "Container status invalid!");
        return usrv = QXR_INVALID_HANDLE;
    }
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "_ReloadContainInfo failed! usrv = 0x%08x, Container : %s", usrv,
                _Name().c_str());
        return usrv;
    }
    *type = m_containerInfo.type;
    return usrv;
}
