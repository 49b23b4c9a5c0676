#include "token/objects/DataObjectCard.h"

#include <algorithm>
#include <array>

#include "device/Device.h"
#include "platform/Log.h"
#include "platform/ScopedLock.h"

namespace {

// What the first read of an object file asks for: one command's block.
constexpr std::uint32_t kDataObjectFirstRead = 240;
// How long a replacement waits for another process's hold of the key.
constexpr std::uint32_t kReplaceHoldWaitMs = 10000;

using Directory = std::array<std::uint8_t, kDataObjectCount>;

QXR ReadDirectory(IDevice* device, Directory* directory) {
    std::uint32_t length = directory->size();
    QXR status =
        device->ReadFile(FID_DATA_DIRECTORY, 0, directory->data(), &length, FILE_TRANSFER_PLAIN);
    if (status == QXR_OK && length < directory->size()) status = QXR_INVALID_DATA;
    if (status != QXR_OK) QXLOG_ERR("Read the data-object directory failed. rv = 0x%08x", status);
    return status;
}

QXR SetDirectoryByte(IDevice* device, std::uint32_t index, std::uint8_t used) {
    return device->WriteFile(FID_DATA_DIRECTORY, index, &used, 1, FILE_TRANSFER_PLAIN);
}

QXR CreateObjectFile(IDevice* device, std::uint16_t fileId, std::uint32_t size, bool bPrivate) {
    const auto create = [&] {
        return bPrivate ? device->CreateUserBinaryFile(fileId, size)
                        : device->CreateBinaryFile(fileId, size);
    };
    QXR status = create();
    if (status != QXR_SW_FILE_EXISTS) return status;
    QXLOG_WRN("Data-object file 0x%04x is left from a removal: made again.", fileId);
    status = device->DeleteFile(fileId);
    return status == QXR_OK ? create() : status;
}

// Writes the file into the first file whose directory byte is clear, and leaves the byte
// clear; *index is its place.
CK_RV WriteIntoFreeFile(IDevice* device, const Directory& directory,
                        const std::vector<std::uint8_t>& file, bool bPrivate,
                        std::uint32_t* index) {
    const auto freeEntry = std::find(directory.begin(), directory.end(), 0);
    if (freeEntry == directory.end()) {
        QXLOG_ERR("All %u data-object files are in use. rv = 0x%08lx", kDataObjectCount,
                  CKR_DEVICE_MEMORY);
        return CKR_DEVICE_MEMORY;
    }
    *index = static_cast<std::uint32_t>(freeEntry - directory.begin());
    const std::uint16_t id = DataObjectFileId(*index);
    const auto size = static_cast<std::uint32_t>(file.size());
    QXR status = CreateObjectFile(device, id, size + kDataObjectFileSlack, bPrivate);
    if (status != QXR_OK) {
        QXLOG_ERR("Create data-object file 0x%04x failed. rv = 0x%08x", id, status);
        return CKR_DEVICE_ERROR;
    }
    status = device->WriteFile(id, 0, file.data(), size, FILE_TRANSFER_PLAIN);
    if (status != QXR_OK) {
        QXLOG_ERR("Write data-object file 0x%04x failed. rv = 0x%08x", id, status);
        device->DeleteFile(id);
        return CKR_DATA_INVALID;
    }
    return CKR_OK;
}

// A file the directory no longer lists; one that cannot be deleted is replaced at the next
// write.
void DeleteUnlistedFile(IDevice* device, std::uint16_t fileId) {
    const QXR deleted = device->DeleteFile(fileId);
    if (deleted != QXR_OK)
        QXLOG_WRN(
            "Delete data-object file 0x%04x failed; it is replaced at the next write. "
            "rv = 0x%08x",
            fileId, deleted);
}

}  // namespace

QXR ReadDataObjectFile(IDevice* device, std::uint16_t fileId, DataObjectContent* content) {
    if (!device || !content || !IsDataObjectFileId(fileId)) return QXR_INVALID_PARAM;
    // The file's start in one selection and one read holds a short object whole; the rest
    // of a longer one follows it. A private object's value passes through these buffers,
    // which are wiped when freed.
    CWipedBuffer start;
    if (!start.Allocate(kDataObjectFirstRead)) return QXR_NO_MEMORY;
    auto length = static_cast<std::uint32_t>(start.Size());
    QXR status = device->ReadFileStart(fileId, start.Data(), &length);
    if (status != QXR_OK) return status;
    if (length < kDataObjectHeaderSize) return QXR_INVALID_DATA;
    const std::uint8_t header[kDataObjectHeaderSize] = {start.Data()[0], start.Data()[1],
                                                        start.Data()[2]};
    const std::uint32_t wanted = kDataObjectHeaderSize + DataObjectItemsLength(header);
    if (wanted <= length) return ParseDataObjectFile(start.Data(), length, content);
    CWipedBuffer whole;
    if (!whole.Allocate(wanted)) return QXR_NO_MEMORY;
    std::copy_n(start.Data(), length, whole.Data());
    std::uint32_t rest = wanted - length;
    status = device->ReadFile(fileId, length, whole.Data() + length, &rest, FILE_TRANSFER_PLAIN);
    if (status != QXR_OK) return status;
    return ParseDataObjectFile(whole.Data(), length + rest, content);
}

CK_RV WriteNewDataObjectFile(IDevice* device, const std::vector<std::uint8_t>& file, bool bPrivate,
                             std::uint16_t* fileId) {
    if (!device || !fileId || file.empty()) return CKR_ARGUMENTS_BAD;
    Directory directory{};
    const QXR read = ReadDirectory(device, &directory);
    if (read != QXR_OK) return read;
    std::uint32_t index = 0;
    const CK_RV rv = WriteIntoFreeFile(device, directory, file, bPrivate, &index);
    if (rv != CKR_OK) return rv;
    const std::uint16_t id = DataObjectFileId(index);
    const QXR status = SetDirectoryByte(device, index, 1);
    if (status != QXR_OK) {
        QXLOG_ERR("Mark data-object file 0x%04x in use failed. rv = 0x%08x", id, status);
        device->DeleteFile(id);
        return CKR_DATA_INVALID;
    }
    *fileId = id;
    return CKR_OK;
}

CK_RV ReplaceDataObjectFile(IDevice* device, std::uint16_t replacedFileId,
                            const std::vector<std::uint8_t>& file, bool bPrivate,
                            std::uint16_t* fileId) {
    if (!device || !fileId || file.empty() || !IsDataObjectFileId(replacedFileId))
        return CKR_ARGUMENTS_BAD;
    // The directory bytes between the two files are written back as they were read.
    const CScopedLock<IDevice> held(device, kReplaceHoldWaitMs);
    if (!held.Held()) return QXR_MUTEX_FAILED;
    Directory directory{};
    const QXR read = ReadDirectory(device, &directory);
    if (read != QXR_OK) return read;
    const std::uint32_t replaced = DataObjectIndex(replacedFileId);
    if (!directory[replaced]) return CKR_OBJECT_HANDLE_INVALID;
    std::uint32_t index = 0;
    const CK_RV rv = WriteIntoFreeFile(device, directory, file, bPrivate, &index);
    if (rv != CKR_OK) return rv;
    const std::uint16_t id = DataObjectFileId(index);

    // One write clears the old file's byte and sets the new one's: whenever the writer
    // stops, the directory lists the old object or the new one.
    Directory swapped = directory;
    swapped[replaced] = 0;
    swapped[index] = 1;
    const std::uint32_t first = std::min(replaced, index);
    const std::uint32_t span = std::max(replaced, index) - first + 1;
    const QXR status = device->WriteFile(FID_DATA_DIRECTORY, first, swapped.data() + first, span,
                                         FILE_TRANSFER_PLAIN);
    if (status != QXR_OK) {
        QXLOG_ERR("Swap data-object files 0x%04x and 0x%04x failed. rv = 0x%08x", replacedFileId,
                  id, status);
        device->DeleteFile(id);
        return CKR_DATA_INVALID;
    }
    DeleteUnlistedFile(device, replacedFileId);
    *fileId = id;
    return CKR_OK;
}

CK_RV RemoveDataObjectFile(IDevice* device, std::uint16_t fileId) {
    if (!device || !IsDataObjectFileId(fileId)) return CKR_ARGUMENTS_BAD;
    const QXR status = SetDirectoryByte(device, DataObjectIndex(fileId), 0);
    if (status != QXR_OK) {
        QXLOG_ERR("Clear the directory byte of 0x%04x failed. rv = 0x%08x", fileId, status);
        return status;
    }
    DeleteUnlistedFile(device, fileId);
    return CKR_OK;
}
