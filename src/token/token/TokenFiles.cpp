// The files of the token's application that the token reads and writes for its callers:
// the container records, through the small-file cache every process shares, and the files
// of the configuration directory.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "device/Device.h"
#include "platform/Log.h"
#include "token/container/ContainerAppFiles.h"
#include "token/container/ContainerLayout.h"
#include "token/manager/SharedText.h"
#include "token/token/CardToken.h"

namespace {

// Record offsets and lengths in the file are counts of records times this size, in bytes.
constexpr std::uint32_t kRecordSize = sizeof(ContainerInfoRecord);

// Records first to first + count - 1 of the record file.
bool IsRecordRange(std::uint32_t first, std::uint32_t count) {
    // Written as a subtraction so first + count cannot overflow; first equal to kContainerCount
    // passes only with count 0, an empty range.
    return first <= kContainerCount && count <= kContainerCount - first;
}

}  // namespace

QXR CToken::ReadContainerInfoFile(ContainerInfoRecord* records, std::uint32_t firstIndex,
                                  std::uint32_t count) {
    // No range check is made here; the token's device, serial, and application id go with the
    // request.
    return ReadContainerRecords({m_pDevice, m_szSerial, m_dwSerialLength, m_wAppID}, records,
                                firstIndex, count);
}

QXR CToken::WriteContainerInfoFile(const ContainerInfoRecord* records, std::uint32_t firstIndex,
                                   std::uint32_t count) {
    // The offset and length passed on are in bytes: records 2 to 4 start at 2 * kRecordSize and
    // span 3 * kRecordSize.
    if (!records || !IsRecordRange(firstIndex, count)) return QXR_INVALID_PARAM;
    return CFileInAppShareMemory::GetInstance()->WriteFileInApp(
        m_pDevice, m_szSerial, m_dwSerialLength, m_wAppID, FID_CONTAINER_INFO,
        reinterpret_cast<const std::uint8_t*>(records), firstIndex * kRecordSize,
        count * kRecordSize);
}

QXR CToken::ReadConfigFile(const char* fileName, std::uint32_t nameLength, std::uint32_t offset,
                           std::uint8_t* out, std::uint32_t* length) {
    // Unlike PutOutput, a null out is refused. *length is the buffer's room on entry and the count
    // of bytes read on return.
    if (!fileName || !out || !length) return QXR_INVALID_PARAM;
    std::uint16_t index = 0;
    ConfigFileEntry entry{};
    QXR status = _FindFile(fileName, nameLength, &index, &entry);
    if (status != QXR_OK) {
        QXLOG_WRN("   _FindFile failed! usrv = 0x%08x", status);
        return status;
    }
    const std::uint32_t size = ConfigFileSize(entry);
    // An offset equal to the size is allowed and reads nothing: wanted becomes 0, no read is sent,
    // and *length is set to 0 with QXR_OK.
    if (offset > size) {
        QXLOG_ERR("ulOffset is bigger than the FileSize.ulOffset = 0x%08x, FileSize = 0x%08x.",
                  offset, size);
        return QXR_INVALID_PARAM;
    }
    // The read is cut to the file's end and to the buffer: a size of 100, an offset of 40 and a
    // *length of 200 give 60.
    std::uint32_t wanted = std::min(size - offset, *length);
    if (wanted > 0) {
        // wanted is passed by address, and what it holds after the read becomes *length.
        status =
            m_pDevice->ReadFile(ConfigFileId(index), offset, out, &wanted, FILE_TRANSFER_PLAIN);
    }
    if (status != QXR_OK) {
        QXLOG_ERR("ReadFile file failed! usrv = 0x%08x, FileName : %.*s", status,
                  static_cast<int>(::strnlen(fileName, nameLength)), fileName);
        return status;
    }
    *length = wanted;
    return QXR_OK;
}

// Names are compared within the entry's field: the card need not terminate them.
QXR CToken::_FindFile(const char* name, std::uint32_t nameLength, std::uint16_t* index,
                      ConfigFileEntry* entry) {
    // nameLength must stay below kConfigFileNameSize; a name ends at its first NUL within
    // nameLength.
    if (!name || !index || nameLength >= kConfigFileNameSize) return QXR_INVALID_PARAM;
    const std::string_view wanted(name, ::strnlen(name, nameLength));
    // An empty name, or one that starts with NUL, is refused instead of being searched for.
    if (wanted.empty()) return QXR_INVALID_PARAM;
    ConfigDirectory directory{};
    std::uint32_t length = sizeof directory;
    // The whole directory is read through the shared large-file cache of the token's application.
    const QXR status = CLargeFileInAppShareMemory::GetInstance()->ReadFile(
        m_pDevice, m_szSerial, m_dwSerialLength, m_wAppID, FID_CONFIG_DIRECTORY,
        reinterpret_cast<std::uint8_t*>(&directory), &length);
    if (status != QXR_OK) {
        QXLOG_ERR("ReadFile CONFIGFILE failed! usrv = 0x%08x", status);
        return status;
    }
    for (std::uint32_t i = 0; i < kConfigEntryCount; ++i) {
        const ConfigFileEntry& candidate = directory.entries[i];
        // Free entries are skipped, and the first in-use entry whose bounded name matches wins, so
        // a later duplicate is never reached.
        if (!IsConfigEntryInUse(candidate) || BoundedText(candidate.name) != wanted) continue;
        *index = static_cast<std::uint16_t>(i);
        // The entry is copied only when the caller asks for it; the index is always set on a
        // match.
        if (entry) *entry = candidate;
        return QXR_OK;
    }
    QXLOG_DBG("The file %.*s is not exist!", static_cast<int>(wanted.size()), wanted.data());
    return QXR_FILE_NOT_EXIST;
}
