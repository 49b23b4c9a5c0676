// The containers of an application: the records of its container information file, shared
// with the PKCS#11 side and every other process through the small-file cache, and finding,
// creating, opening, listing and deleting containers.
#include <cstring>
#include <string>
#include <string_view>

#include "device/Device.h"
#include "platform/Broadcast.h"
#include "platform/ReadFailureLogLevel.h"
#include "skf/application/RootCertName.h"
#include "skf/application/SKeyApplication.h"
#include "skf/container/SKeyContainer.h"
#include "skf/frame/CallersAnswers.h"
#include "skf/frame/SKFLog.h"
#include "skf/frame/SKFMethodLines.h"

namespace {

// Keeps an application's container table, each record read through the small-file cache under the
// key that GetFileCacheKey builds from the device serial and application id. FindContainer,
// GetUnusedContainer, EnumContainer and DeleteContainer read all kContainerCount records at once
// and scan them with the predicates below. CreateContainer and OpenContainer turn a name into an
// index and then let a CSKeyContainer create or open itself at that index. Creating and deleting
// need a user login and set the object-change event when they succeed. A record whose status is
// kErasedStatus counts as free, just as CONTAINER_FREE does.
constexpr std::uint8_t kErasedStatus = 0xFF;

// The record belongs to a container of that name: in use and the first 64 bytes of the
// name equal, case-sensitive.
bool IsNamedContainer(const ContainerInfoRecord& record, std::string_view name) {
    return record.status != CONTAINER_FREE && RecordNameEquals(record, name);
}

// A record in use with an empty name is not taken: it belongs to a container still.
bool IsFreeRecord(const ContainerInfoRecord& record) {
    return record.status == CONTAINER_FREE || record.status == kErasedStatus;
}

// Lists only records that are in use and have a non-empty name. A record in use with an empty name
// still fills its slot for IsFreeRecord, yet EnumContainer never shows it.
bool IsListedContainer(const ContainerInfoRecord& record) {
    return record.status != CONTAINER_FREE && record.status != kErasedStatus &&
           record.name[0] != '\0';
}

// A flag counts only when it equals exactly 1. DeleteContainer uses the result to decide whether
// other processes are told of the deletion.
bool HoldsCertificate(const ContainerInfoRecord& record) {
    return record.certificate[KEY_PAIR_EXCHANGE] == 1 ||
           record.certificate[KEY_PAIR_SIGNATURE] == 1 || record.rootCertificate == 1;
}

}  // namespace

// key->length goes in as the room of the serial buffer and comes back as the serial's length,
// which then places the terminating NUL. The application id is 0 while the application is not
// open. Without a device the key is left unfilled and QXR_INVALID_HANDLE is returned.
QXR CSKeyApplication::GetFileCacheKey(AppFileCacheKey* key) const {
    CSKeyDevice* device = GetSKDevice();
    if (!device) return QXR_INVALID_HANDLE;
    key->length = kAppFileSerialRoom;
    const QXR usrv = device->GetDeviceSerialNumberAndLength(key->serial, &key->length);
    if (usrv != QXR_OK) return usrv;
    key->serial[key->length] = '\0';
    key->appId = IsOpen() ? GetAppID() : 0;
    return QXR_OK;
}

// GetSKDevice is not checked here, so callers first obtain the key through GetFileCacheKey, which
// fails when there is no device.
ContainerAppFiles CSKeyApplication::_AppFilesOf(const AppFileCacheKey& key) const {
    return ContainerAppFiles{GetSKDevice()->GetIDevice(), key.serial, key.length, key.appId};
}

// The callback reselects this application on the card and maps SAR_OK to QXR_OK. A failure of the
// key or of the cleanup is only logged, never returned.
void CSKeyApplication::_GiveBackUnfinishedContainers() {
    AppFileCacheKey key;
    QXR usrv = GetFileCacheKey(&key);
    if (usrv == QXR_OK)
        usrv = IContainer::GiveBackUnfinishedIContainers(_AppFilesOf(key), [this] {
            return SwitchToCurrent(0, false) == SAR_OK ? QXR_OK : QXR_FAILED;
        });
    if (usrv != QXR_OK)
        SKF_LOG(LOG_ERR, "GiveBackUnfinishedIContainers failed. usrv = 0x%08x", usrv);
}

QXR CSKeyApplication::ReadContainerInfoFile(ContainerInfoRecord* records, std::uint32_t firstIndex,
                                            std::uint32_t count) {
    // The range is checked as count > kContainerCount - firstIndex so that it cannot wrap. For
    // example, firstIndex 3 with count UINT32_MAX would overflow as a sum but fails cleanly as a
    // difference. firstIndex may equal kContainerCount only when count is 0.
    if (!records || firstIndex > kContainerCount || count > kContainerCount - firstIndex)
        return QXR_INVALID_PARAM;
    AppFileCacheKey key;
    QXR usrv = GetFileCacheKey(&key);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "WriteFileInApp-GetDeviceSerialNumberAndLength failed. rv = 0x%08x", usrv);
        return usrv;
    }
    usrv = ReadContainerRecords(_AppFilesOf(key), records, firstIndex, count);
    if (usrv != QXR_OK)
        SKF_LOG(ReadFailureLogLevel(usrv), "ReadContainerInfoFile failed. rv = 0x%08x", usrv);
    return usrv;
}

QXR CSKeyApplication::WriteContainerInfoFile(const ContainerInfoRecord& record,
                                             std::uint32_t index) {
    // Rewrites a single record at its index and leaves the others as they are.
    if (index >= kContainerCount) return QXR_INVALID_PARAM;
    AppFileCacheKey key;
    QXR usrv = GetFileCacheKey(&key);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "WriteFileInApp-GetDeviceSerialNumberAndLength failed. rv = 0x%08x", usrv);
        return usrv;
    }
    usrv = WriteContainerRecord(_AppFilesOf(key), record, index);
    if (usrv != QXR_OK) SKF_LOG(LOG_ERR, "WriteContainerInfoFile failed. rv = 0x%08x", usrv);
    return usrv;
}

// Returns the first record in use whose name matches, scanning from index 0. *index is set to
// kNoContainerIndex before anything can fail, so every error path leaves that value. Each return
// goes through usrv, whose address CSKFMethodLines holds.
QXR CSKeyApplication::FindContainer(const char* name, std::uint8_t* index) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyApplication::FindContainer", &usrv);
    *index = kNoContainerIndex;
    if (!GetSKDevice()) {
        SKF_LOG(LOG_ERR, "Handle invalid!");
        return usrv = QXR_INVALID_HANDLE;
    }
    ContainerInfoRecord records[kContainerCount] = {};
    usrv = ReadContainerInfoFile(records, 0, kContainerCount);
    if (usrv != QXR_OK) {
        SKF_LOG(ReadFailureLogLevel(usrv),
                "ReadContainerInfoFile failed! usrv = 0x%08x, Container : %s", usrv, name);
        return usrv;
    }
    for (std::uint32_t i = 0; i < kContainerCount; ++i) {
        if (!IsNamedContainer(records[i], name)) continue;
        *index = static_cast<std::uint8_t>(i);
        return usrv;
    }
    SKF_LOG(LOG_DBG, "The container %s is not exist!", name);
    return usrv = QXR_CONTAINER_NOT_EXISTS;
}

// Returns the lowest free slot, so a freed low index is reused before any higher one. Returns
// QXR_CONTAINER_FULL when no record is free.
QXR CSKeyApplication::GetUnusedContainer(std::uint8_t* index) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyApplication::GetUnusedContainer", &usrv);
    *index = kNoContainerIndex;
    if (!GetSKDevice()) {
        SKF_LOG(LOG_ERR, "Handle invalid!");
        return usrv = QXR_INVALID_HANDLE;
    }
    ContainerInfoRecord records[kContainerCount] = {};
    usrv = ReadContainerInfoFile(records, 0, kContainerCount);
    if (usrv != QXR_OK) {
        SKF_LOG(ReadFailureLogLevel(usrv), "ReadContainerInfoFile failed! usrv = 0x%08x", usrv);
        return usrv;
    }
    for (std::uint32_t i = 0; i < kContainerCount; ++i) {
        if (!IsFreeRecord(records[i])) continue;
        *index = static_cast<std::uint8_t>(i);
        return usrv;
    }
    SKF_LOG(LOG_ERR, "The container number is full!");
    return usrv = QXR_CONTAINER_FULL;
}

// The checks run in order: device, user login, name not already present, then a free slot. Only
// then does container->Create receive the name and the chosen index. The object-change event is
// set only when Create succeeds.
QXR CSKeyApplication::CreateContainer(const char* name, CSKeyContainer* container) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyApplication::CreateContainer", &usrv);
    if (!GetSKDevice()) {
        SKF_LOG(LOG_ERR, "Handle invalid!");
        return usrv = QXR_INVALID_HANDLE;
    }
    if (GetLoginType() != SKF_LOGIN_USER) {
        SKF_LOG(LOG_ERR, "The user is not login!");
        return usrv = SAR_USER_NOT_LOGGED_IN;
    }
    std::uint8_t index = kNoContainerIndex;
    // Any failure of the lookup, a failed read among them, counts as "not found".
    if (FindContainer(name, &index) == QXR_OK) {
        SKF_LOG(LOG_ERR, "Container %s is already exist!", name);
        return usrv = QXR_CONTAINER_EXISTS;
    }
    usrv = GetUnusedContainer(&index);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "GetUnusedContainer Failed! usrv = 0x%08x", usrv);
        return usrv;
    }
    usrv = container->Create(name, index);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "Create Container Failed! usrv = 0x%08x, Container : %s", usrv, name);
        return usrv;
    }
    SetObjectChangeEvent();
    return usrv;
}

// Needs no login: the method only resolves the name to its index and hands both to
// container->Open.
QXR CSKeyApplication::OpenContainer(const char* name, CSKeyContainer* container) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyApplication::OpenContainer", &usrv);
    std::uint8_t index = kNoContainerIndex;
    usrv = FindContainer(name, &index);
    if (usrv != QXR_OK) {
        SKF_LOG(SKFFailureLogLevel(usrv), "FindContainer %s failed! usrv = 0x%08x", name, usrv);
        return usrv;
    }
    usrv = container->Open(name, index);
    if (usrv != QXR_OK)
        SKF_LOG(LOG_ERR, "Open Container Failed! usrv = 0x%08x, Container : %s", usrv, name);
    return usrv;
}

// Uses a two-call size protocol. With list null, only *size is set to the needed length. With a
// buffer, *size must be at least that length. For example, containers "A" and "BC" give
// "A\0BC\0\0", which is 6 bytes, and no containers give a lone "\0", which is 1 byte.
QXR CSKeyApplication::EnumContainer(char* list, std::uint32_t* size) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyApplication::EnumContainer", &usrv);
    if (!GetSKDevice()) {
        SKF_LOG(LOG_ERR, "Handle invalid!");
        return usrv = QXR_INVALID_HANDLE;
    }
    ContainerInfoRecord records[kContainerCount] = {};
    usrv = ReadContainerInfoFile(records, 0, kContainerCount);
    if (usrv != QXR_OK) {
        *size = 0;
        return usrv;
    }
    std::string names;
    for (const ContainerInfoRecord& record : records) {
        if (!IsListedContainer(record)) continue;
        names.append(BoundedText(record.name));
        names.push_back('\0');
    }
    names.push_back('\0');
    const auto needed = static_cast<std::uint32_t>(names.size());
    if (list) {
        // When the buffer is too small, nothing is copied and *size keeps the caller's value.
        if (*size < needed) {
            SKF_LOG(LOG_ERR, "EnumContainer failed. Buffer is too small. actual:%d. expected:%d",
                    *size, needed);
            return usrv = QXR_BUFFER_TOO_SMALL;
        }
        std::memcpy(list, names.data(), needed);
    }
    *size = needed;
    return usrv;
}

// The root-certificate file goes first, so if removing it fails, the container and its record are
// left as they were. Only after that are the container's files and record removed through
// DeleteContainerFiles.
QXR CSKeyApplication::DeleteContainer(const char* name, bool bBroadcast) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyApplication::DeleteContainer", &usrv);
    CSKeyDevice* device = GetSKDevice();
    if (!device) {
        SKF_LOG(LOG_ERR, "Handle invalid!");
        return usrv = QXR_INVALID_HANDLE;
    }
    if (GetLoginType() != SKF_LOGIN_USER) {
        SKF_LOG(LOG_ERR, "The user is not login!");
        return usrv = SAR_USER_NOT_LOGGED_IN;
    }
    ContainerInfoRecord records[kContainerCount] = {};
    usrv = ReadContainerInfoFile(records, 0, kContainerCount);
    if (usrv != QXR_OK) {
        SKF_LOG(ReadFailureLogLevel(usrv),
                "ReadContainerInfoFile failed! usrv = 0x%08x, Container : %s", usrv, name);
        return usrv;
    }
    std::uint32_t index = 0;
    while (index < kContainerCount && !IsNamedContainer(records[index], name)) ++index;
    if (index == kContainerCount) {
        SKF_LOG(LOG_ERR, "The Container %s is not exist!", name);
        return usrv = QXR_CONTAINER_NOT_EXISTS;
    }
    // This refers to the local copy read above, so HoldsCertificate still sees the record as it
    // was before the deletion.
    const ContainerInfoRecord& deleted = records[index];

    // Only a name that stands for the root-certificate file: a shorter one is a file of the
    // user's own that merely shares the container's name.
    const std::string rootCertName = std::string(name) + kRootCertSuffix;
    if (IsRootCertFileName(rootCertName) && rootCertName.size() <= kConfigFileNameSize) {
        usrv = DeleteFile(rootCertName.c_str());
        // A root-certificate file that is already gone does not stop the deletion.
        if (usrv != QXR_OK && usrv != QXR_FILE_NOT_EXIST) {
            SKF_LOG(LOG_ERR,
                    "Delete RootCert failed! usrv = 0x%08x, Container : %s, RootCertName : %s",
                    usrv, name, rootCertName.c_str());
            return usrv;
        }
    }

    AppFileCacheKey key;
    usrv = GetFileCacheKey(&key);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "WriteFileInApp-GetDeviceSerialNumberAndLength failed. usrv = 0x%08x",
                usrv);
        return usrv;
    }
    const bool bHeldCertificate = HoldsCertificate(deleted);
    usrv = DeleteContainerFiles(_AppFilesOf(key), index, deleted);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "DeleteContainer bContainerIndex:%d failed! usrv = 0x%08x, Container : %s",
                index, usrv, name);
        return usrv;
    }
    SetObjectChangeEvent();
    // Other processes hear of the change only when the caller asks for it and the deleted
    // container had a certificate flag set to 1.
    if (bBroadcast && bHeldCertificate) {
        CBroadcastChannel::Post(QXMSGTOOL_NOTIFY_MESSAGE, MSGTOOL_CONTAINERS_CHANGED, 0);
        CBroadcastChannel::Post(QXMSGTOOL_NOTIFY_MESSAGE, MSGTOOL_OBJECTS_CHANGED, 0);
    }
    return usrv;
}
