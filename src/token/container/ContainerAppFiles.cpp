/*
 * Reads and writes an application's container record file through the shared per-application file
 * cache, keyed by the key's serial and application id, and reads the certificates those records
 * claim. Cache fills go through ReadRecordsInUse, which reads the file under a hold of the device
 * and skips the tail of records whose head is blank. DeleteContainerFiles orders its writes so
 * that a stop between steps leaves a free record that still carries the name.
 */
#include "token/container/ContainerAppFiles.h"

#include <algorithm>
#include <cstddef>

#include "device/DeviceInterface.h"
#include "device/cache/CertificateFile.h"
#include "device/cache/FileInAppCache.h"
#include "platform/ScopedLock.h"
#include "token/container/ContainerCertFiles.h"

namespace {

constexpr std::uint32_t kRecordSize = sizeof(ContainerInfoRecord);
// What one read command of the device answers.
constexpr std::uint32_t kReadBlockLength = 240;
// A record's name, status and the bytes that say what its pairs hold: all zero, the record is
// free and nothing of it is left to finish, so the rest of it says nothing.
constexpr std::uint32_t kRecordHeadSize = offsetof(ContainerInfoRecord, keyBlocks);
constexpr std::uint32_t kRecordsHoldWaitMs = 10000;

// A certificate file that is already gone counts as deleted, so a deletion resumed after a stop
// gets past files it removed before.
bool DeletionGoesOn(QXR status) { return status == QXR_OK || status == QXR_SW_FILE_NOT_FOUND; }

bool IsBlankHead(const std::uint8_t* record) {
    return std::all_of(record, record + kRecordHeadSize,
                       [](std::uint8_t byte) { return byte == 0; });
}

// The record file under one hold of the key, block by block from the start, except the rest of
// a record whose head is blank, which stays zero. A file that ends early ends the reading.
QXR ReadRecordsInUse(IDevice* device, std::uint8_t* content, std::uint32_t* length) {
    const CScopedLock<IDevice> held(device, kRecordsHoldWaitMs);
    // Without the hold the file is read whole by one call, which takes the key for itself.
    if (!held.Held())
        return device->ReadFile(FID_CONTAINER_INFO, 0, content, length, FILE_TRANSFER_PLAIN);
    const std::uint32_t size = std::min(*length, kContainerInfoFileSize);
    std::uint32_t readEnd = 0;
    // Reads up to one block at from into the same offset of content and moves readEnd to the end
    // of what came back; ended is set when fewer bytes arrive than were asked. Example: with size
    // 600 and from 480 it asks for 120 bytes; if 100 arrive, readEnd is 580, below 600, so the
    // file ended.
    const auto readFrom = [&](std::uint32_t from, bool* ended) {
        std::uint32_t received = std::min(kReadBlockLength, size - from);
        const QXR status = device->ReadFile(FID_CONTAINER_INFO, from, content + from, &received,
                                            FILE_TRANSFER_PLAIN);
        readEnd = from + received;
        *ended = status == QXR_OK && readEnd < std::min(from + kReadBlockLength, size);
        return status;
    };
    bool ended = false;
    // A record's head is read only when earlier blocks did not reach it, starting at readEnd if
    // they covered part of the record, so no byte is read twice; an error from any read is
    // returned at once.
    for (std::uint32_t start = 0; start + kRecordSize <= size && !ended; start += kRecordSize) {
        QXR status = QXR_OK;
        if (readEnd < start + kRecordHeadSize) status = readFrom(std::max(readEnd, start), &ended);
        if (status != QXR_OK) return status;
        // After an early end nothing more is read. A blank head means the record is free and
        // finished, so its tail is skipped and the next head read starts at that record's own
        // start.
        if (ended || IsBlankHead(content + start)) continue;
        while (status == QXR_OK && !ended && readEnd < start + kRecordSize)
            status = readFrom(readEnd, &ended);
        if (status != QXR_OK) return status;
    }
    *length = ended ? readEnd : size;
    return QXR_OK;
}

}  // namespace

QXR ReadContainerRecords(const ContainerAppFiles& app, ContainerInfoRecord* records,
                         std::uint32_t firstIndex, std::uint32_t count) {
    // count is compared with the records left after firstIndex, so firstIndex plus count cannot
    // wrap.
    if (!records || firstIndex > kContainerCount || count > kContainerCount - firstIndex)
        return QXR_INVALID_PARAM;
    std::uint32_t length = count * kRecordSize;
    IDevice* device = app.device;
    const CardFileReader readInUse = [device](std::uint8_t* content, std::uint32_t* read) {
        return device ? ReadRecordsInUse(device, content, read) : QXR_INVALID_PARAM;
    };
    return CFileInAppShareMemory::GetInstance()->GetFileInApp(
        app.device, app.serial, app.serialLength, app.appId, FID_CONTAINER_INFO,
        reinterpret_cast<std::uint8_t*>(records), firstIndex * kRecordSize, &length,
        kContainerInfoFileSize, readInUse);
}

QXR ReadContainerRecordsFromCard(const ContainerAppFiles& app, ContainerInfoRecord* records) {
    const QXR status = CFileInAppShareMemory::GetInstance()->RemoveFileInApp(
        app.serial, app.serialLength, app.appId);
    if (status != QXR_OK) return status;
    return ReadContainerRecords(app, records, 0, kContainerCount);
}

QXR ReadAppCertificates(const ContainerAppFiles& app, std::vector<HeldAppCertificate>* held) {
    ContainerInfoRecord records[kContainerCount];
    const QXR status = ReadContainerRecordsFromCard(app, records);
    if (status != QXR_OK) return status;
    for (std::uint32_t index = 0; index < kContainerCount; ++index) {
        // Each claimed file is read twice: first with a null buffer for its length, then into a
        // vector of that size trimmed to what came back. A file that fails either read is skipped.
        for (std::uint16_t fileId : ClaimedCertificateFiles(index, records[index])) {
            std::uint32_t length = 0;
            if (ReadCertificateFile(app.device, app.serial, app.serialLength, app.appId, fileId,
                                    nullptr, &length) != QXR_OK)
                continue;
            std::vector<std::uint8_t> der(length);
            if (ReadCertificateFile(app.device, app.serial, app.serialLength, app.appId, fileId,
                                    der.data(), &length) != QXR_OK)
                continue;
            der.resize(length);
            held->push_back({std::move(der), CertificateClassOfFile(fileId)});
        }
    }
    return QXR_OK;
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
    // A failure to map the shared certificate-file index returns before anything on the card has
    // changed.
    QXR status = CLargeFileInAppShareMemory::GetInstance()->EnsureMapped();
    if (status != QXR_OK) return status;
    // The first write keeps the name and pair bytes but frees the record and drops its certificate
    // claims, so IsUnfinishedRecord marks it if a later step stops.
    ContainerInfoRecord unfinished = record;
    unfinished.status = CONTAINER_FREE;
    unfinished.certificate[KEY_PAIR_EXCHANGE] = 0;
    unfinished.certificate[KEY_PAIR_SIGNATURE] = 0;
    unfinished.rootCertificate = 0;
    status = WriteContainerRecord(app, unfinished, index);
    if (status != QXR_OK) return status;

    const std::uint16_t certificateFiles[] = {RootCertificateFileId(index),
                                              CertificateFileId(index, KEY_PAIR_EXCHANGE),
                                              CertificateFileId(index, KEY_PAIR_SIGNATURE)};
    for (std::uint16_t fileId : certificateFiles) {
        status = DeleteCertificateFile(app.device, app.serial, app.serialLength, app.appId, fileId,
                                       CertificateClassOfFile(fileId));
        if (!DeletionGoesOn(status)) return status;
    }
    status = app.device->DeleteContainerKeyFiles(index);
    if (status != QXR_OK) return status;
    return WriteContainerRecord(app, ContainerInfoRecord{}, index);
}
