// What the certificate store and the certificate properties read of an X.509 certificate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/StatusCode.h"

using CertThumbprint = std::array<std::uint8_t, 20>;  // SHA-1 of the certificate's DER

struct X509CertInfo {
    std::size_t encodedLength = 0;  // bytes of the certificate at the start of the input
    CertThumbprint thumbprint{};
    std::vector<std::uint8_t> subjectName;  // encoded names
    std::vector<std::uint8_t> issuerName;
    std::size_t subjectAttributes = 0;  // 0 for an empty subject name
    std::string subjectCommonName;      // the first common name as UTF-8, empty when there is none
    std::string issuerCommonName;
    // The name a user is shown: the first common name, else organisational unit, else
    // organisation, else e-mail address (of the name, then of its alternative names); UTF-8,
    // empty when the name has none of them.
    std::string subjectDisplayName;
    std::string issuerDisplayName;
    std::uint32_t version = 0;                      // 0 for version 1 up to 2 for version 3
    std::vector<std::uint8_t> serialNumber;         // the DER INTEGER, tag and length included
    std::vector<std::uint8_t> signatureParameters;  // encoded; empty when absent
    std::int64_t notBefore = 0;                     // seconds since 1970-01-01 UTC
    std::int64_t notAfter = 0;
    std::vector<std::uint8_t> publicKey;  // the bits of the subject public key
    std::uint8_t keyUsage = 0;  // the first byte of the key usage; 0 without the extension
    std::optional<std::vector<std::uint8_t>> subjectKeyId;  // absent or undecodable: nullopt
};

// Decodes the DER certificate at the start of the bytes; QXR_INVALID_DATA when they hold none.
QXR DecodeX509Certificate(const std::uint8_t* der, std::size_t length, X509CertInfo* info);
// The DER certificate at the start of the bytes as OpenSSL prints it for a reader, names in
// UTF-8. QXR_INVALID_DATA when they hold none.
QXR PrintX509Certificate(const std::uint8_t* der, std::size_t length, std::string* text);
