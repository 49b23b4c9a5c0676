// The static container operations: listing, finding, reserving, creating, opening and
// deleting the containers of a token's application through its record file.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "device/DeviceInterface.h"
#include "platform/Broadcast.h"
#include "platform/Log.h"
#include "platform/ReadFailureLogLevel.h"
#include "platform/ScopedLock.h"
#include "token/container/Container.h"
#include "token/container/ContainerAppFiles.h"
#include "token/container/ContainerNoDevice.h"
#include "token/token/CardToken.h"

namespace {

// The index that outputs hold when no record matched or a call failed.
inline constexpr std::uint32_t kNotFound = 0xFFFFFFFF;
// The wait for the device lock in GiveBackUnfinishedIContainers, in milliseconds.
inline constexpr std::uint32_t kKeyHoldWaitMs = 10000;

struct ContainerRecords {
    ContainerInfoRecord records[kContainerCount];
};

QXR ReadAllRecords(IToken* token, ContainerRecords* all) {
    return token->ReadContainerInfoFile(all->records, 0, kContainerCount);
}

// Free records are never listed. A typeMask of 0 lists every used record, and a
// CONTAINER_TYPE_NONE record matches any mask. A used record whose type shares no bit with a
// nonzero mask is skipped.
bool IsListed(const ContainerInfoRecord& record, std::uint32_t typeMask) {
    if (record.status == CONTAINER_FREE) return false;
    return typeMask == 0 || record.type == CONTAINER_TYPE_NONE || (record.type & typeMask) != 0;
}

// A linear scan where the first used record with the name wins. Free records are skipped even when
// they carry the name.
std::uint32_t FindInUse(const ContainerRecords& all, const char* name) {
    for (std::uint32_t i = 0; i < kContainerCount; ++i) {
        const ContainerInfoRecord& record = all.records[i];
        if (record.status != CONTAINER_FREE && RecordHasName(record, name)) return i;
    }
    return kNotFound;
}

// True when the root certificate or either pair's certificate flag is 1. DeleteIContainer uses
// this to decide whether to broadcast.
bool HeldCertificate(const ContainerInfoRecord& record) {
    return record.rootCertificate == 1 || record.certificate[KEY_PAIR_EXCHANGE] == 1 ||
           record.certificate[KEY_PAIR_SIGNATURE] == 1;
}

// The token's application files, keyed by the serial number it keeps.
class CTokenAppFiles {
public:
    // On entry length is the size of the serial buffer, and on return it is the length of the
    // serial. The fields are filled even when GetSN or GetAppID fails, so the returned status must
    // be checked before Files() is used.
    QXR Of(IToken* token) {
        std::uint32_t length = sizeof m_szSerial;
        QXR status = token->GetSN(m_szSerial, &length);
        if (status == QXR_OK) status = token->GetAppID(&m_files.appId);
        m_files.device = token->GetIDevice();
        m_files.serial = m_szSerial;
        m_files.serialLength = length;
        return status;
    }
    const ContainerAppFiles& Files() const { return m_files; }

private:
    char m_szSerial[kMaxTokenSerialLength + 1] = {};
    // m_files.serial points into m_szSerial, so Files() stays valid only while this object lives.
    ContainerAppFiles m_files;
};

// Hands container out once SetParam bound it, else ends it.
QXR BindContainer(CContainerBase* container, std::uint32_t providerFlags, const char* name,
                  std::uint8_t index, IContainer** out) {
    // On refusal the container is released and *out is left untouched, so the caller must not use
    // the pointer it passed in.
    const QXR status = container->SetParam(providerFlags, name, index);
    if (status != QXR_OK) {
        container->Release();
        return status;
    }
    *out = container;
    return QXR_OK;
}

}  // namespace

// With names null only the count is produced. Otherwise *count is the capacity on entry and the
// number listed on return. The names are copied as raw kContainerNameSize-byte fields with no
// terminator added.
QXR IContainer::EnumIContainer(IToken* token, char (*names)[kContainerNameSize],
                               std::uint32_t* count, std::uint32_t typeMask) {
    if (!count) return QXR_INVALID_PARAM;
    if (!token) {
        *count = 0;
        return QXR_INVALID_PARAM;
    }
    ContainerRecords all;
    const QXR status = ReadAllRecords(token, &all);
    if (status != QXR_OK) {
        *count = 0;
        return status;
    }
    std::uint32_t listed = 0;
    for (const ContainerInfoRecord& record : all.records) {
        if (!IsListed(record, typeMask)) continue;
        if (names) {
            // Returns with *count unchanged and the earlier names already written.
            if (listed >= *count) return QXR_BUFFER_TOO_SMALL;
            std::memcpy(names[listed], record.name, kContainerNameSize);
        }
        ++listed;
    }
    *count = listed;
    return QXR_OK;
}

// Any failure to read the records is reported as QXR_CONTAINER_NOT_EXISTS, so callers cannot tell
// an unreadable file from a missing name.
QXR IContainer::FindIContainer(IToken* token, const char* name, std::uint32_t* index) {
    if (index) *index = kNotFound;
    if (!token || !name || !name[0]) return QXR_INVALID_PARAM;
    ContainerRecords all;
    const QXR status = ReadAllRecords(token, &all);
    if (status != QXR_OK) {
        QXLOG(ReadFailureLogLevel(status),
              "  ReadContainerInfoFile failed! rv = 0x%08x. return QXR_CONTAINER_NOT_EXISTS!",
              status);
        return QXR_CONTAINER_NOT_EXISTS;
    }
    const std::uint32_t found = FindInUse(all, name);
    if (found == kNotFound) return QXR_CONTAINER_NOT_EXISTS;
    if (index) *index = found;
    return QXR_OK;
}

// Yields the lowest free index, or QXR_CONTAINER_FULL when all kContainerCount records are in use.
QXR IContainer::GetUnusedIContainer(IToken* token, std::uint32_t* index) {
    if (index) *index = kNotFound;
    if (!token) return QXR_INVALID_PARAM;
    ContainerRecords all;
    const QXR status = ReadAllRecords(token, &all);
    if (status != QXR_OK) return status;
    for (std::uint32_t i = 0; i < kContainerCount; ++i) {
        if (all.records[i].status != CONTAINER_FREE) continue;
        if (index) *index = i;
        return QXR_OK;
    }
    return QXR_CONTAINER_FULL;
}

// Among the examined flags this overload requires exactly CRYPT_NEWKEYSET. It writes no record
// itself: it hands the free index and the name to a new CContainer through SetParam.
QXR IContainer::CreateIContainer(IToken* token, const char* name, std::uint32_t providerFlags,
                                 IContainer** container) {
    QXLOG_DBG("    Enter IContainer::CreateIContainer:%s", name ? name : "");
    if (container) *container = nullptr;
    if (!token || !name || !name[0] || !container ||
        (providerFlags & kContainerFlagsExamined) != CRYPT_NEWKEYSET)
        return QXR_INVALID_PARAM;
    // The name is checked before the free slot is sought, so a duplicate reports
    // QXR_CONTAINER_EXISTS even when every slot is in use.
    if (FindIContainer(token, name, nullptr) == QXR_OK) {
        QXLOG_ERR("  CreateIContainer#FindIContainer Container is exist.");
        return QXR_CONTAINER_EXISTS;
    }
    std::uint32_t index = kNotFound;
    QXR status = GetUnusedIContainer(token, &index);
    if (status != QXR_OK) {
        QXLOG_ERR("  CreateIContainer#GetUnusedIContainer failed. rv=%08x", status);
        return status;
    }
    auto* created = new (std::nothrow) CContainer(token);
    if (!created) return QXR_NO_MEMORY;
    status =
        BindContainer(created, providerFlags, name, static_cast<std::uint8_t>(index), container);
    if (status != QXR_OK)
        QXLOG_ERR("  CreateIContainer#pContainer->SetParam failed. rv=%08x", status);
    return status;
}

// This overload writes the record and creates the key files. On success *index is the slot that
// was used.
QXR IContainer::CreateIContainer(IToken* token, const char* name, std::uint32_t* index) {
    if (index) *index = kNotFound;
    if (!token) {
        QXLOG_ERR("Handle invalid!");
        return QXR_INVALID_HANDLE;
    }
    if (!name || !name[0] || !index) {
        QXLOG_ERR("Param invalid! Container : %s, container name length : %d", name ? name : "",
                  name ? static_cast<int>(std::strlen(name)) : 0);
        return QXR_INVALID_PARAM;
    }
    if (FindIContainer(token, name, nullptr) == QXR_OK) {
        QXLOG_ERR("Container %s is already exist!", name);
        return QXR_CONTAINER_EXISTS;
    }
    std::uint32_t free = kNotFound;
    QXR status = GetUnusedIContainer(token, &free);
    if (status != QXR_OK) return status;

    // The named record, still free, comes before the key files: whatever a stop leaves,
    // the next login finds by the record and deletes.
    ContainerInfoRecord record{};
    // The single record is read again so that it is still free just before it is overwritten.
    status = token->ReadContainerInfoFile(&record, free, 1);
    if (status != QXR_OK) {
        QXLOG(ReadFailureLogLevel(status),
              "ReadContainerInfoFile failed! rv = 0x%08x, Container : %s", status, name);
        return status;
    }
    if (record.status != CONTAINER_FREE) {
        QXLOG_ERR("Container status is wrong! Container %s", name);
        return QXR_INVALID_PARAM;
    }
    ResetRecord(&record, name);
    status = token->WriteContainerInfoFile(&record, free, 1);
    if (status != QXR_OK) {
        QXLOG_ERR("UpdateContainerInfo failed! usrv = 0x%08x, Container : %s", status, name);
        return status;
    }
    // QXR_SW_FILE_EXISTS counts as success, so key files already present for this slot are kept.
    status = token->GetIDevice()->CreateContainerKeyFiles(free, true, true, true);
    if (status != QXR_OK && status != QXR_SW_FILE_EXISTS) {
        QXLOG_ERR("CreateContainerKeyFiles failed! rv = 0x%08x, Container : %s ", status, name);
        // On failure the slot's record is overwritten with a value-initialised record. The result
        // of that write is ignored, and the creation error is returned.
        const ContainerInfoRecord empty{};
        token->WriteContainerInfoFile(&empty, free, 1);
        return status;
    }
    *index = free;
    return QXR_OK;
}

QXR IContainer::OpenIContainer(IToken* token, const char* name, std::uint32_t providerFlags,
                               IContainer** container) {
    if (!container) return QXR_INVALID_PARAM;
    *container = nullptr;
    // With no token, the CContainerNoDevice's own SetParam decides whether the flags and name are
    // acceptable.
    if (!token) {
        auto* orphan = new (std::nothrow) CContainerNoDevice(nullptr);
        if (!orphan) return QXR_NO_MEMORY;
        return BindContainer(orphan, providerFlags, name, kNoContainerIndex, container);
    }
    const std::uint32_t examined = providerFlags & kContainerFlagsExamined;
    const bool hasName = name && name[0];
    std::uint32_t index = kNoContainerIndex;
    // With a token, the examined flags must be 0, which needs a name, or CRYPT_VERIFYCONTEXT,
    // where a name is optional but must exist if given.
    if (examined != 0 && examined != CRYPT_VERIFYCONTEXT) return QXR_INVALID_PARAM;
    if (examined == 0 && !hasName) return QXR_INVALID_PARAM;
    if (hasName) {
        const QXR status = FindIContainer(token, name, &index);
        if (status != QXR_OK) return status;
    }
    auto* opened = new (std::nothrow) CContainer(token);
    if (!opened) return QXR_NO_MEMORY;
    // The index stays kNoContainerIndex when no name was given.
    return BindContainer(opened, providerFlags, name, static_cast<std::uint8_t>(index), container);
}

QXR IContainer::DeleteIContainer(IToken* token, const char* name, std::uint32_t broadcast) {
    if (!token || !name || !name[0]) return QXR_INVALID_PARAM;
    ContainerRecords all;
    QXR status = ReadAllRecords(token, &all);
    if (status != QXR_OK) return status;
    const std::uint32_t index = FindInUse(all, name);
    if (index == kNotFound) return QXR_CONTAINER_NOT_EXISTS;

    CTokenAppFiles app;
    status = app.Of(token);
    // The files are deleted only once the serial and application ID are known. Otherwise their
    // error is returned.
    if (status == QXR_OK) status = DeleteContainerFiles(app.Files(), index, all.records[index]);
    // The broadcast uses the record as it was read before deletion, and it is sent even when
    // deleting the files failed.
    if (broadcast && HeldCertificate(all.records[index])) {
        CBroadcastChannel::Post(QXMSGTOOL_NOTIFY_MESSAGE, MSGTOOL_CONTAINERS_CHANGED, 0);
        CBroadcastChannel::Post(QXMSGTOOL_NOTIFY_MESSAGE, MSGTOOL_OBJECTS_CHANGED, 0);
    }
    return status;
}

// Only CONTAINER_IN_USE records are deleted. Each deletion reads all records again, and the first
// failure stops the loop, leaving later containers in place.
QXR IContainer::DeleteUncertifiedIContainers(IToken* token) {
    if (!token) return QXR_INVALID_PARAM;
    ContainerRecords all;
    const QXR status = ReadAllRecords(token, &all);
    if (status != QXR_OK) return status;
    for (const ContainerInfoRecord& record : all.records) {
        if (record.status != CONTAINER_IN_USE) continue;
        char name[kContainerNameSize + 1];
        ContainerNameToText(record.name, name);
        const QXR deleted = DeleteIContainer(token, name, 0);
        if (deleted != QXR_OK) return deleted;
    }
    return QXR_OK;
}

QXR IContainer::GiveBackUnfinishedIContainers(IToken* token) {
    if (!token) return QXR_INVALID_PARAM;
    CTokenAppFiles app;
    const QXR status = app.Of(token);
    if (status != QXR_OK) return status;
    return GiveBackUnfinishedIContainers(app.Files(),
                                         [token] { return token->SwitchToCurrentApp(0, 0, 0); });
}

QXR IContainer::GiveBackUnfinishedIContainers(const ContainerAppFiles& app,
                                              const std::function<QXR()>& selectApp) {
    ContainerRecords all;
    QXR status = ReadContainerRecords(app, all.records, 0, kContainerCount);
    // A failed read, or a copy that shows nothing unfinished, returns at once without taking the
    // lock.
    if (status != QXR_OK ||
        std::none_of(std::begin(all.records), std::end(all.records), IsUnfinishedRecord))
        return status;

    // A creation or deletion in progress holds the key: what is unfinished under the hold is
    // left. Only the card tells: a container another user made since this user's copy was
    // read may stand where the copy shows an unfinished one.
    const CScopedLock<IDevice> held(app.device, kKeyHoldWaitMs);
    // Returns QXR_FAILED when the lock is not held within kKeyHoldWaitMs.
    if (!held.Held()) return QXR_FAILED;
    status = selectApp();
    // The copy is replaced by the card's records, and only those decide what gets deleted.
    if (status == QXR_OK) status = ReadContainerRecordsFromCard(app, all.records);
    // The loop stops at the first failed deletion and returns that status.
    for (std::uint32_t index = 0; status == QXR_OK && index < kContainerCount; ++index) {
        if (!IsUnfinishedRecord(all.records[index])) continue;
        status = DeleteContainerFiles(app, index, all.records[index]);
        if (status == QXR_OK)
            QXLOG_INF("The files of unfinished container %u are deleted.", index);
        else
            QXLOG_ERR("Deleting unfinished container %u failed. rv=0x%08x", index, status);
    }
    return status;
}
