// The files of an application. The card knows files by id only: the file table 0x5E00 maps
// each name to a data file 0x5E01 + j and keeps its size and rights, which only this library
// enforces. A root-certificate name (a container name followed by "Cert0") stands for that
// container's root-certificate file instead of a data file.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "device/Device.h"
#include "platform/Certificate.h"
#include "skf/application/RootCertName.h"
#include "skf/application/SKeyApplication.h"
#include "skf/container/SKeyContainer.h"
#include "skf/frame/QXK310GMUtil.h"
#include "skf/frame/SKFLog.h"
#include "skf/frame/SKFMethodLines.h"

namespace {

// Manages an application's named files on top of the file table, which is read and written through
// the shared-memory large-file cache. Every operation resolves the name first through FindFile,
// which reads the whole table. CreateFile writes the entry before making the card file and frees
// it if the card refuses. DeleteFile frees the entry only after the card file is gone. ReadFile
// and WriteFile check the recorded size and rights before touching the card. Root-certificate
// names are sent to their container's certificate file, found through FindContainer. Entries are
// copied byte for byte between FILEATTRIBUTE and ConfigFileEntry, hence the equal-size check.
static_assert(sizeof(FILEATTRIBUTE) == sizeof(ConfigFileEntry));

constexpr std::uint32_t kFileKindEF = 1;
// memcpy copies the bytes without reading a ConfigFileEntry through a FILEATTRIBUTE pointer. The
// static_assert above guarantees that both sizes match.
FILEATTRIBUTE ToFileAttribute(const ConfigFileEntry& entry) {
    FILEATTRIBUTE attribute;
    std::memcpy(&attribute, &entry, sizeof attribute);
    return attribute;
}

}  // namespace

// Reads the table in one piece into the caller's ConfigDirectory, under the same
// serial-and-application key that the container records use.
QXR CSKeyApplication::_ReadFileTable(ConfigDirectory* table) {
    AppFileCacheKey key;
    QXR usrv = GetFileCacheKey(&key);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "WriteFileInApp-GetDeviceSerialNumberAndLength failed. usrv = 0x%08x",
                usrv);
        return usrv;
    }
    std::uint32_t length = sizeof *table;
    usrv = CLargeFileInAppShareMemory::GetInstance()->ReadFile(
        GetSKDevice()->GetIDevice(), key.serial, key.length, key.appId, FID_CONFIG_DIRECTORY,
        reinterpret_cast<std::uint8_t*>(table), &length);
    if (usrv != QXR_OK) SKF_LOG(LOG_ERR, "ReadFile CONFIGFILE failed! usrv = 0x%08x", usrv);
    return usrv;
}

// Rewrites one entry in place, at byte offset index * sizeof(FILEATTRIBUTE). A null entry writes
// all 0xFF bytes, which is how DeleteFile and the failure paths of CreateFile free an entry. The
// result is returned without logging.
QXR CSKeyApplication::_WriteFileTableEntry(std::uint32_t index, const FILEATTRIBUTE* entry) {
    AppFileCacheKey key;
    QXR usrv = GetFileCacheKey(&key);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "WriteFileInApp-GetDeviceSerialNumberAndLength failed. usrv = 0x%08x",
                usrv);
        return usrv;
    }
    std::uint8_t bytes[sizeof(FILEATTRIBUTE)];
    if (entry) {
        std::memcpy(bytes, entry, sizeof bytes);
    } else {
        std::memset(bytes, 0xFF, sizeof bytes);
    }
    return CLargeFileInAppShareMemory::GetInstance()->WriteFileAt(
        GetSKDevice()->GetIDevice(), key.serial, key.length, key.appId, FID_CONFIG_DIRECTORY, bytes,
        index * sizeof bytes, sizeof bytes);
}

// Compares at most kConfigFileNameSize bytes of the name, so two names that differ only beyond
// that length find the same entry. The first entry in use that matches wins. *index and *entry are
// written only on success, and entry may be null.
QXR CSKeyApplication::FindFile(const char* name, std::uint32_t* index, FILEATTRIBUTE* entry) {
    ConfigDirectory table{};
    const QXR usrv = _ReadFileTable(&table);
    if (usrv != QXR_OK) return usrv;
    const std::string_view wanted(name, ::strnlen(name, kConfigFileNameSize));
    for (std::uint32_t j = 0; j < kConfigEntryCount; ++j) {
        const ConfigFileEntry& candidate = table.entries[j];
        if (!IsConfigEntryInUse(candidate) || BoundedText(candidate.name) != wanted) continue;
        *index = j;
        if (entry) *entry = ToFileAttribute(candidate);
        return QXR_OK;
    }
    SKF_LOG(LOG_DBG, "The file %s is not exist!", name);
    return QXR_FILE_NOT_EXIST;
}

// Returns the lowest entry not in use, or QXR_NO_FREE_ENTRY when all kConfigEntryCount entries are
// taken. It reads the table again instead of reusing an earlier read.
QXR CSKeyApplication::FindEmptyFileFromConfigFile(std::uint32_t* index) {
    ConfigDirectory table{};
    const QXR usrv = _ReadFileTable(&table);
    if (usrv != QXR_OK) return usrv;
    for (std::uint32_t j = 0; j < kConfigEntryCount; ++j) {
        if (IsConfigEntryInUse(table.entries[j])) continue;
        *index = j;
        return QXR_OK;
    }
    return QXR_NO_FREE_ENTRY;
}

// Any failure to find the container, including a failed read, comes back as
// QXR_FILE_ACCESS_DENIED. This makes a root-certificate name without its container unusable.
QXR CSKeyApplication::_FindRootCertContainer(const char* fileName, std::uint8_t* index) {
    const std::string container = RootCertContainerName(fileName);
    const QXR usrv = FindContainer(container.c_str(), index);
    if (usrv == QXR_OK) return QXR_OK;
    SKF_LOG(LOG_ERR, "The RootCertContainer is not exist! usrv = 0x%08x", usrv);
    return QXR_FILE_ACCESS_DENIED;
}

// Both rights words are converted to card access bytes before the application's create-file rights
// are checked. For a root-certificate name, an existing entry is reused: the old certificate is
// deleted and the entry rewritten, so creating it again replaces it. Any other existing name fails
// with QXR_FILE_EXISTS.
QXR CSKeyApplication::CreateFile(const char* name, std::uint32_t size, std::uint32_t readRights,
                                 std::uint32_t writeRights) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyApplication::CreateFileA", &usrv);
    CSKeyDevice* device = GetSKDevice();
    if (!device) {
        SKF_LOG(LOG_ERR, "Handle invalid!");
        return usrv = QXR_INVALID_HANDLE;
    }
    std::uint8_t readAccess = 0;
    std::uint8_t writeAccess = 0;
    if (ConvertOperationRights(readRights, &readAccess) != QXR_OK) {
        SKF_LOG(LOG_ERR, "Get ReadRights error! Application : %s", GetAppName());
        return usrv = QXR_INVALID_PARAM;
    }
    if (ConvertOperationRights(writeRights, &writeAccess) != QXR_OK) {
        SKF_LOG(LOG_ERR, "Get WriteRights error! Application : %s", GetAppName());
        return usrv = QXR_INVALID_PARAM;
    }
    usrv = CheckOperationRights(GetCreateFileRights());
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "CheckOperationRights failed. ulResult = 0x%08x.", usrv);
        return usrv;
    }
    FILEATTRIBUTE entry{};
    // A name that fills FileName is copied without a terminator. Shorter names are padded with
    // NULs by the zero-initialised entry.
    std::memcpy(entry.FileName, name, ::strnlen(name, sizeof entry.FileName));
    entry.FileSize = size;
    entry.ReadRights = readRights;
    entry.WriteRights = writeRights;

    std::uint32_t j = 0;
    // Only a failed table read stops here, because not found is the usual case.
    const QXR found = FindFile(name, &j, nullptr);
    if (found != QXR_OK && found != QXR_FILE_NOT_EXIST) {
        SKF_LOG(LOG_ERR, "FindFile Error! usrv = 0x%08x", found);
        return usrv = found;
    }
    IDevice* card = device->GetIDevice();
    if (IsRootCertFileName(name)) {
        std::uint8_t container = kNoContainerIndex;
        usrv = _FindRootCertContainer(name, &container);
        if (usrv != QXR_OK) return usrv;
        // The card file id follows the container's index, not the table entry j.
        const std::uint16_t rootCertId = RootCertificateFileId(container);
        if (found == QXR_OK) {
            AppFileCacheKey key;
            usrv = GetFileCacheKey(&key);
            if (usrv == QXR_OK) {
                usrv = DeleteCertificateFile(card, key.serial, key.length, key.appId, rootCertId,
                                             CERT_CLASS_AUTHORITY);
            }
            // A file already gone is what the deletion wants.
            if (usrv == QXR_SW_FILE_NOT_FOUND) usrv = QXR_OK;
            if (usrv != QXR_OK) {
                SKF_LOG(LOG_ERR, "DelteCert failed! usrv = 0x%08x", usrv);
                return usrv;
            }
        } else if ((usrv = FindEmptyFileFromConfigFile(&j)) != QXR_OK) {
            SKF_LOG(LOG_ERR, "FindEmptyFileFromConfigFile failed! usrv = 0x%08x", usrv);
            return usrv;
        }
        // The entry is written before the card object exists and freed again if the card refuses.
        // The result of that freeing is ignored, and the card's error is what is returned.
        usrv = _WriteFileTableEntry(j, &entry);
        if (usrv != QXR_OK) {
            SKF_LOG(LOG_ERR, "WriteFile failed! usrv = 0x%08x", usrv);
            return usrv;
        }
        usrv = card->CreateCert(rootCertId, size);
        if (usrv != QXR_OK) {
            SKF_LOG(LOG_ERR, "Create Root Cert failed! usrv = 0x%08x", usrv);
            _WriteFileTableEntry(j, nullptr);
        }
        return usrv;
    }

    if (found == QXR_OK) {
        SKF_LOG(LOG_ERR, "File exists already!");
        return usrv = QXR_FILE_EXISTS;
    }
    usrv = FindEmptyFileFromConfigFile(&j);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "FindEmptyFileFromConfigFile failed! usrv = 0x%08x", usrv);
        return usrv;
    }
    usrv = _WriteFileTableEntry(j, &entry);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "WriteFile failed! usrv = 0x%08x", usrv);
        return usrv;
    }
    const std::uint16_t fileId = ConfigFileId(j);
    // The card enforces the converted access bytes, while the entry keeps the caller's original
    // rights words, which ReadFile and WriteFile check.
    usrv = card->CreateFile(kFileKindEF, fileId, size, readAccess, writeAccess, false);
    if (usrv == QXR_SW_FILE_EXISTS) {
        // A data file left behind by an entry that was freed without it.
        const QXR deleted = card->DeleteFile(fileId);
        if (deleted != QXR_OK) SKF_LOG(LOG_ERR, "DeleteFile(Exist) failed! usrv = 0x%08x", deleted);
        usrv = card->CreateFile(kFileKindEF, fileId, size, readAccess, writeAccess, false);
    }
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "CreateFile failed! usrv = 0x%08x", usrv);
        _WriteFileTableEntry(j, nullptr);
    }
    return usrv;
}

// The name must be in the table before any rights are checked, so an unknown name returns
// FindFile's code. The entry is freed last, only once the card file is gone or was already
// missing. Any other card error keeps the entry.
QXR CSKeyApplication::DeleteFile(const char* name) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyApplication::DeleteFileA", &usrv);
    CSKeyDevice* device = GetSKDevice();
    if (!device) {
        SKF_LOG(LOG_ERR, "Handle invalid!");
        return usrv = QXR_INVALID_HANDLE;
    }
    std::uint32_t j = 0;
    usrv = FindFile(name, &j, nullptr);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_WRN, "FindFile %s failed! Application : %s", name, GetAppName());
        return usrv;
    }
    usrv = CheckOperationRights(GetCreateFileRights());
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "CheckOperationRights failed. ulResult = 0x%08x.", usrv);
        return usrv;
    }
    IDevice* card = device->GetIDevice();
    if (IsRootCertFileName(name)) {
        std::uint8_t container = kNoContainerIndex;
        // Without its container there is no card file to delete.
        if (FindContainer(RootCertContainerName(name).c_str(), &container) == QXR_OK) {
            AppFileCacheKey key;
            usrv = GetFileCacheKey(&key);
            if (usrv == QXR_OK) {
                usrv = DeleteCertificateFile(card, key.serial, key.length, key.appId,
                                             RootCertificateFileId(container),
                                             CERT_CLASS_AUTHORITY);
            }
            if (usrv == QXR_SW_FILE_NOT_FOUND) usrv = QXR_OK;
            if (usrv != QXR_OK) {
                SKF_LOG(LOG_WRN, "DelteRootCert failed! usrv = 0x%08x", usrv);
                return usrv;
            }
        }
    } else {
        usrv = card->DeleteFile(ConfigFileId(j));
        if (usrv == QXR_SW_FILE_NOT_FOUND) {
            SKF_LOG(LOG_WRN,
                    "Delete File failed-QXR_FILE_NOT_FOUND! Application : %s. Try to remove file "
                    "in config file.",
                    GetAppName());
            usrv = QXR_OK;
        } else if (usrv != QXR_OK) {
            SKF_LOG(LOG_ERR, "Delete File failed! Application : %s", GetAppName());
            return usrv;
        }
    }
    // This is also reached for a root-certificate name whose container is gone, in which case only
    // the entry is freed.
    usrv = _WriteFileTableEntry(j, nullptr);
    if (usrv != QXR_OK) SKF_LOG(LOG_ERR, "WriteFile failed! usrv = 0x%08x", usrv);
    return usrv;
}

// Uses the same layout and size protocol as EnumContainer. Each in-use name is followed by a NUL,
// with one final NUL, in table order. With list null, only *size is set.
QXR CSKeyApplication::EnumFiles(char* list, std::uint32_t* size) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyApplication::EnumFiles", &usrv);
    if (!GetSKDevice()) {
        SKF_LOG(LOG_ERR, "Handle invalid!");
        return usrv = QXR_INVALID_HANDLE;
    }
    ConfigDirectory table{};
    usrv = _ReadFileTable(&table);
    if (usrv != QXR_OK) return usrv;
    std::string names;
    for (const ConfigFileEntry& entry : table.entries) {
        if (!IsConfigEntryInUse(entry)) continue;
        names.append(BoundedText(entry.name));
        names.push_back('\0');
    }
    names.push_back('\0');
    const auto needed = static_cast<std::uint32_t>(names.size());
    if (list) {
        if (*size < needed) {
            SKF_LOG(LOG_ERR, "pulSize is too small.pulSize = 0x%08x.", *size);
            return usrv = QXR_BUFFER_TOO_SMALL;
        }
        std::memcpy(list, names.data(), needed);
    }
    *size = needed;
    SKF_LOG(LOG_INF, "EnumFiles-ulFileNameLen:%d", needed);
    return usrv;
}

// info receives the entry exactly as stored, rights words included, or is left untouched when the
// name is missing.
QXR CSKeyApplication::GetFileInfo(const char* name, FILEATTRIBUTE* info) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyApplication::GetFileInfo", &usrv);
    if (!GetSKDevice()) {
        SKF_LOG(LOG_ERR, "Handle invalid!");
        return usrv = QXR_INVALID_HANDLE;
    }
    std::uint32_t j = 0;
    usrv = FindFile(name, &j, info);
    if (usrv != QXR_OK) SKF_LOG(LOG_ERR, "FindFile failed! Application : %s", GetAppName());
    return usrv;
}

// entry must not be null, because its rights are read to choose WriteRights or ReadRights.
QXR CSKeyApplication::_FindFileWithRights(const char* name, bool bWrite, std::uint32_t* index,
                                          FILEATTRIBUTE* entry) {
    QXR usrv = FindFile(name, index, entry);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "FindFile failed! Application : %s", GetAppName());
        return usrv;
    }
    usrv = CheckOperationRights(bWrite ? entry->WriteRights : entry->ReadRights);
    if (usrv != QXR_OK)
        SKF_LOG(LOG_ERR, "CheckOperationRights failed! usrv = 0x%08x, FileName : %s", usrv, name);
    return usrv;
}

// An ordinary name maps to the data file of its entry index. A root-certificate name maps to its
// container's certificate file, and a missing container returns QXR_FILE_ACCESS_DENIED.
QXR CSKeyApplication::_DataFileId(const char* name, std::uint32_t index, std::uint16_t* fileId) {
    if (!IsRootCertFileName(name)) {
        *fileId = ConfigFileId(index);
        return QXR_OK;
    }
    std::uint8_t container = kNoContainerIndex;
    const QXR usrv = _FindRootCertContainer(name, &container);
    if (usrv == QXR_OK) *fileId = RootCertificateFileId(container);
    return usrv;
}

// Reads at most FileSize - offset bytes. For example, with FileSize 100, offset 90 and length 50
// read 10 bytes. Offset 100 succeeds with *outLength 0 without a card call. Offset 101 returns
// QXR_INVALID_PARAM.
QXR CSKeyApplication::ReadFile(const char* name, std::uint32_t offset, std::uint32_t length,
                               std::uint8_t* out, std::uint32_t* outLength) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyApplication::ReadFile", &usrv);
    if (!GetSKDevice()) {
        SKF_LOG(LOG_ERR, "Handle invalid!");
        return usrv = QXR_INVALID_HANDLE;
    }
    std::uint32_t j = 0;
    FILEATTRIBUTE entry{};
    usrv = _FindFileWithRights(name, false, &j, &entry);
    if (usrv != QXR_OK) return usrv;
    if (offset > entry.FileSize) {
        SKF_LOG(LOG_ERR,
                "ulOffset is bigger than the FileSize.ulOffset = 0x%08x, FileSize = 0x%08x.",
                offset, entry.FileSize);
        return usrv = QXR_INVALID_PARAM;
    }
    std::uint32_t wanted = std::min(entry.FileSize - offset, length);
    std::uint16_t fileId = 0;
    usrv = _DataFileId(name, j, &fileId);
    if (usrv != QXR_OK) return usrv;
    if (wanted > 0) {
        usrv = GetSKDevice()->GetIDevice()->ReadFile(fileId, offset, out, &wanted,
                                                     FILE_TRANSFER_PLAIN);
    }
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "%s failed! usrv = 0x%08x, FileName : %s",
                IsRootCertFileName(name) ? "ReadFile RootCert" : "ReadFile file", usrv, name);
        return usrv;
    }
    *outLength = wanted;
    return usrv;
}

// There are no partial writes: the whole range must fit inside the recorded size. offset <=
// FileSize is checked before FileSize - offset is taken, so the subtraction cannot wrap. For
// example, with FileSize 100, offset 60 with length 50 fails because 40 < 50, while offset 60 with
// length 40 writes bytes 60 to 99.
QXR CSKeyApplication::WriteFile(const char* name, std::uint32_t offset, const std::uint8_t* data,
                                std::uint32_t length) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyApplication::WriteFile", &usrv);
    if (!GetSKDevice()) {
        SKF_LOG(LOG_ERR, "Handle invalid!");
        return usrv = QXR_INVALID_HANDLE;
    }
    std::uint32_t j = 0;
    FILEATTRIBUTE entry{};
    usrv = _FindFileWithRights(name, true, &j, &entry);
    if (usrv != QXR_OK) return usrv;
    if (length > entry.FileSize) {
        SKF_LOG(LOG_ERR, "ulSize is bigger than the FileSize.ulSize = 0x%08x, FileSize = 0x%08x.",
                length, entry.FileSize);
        return usrv = QXR_INVALID_PARAM;
    }
    if (offset > entry.FileSize) {
        SKF_LOG(LOG_ERR,
                "ulOffset is bigger than the FileSize.ulOffset = 0x%08x, FileSize = 0x%08x.",
                offset, entry.FileSize);
        return usrv = QXR_INVALID_PARAM;
    }
    if (entry.FileSize - offset < length) {
        SKF_LOG(LOG_ERR, "ulSize is too big.ulSize = 0x%08x.", length);
        return usrv = QXR_INVALID_PARAM;
    }
    std::uint16_t fileId = 0;
    usrv = _DataFileId(name, j, &fileId);
    // A zero length succeeds once the checks pass, without any card write.
    if (usrv != QXR_OK || length == 0) return usrv;
    usrv =
        GetSKDevice()->GetIDevice()->WriteFile(fileId, offset, data, length, FILE_TRANSFER_PLAIN);
    if (usrv != QXR_OK)
        SKF_LOG(LOG_ERR, "WriteFile file failed! usrv = 0x%08x, FileName : %s", usrv, name);
    return usrv;
}
