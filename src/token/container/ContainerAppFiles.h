// The card files of an application's containers as the shared file caches key them, by the
// key's serial number and the application's DF, for the token and the SKF application
// alike: the record file, and the deletion of a container in an order that leaves, at a
// stop after any step, a record the next user login finds and finishes.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/StatusCode.h"
#include "token/container/ContainerLayout.h"

class IDevice;

struct ContainerAppFiles {
    IDevice* device = nullptr;
    const char* serial = nullptr;
    std::uint32_t serialLength = 0;
    std::uint16_t appId = 0;
};

QXR ReadContainerRecords(const ContainerAppFiles& app, ContainerInfoRecord* records,
                         std::uint32_t firstIndex, std::uint32_t count);
QXR WriteContainerRecord(const ContainerAppFiles& app, const ContainerInfoRecord& record,
                         std::uint32_t index);
// Every record as the card holds it now: the user's cached copy, which other users' writes
// leave behind, is dropped and read again. The caller holds the key with the application
// selected.
QXR ReadContainerRecordsFromCard(const ContainerAppFiles& app, ContainerInfoRecord* records);

// A certificate one of the application's containers holds, with the class it is registered
// with.
struct HeldAppCertificate {
    std::vector<std::uint8_t> der;
    std::uint32_t certClass;
};
// Every certificate the records on the card claim for the application's containers, read
// whole; one that cannot be read is left out. The caller holds the key with the application
// selected.
QXR ReadAppCertificates(const ContainerAppFiles& app, std::vector<HeldAppCertificate>* held);

// Deletes container index, whose record reads `record`: the record first turns free with its
// name kept and no certificate, then the certificate files and the key files go, and the
// record is cleared last. What the steps need besides the key, the certificate files' shared
// index, is had before the first: a deletion that cannot have it leaves the container as it
// was. The caller holds the key with the application selected.
QXR DeleteContainerFiles(const ContainerAppFiles& app, std::uint32_t index,
                         const ContainerInfoRecord& record);
