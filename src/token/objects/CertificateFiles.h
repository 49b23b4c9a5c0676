// Where a certificate object lives on the card: the certificate file of a container's key
// pair or the root-certificate file of a container, and the record fields that say so.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Certificate.h"
#include "platform/ReleasePtr.h"
#include "token/container/ContainerLayout.h"

using CertificatePtr = ReleasePtr<ICertificate>;

// The container and pair of a certificate file; false for any other file.
struct CertificateFilePlace {
    std::uint32_t index = 0;
    std::uint32_t pair = 0;
    bool root = false;
};
bool PlaceOfCertificateFile(std::uint16_t fileId, CertificateFilePlace* place);

// The record's flag for the certificate of that place.
std::uint8_t* CertificateFlag(ContainerInfoRecord* record, const CertificateFilePlace& place);

// What a container record keeps of a certificate in a key block: the first 64 bytes of the
// subject, and the identifier when the block has none yet (at most its 20 bytes).
void KeepCertificateInKeyBlock(ContainerKeyBlock* block, const std::uint8_t* subject,
                               std::size_t subjectLength, const std::uint8_t* id,
                               std::size_t idLength);

// The record's name as text.
std::string RecordName(const ContainerInfoRecord& record);
