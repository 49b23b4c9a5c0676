#include "token/objects/DataObjectCard.h"

#include <algorithm>
#include <array>
#include <new>

#include "device/Device.h"
#include "platform/Log.h"
#include "platform/SecureMemory.h"

namespace {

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

}  // namespace

QXR ReadDataObjectFile(IDevice* device, std::uint16_t fileId, DataObjectContent* content) {
    if (!device || !content || !IsDataObjectFileId(fileId)) return QXR_INVALID_PARAM;
    std::uint8_t header[kDataObjectHeaderSize] = {};
    std::uint32_t length = sizeof header;
    QXR status = device->ReadFile(fileId, 0, header, &length, FILE_TRANSFER_PLAIN);
    if (status != QXR_OK) return status;
    if (length < sizeof header) return QXR_INVALID_DATA;
    const std::uint32_t wanted = DataObjectItemsLength(header);
    std::vector<std::uint8_t> items;
    try {
        items.resize(wanted);
    } catch (const std::bad_alloc&) {
        return QXR_NO_MEMORY;
    }
    length = wanted;
    if (wanted)
        status = device->ReadFile(fileId, kDataObjectHeaderSize, items.data(), &length,
                                  FILE_TRANSFER_PLAIN);
    if (length < wanted) status = QXR_INVALID_DATA;
    if (status == QXR_OK) status = ParseDataObjectItems(items.data(), items.size(), content);
    SecureZeroMemory(items.data(), items.size());
    return status;
}

CK_RV WriteNewDataObjectFile(IDevice* device, const std::vector<std::uint8_t>& file, bool bPrivate,
                             std::uint16_t* fileId) {
    if (!device || !fileId || file.empty()) return CKR_ARGUMENTS_BAD;
    Directory directory{};
    const QXR read = ReadDirectory(device, &directory);
    if (read != QXR_OK) return read;
    const auto freeEntry = std::find(directory.begin(), directory.end(), 0);
    if (freeEntry == directory.end()) {
        QXLOG_ERR("All %u data-object files are in use. rv = 0x%08lx", kDataObjectCount,
                  CKR_DEVICE_MEMORY);
        return CKR_DEVICE_MEMORY;
    }
    const auto index = static_cast<std::uint32_t>(freeEntry - directory.begin());
    const std::uint16_t id = DataObjectFileId(index);
    const auto size = static_cast<std::uint32_t>(file.size());
    QXR status = CreateObjectFile(device, id, size + kDataObjectFileSlack, bPrivate);
    if (status != QXR_OK) {
        QXLOG_ERR("Create data-object file 0x%04x failed. rv = 0x%08x", id, status);
        return CKR_DEVICE_ERROR;
    }
    status = device->WriteFile(id, 0, file.data(), size, FILE_TRANSFER_PLAIN);
    if (status == QXR_OK) status = SetDirectoryByte(device, index, 1);
    if (status != QXR_OK) {
        QXLOG_ERR("Write data-object file 0x%04x failed. rv = 0x%08x", id, status);
        device->DeleteFile(id);
        return CKR_DATA_INVALID;
    }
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
    const QXR deleted = device->DeleteFile(fileId);
    if (deleted != QXR_OK)
        QXLOG_WRN(
            "Delete data-object file 0x%04x failed; it is replaced at the next write. "
            "rv = 0x%08x",
            fileId, deleted);
    return CKR_OK;
}
