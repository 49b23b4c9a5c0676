// The certificate files of a key's containers: the DER's length in 2 big-endian bytes, then
// the DER, in a file made for it with room to spare. The length makes the file count, so a
// writer stopped part way must leave none that a reader takes for a certificate.
#pragma once

#include <cstdint>

#include "platform/StatusCode.h"

class IDevice;

// Writes into a file just made (zero-filled): the DER first, the length last, so that until
// the DER is whole the file keeps the length 0 that readers refuse.
QXR WriteCertificateFile(IDevice* device, const char* serial, std::uint32_t serialLength,
                         std::uint16_t appId, std::uint16_t fileId, const std::uint8_t* der,
                         std::uint32_t length);

// The DER of the file. A null out answers the length the file gives; a smaller *length gives
// QXR_BUFFER_TOO_SMALL and the length. A length of 0, a file shorter than its length, or
// bytes that are not one whole X.509 certificate of that length answer QXR_CERT_INVALID,
// and out keeps what it held.
QXR ReadCertificateFile(IDevice* device, const char* serial, std::uint32_t serialLength,
                        std::uint16_t appId, std::uint16_t fileId, std::uint8_t* out,
                        std::uint32_t* length);
