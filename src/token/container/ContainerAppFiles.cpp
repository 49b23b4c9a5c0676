#include "token/container/ContainerAppFiles.h"

#include "device/DeviceInterface.h"
#include "device/cache/CertificateFile.h"
#include "device/cache/FileInAppCache.h"

namespace {

constexpr std::uint32_t kRecordSize = sizeof(ContainerInfoRecord);

bool DeletionGoesOn(QXR status) { return status == QXR_OK || status == QXR_SW_FILE_NOT_FOUND; }

}  // namespace

QXR ReadContainerRecords(const ContainerAppFiles& app, ContainerInfoRecord* records,
                         std::uint32_t firstIndex, std::uint32_t count) {
    if (!records || firstIndex > kContainerCount || count > kContainerCount - firstIndex)
        return QXR_INVALID_PARAM;
    std::uint32_t length = count * kRecordSize;
    return CFileInAppShareMemory::GetInstance()->GetFileInApp(
        app.device, app.serial, app.serialLength, app.appId, FID_CONTAINER_INFO,
        reinterpret_cast<std::uint8_t*>(records), firstIndex * kRecordSize, &length,
        kContainerInfoFileSize);
}

QXR WriteContainerRecord(const ContainerAppFiles& app, const ContainerInfoRecord& record,
                         std::uint32_t index) {
    if (index >= kContainerCount) return QXR_INVALID_PARAM;
    return CFileInAppShareMemory::GetInstance()->WriteFileInApp(
        app.device, app.serial, app.serialLength, app.appId, FID_CONTAINER_INFO,
        reinterpret_cast<const std::uint8_t*>(&record), index * kRecordSize, kRecordSize);
}

QXR DeleteContainerFiles(const ContainerAppFiles& app, std::uint32_t index,
                         const ContainerInfoRecord& record) {
    if (!app.device) return QXR_INVALID_PARAM;
    ContainerInfoRecord unfinished = record;
    unfinished.status = CONTAINER_FREE;
    unfinished.certificate[KEY_PAIR_EXCHANGE] = 0;
    unfinished.certificate[KEY_PAIR_SIGNATURE] = 0;
    unfinished.rootCertificate = 0;
    QXR status = WriteContainerRecord(app, unfinished, index);
    if (status != QXR_OK) return status;

    const std::uint16_t certificateFiles[] = {RootCertificateFileId(index),
                                              CertificateFileId(index, KEY_PAIR_EXCHANGE),
                                              CertificateFileId(index, KEY_PAIR_SIGNATURE)};
    for (std::uint16_t fileId : certificateFiles) {
        status = DeleteCertificateFile(app.device, app.serial, app.serialLength, app.appId, fileId);
        if (!DeletionGoesOn(status)) return status;
    }
    status = app.device->DeleteContainerKeyFiles(index);
    if (status != QXR_OK) return status;
    return WriteContainerRecord(app, ContainerInfoRecord{}, index);
}
