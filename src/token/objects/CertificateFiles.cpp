/*
 * Maps a card file identifier back to the container and key pair whose certificate it holds, finds
 * the record flag for that place, and copies a certificate's subject and identifier into a
 * container key block. The place that PlaceOfCertificateFile fills is the one CertificateFlag
 * takes.
 */
#include "token/objects/CertificateFiles.h"

#include <algorithm>
#include <cstring>

bool PlaceOfCertificateFile(std::uint16_t fileId, CertificateFilePlace* place) {
    const std::uint16_t firstPair = CertificateFileId(0, 0);
    const std::uint16_t firstRoot = RootCertificateFileId(0);
    // Pair files follow one another, two per container. An offset of 5 from the first pair file
    // gives container 5 / 2 = 2 and pair 5 % 2 = 1.
    if (fileId >= firstPair && fileId < firstPair + 2 * kContainerCount) {
        *place = {static_cast<std::uint32_t>(fileId - firstPair) / 2,
                  static_cast<std::uint32_t>(fileId - firstPair) % 2, false};
        return true;
    }
    // Root files hold one per container, so the offset is the container index itself, and pair
    // stays 0.
    if (fileId >= firstRoot && fileId < firstRoot + kContainerCount) {
        *place = {static_cast<std::uint32_t>(fileId - firstRoot), 0, true};
        return true;
    }
    return false;
}

std::uint8_t* CertificateFlag(ContainerInfoRecord* record, const CertificateFilePlace& place) {
    return place.root ? &record->rootCertificate : &record->certificate[place.pair];
}

void KeepCertificateInKeyBlock(ContainerKeyBlock* block, const std::uint8_t* subject,
                               std::size_t subjectLength, const std::uint8_t* id,
                               std::size_t idLength) {
    std::memset(block->subject, 0, sizeof block->subject);
    if (subjectLength)
        std::memcpy(block->subject, subject, std::min(subjectLength, sizeof block->subject));
    // An identifier the block already holds is kept. Only the subject is overwritten on every
    // call.
    if (KeyBlockIdLength(*block) != 0) return;
    const std::size_t kept = std::min(idLength, sizeof block->id);
    std::memset(block->id, 0, sizeof block->id);
    if (kept) std::memcpy(block->id, id, kept);
    SetKeyBlockIdLength(block, static_cast<std::uint32_t>(kept));
}

std::string RecordName(const ContainerInfoRecord& record) {
    char text[kContainerNameSize + 1];
    ContainerNameToText(record.name, text);
    return text;
}
