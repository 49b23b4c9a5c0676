// What the token takes of a certificate read from a certificate file of the card: its
// serial number, issuer and subject as encoded, and the identifier of its key pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Certificate.h"
#include "token/container/ContainerLayout.h"

struct CardCertificateValues {
    std::vector<std::uint8_t> serial;  // the DER INTEGER
    std::vector<std::uint8_t> issuer;
    std::vector<std::uint8_t> subject;
    std::vector<std::uint8_t> id;
};

// One property of the certificate into bytes, no longer than limit.
QXR ReadCertificateProperty(ICertificate* certificate, std::uint32_t property, std::size_t limit,
                            std::vector<std::uint8_t>* bytes);

// The identifier a certificate of the key block shows: the block's when it records one, else
// the certificate's subject key identifier, else none.
void ReadCertificateId(ICertificate* certificate, const ContainerKeyBlock& block,
                       std::vector<std::uint8_t>* id);

// The values of the DER certificate that fills the bytes. The identifier is the key
// block's when it records one, else the certificate's subject key identifier, else none.
// QXR_CERT_INVALID when the bytes start with no DER item; the certificate's own failures
// otherwise.
QXR ReadCardCertificate(const std::uint8_t* der, std::size_t length, const ContainerKeyBlock& block,
                        CardCertificateValues* values);
