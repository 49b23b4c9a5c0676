// The certificate files of a key's containers: the DER's length in 2 big-endian bytes, then
// the DER, in a file made for it with room to spare. The length makes the file count, so a
// writer stopped part way must leave none that a reader takes for a certificate. A
// replacement writes the new certificate whole into a file beside first, which readers take
// while the file itself holds no whole certificate.
#pragma once

#include <cstdint>

#include "platform/StatusCode.h"

class IDevice;

// Writes into a file just made (zero-filled): the DER first, the length last, so that until
// the DER is whole the file keeps the length 0 that readers refuse.
QXR WriteCertificateFile(IDevice* device, const char* serial, std::uint32_t serialLength,
                         std::uint16_t appId, std::uint16_t fileId, const std::uint8_t* der,
                         std::uint32_t length);

// The file beside fileId that holds a replacement while it is written.
std::uint16_t StagedCertificateFileId(std::uint16_t fileId);

// Deletes the file and what a stopped replacement left beside it; the answer is the file's.
// The certificate it held leaves the user's stores of certClass (CERT_CLASS_USER for a key
// pair's, CERT_CLASS_AUTHORITY for a container's root certificate) and the key's certificate
// cache with it.
QXR DeleteCertificateFile(IDevice* device, const char* serial, std::uint32_t serialLength,
                          std::uint16_t appId, std::uint16_t fileId, std::uint32_t certClass);

// Makes the file hold the certificate (length + slack bytes), replacing what it held, so
// that a writer stopped after any step leaves the old certificate or the new one whole for
// ReadCertificateFile: the new one goes whole into the file beside, then into the file
// itself, and the file beside goes last. The certificate replaced leaves the stores and the
// cache as a deleted one does.
QXR ReplaceCertificateFile(IDevice* device, const char* serial, std::uint32_t serialLength,
                           std::uint16_t appId, std::uint16_t fileId, const std::uint8_t* der,
                           std::uint32_t length, std::uint32_t slack, std::uint32_t certClass);

// The DER of the file, or of the file beside when the file holds no whole certificate. A
// null out answers its length; a smaller *length gives QXR_BUFFER_TOO_SMALL and the length.
// When neither file holds one whole X.509 certificate of the length its prefix gives, the
// answer is QXR_CERT_INVALID (or QXR_SW_FILE_NOT_FOUND when the file is gone) for the length
// query and the read alike, and out keeps what it held.
QXR ReadCertificateFile(IDevice* device, const char* serial, std::uint32_t serialLength,
                        std::uint16_t appId, std::uint16_t fileId, std::uint8_t* out,
                        std::uint32_t* length);
