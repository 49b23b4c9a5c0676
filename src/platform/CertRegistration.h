// Registration of certificates in the current user's stores by certificate class: a user
// certificate in "MY" and "TARNEQ", an authority certificate in "ROOT" when it is
// self-signed, else in "CA".
#pragma once

#include <cstdint>
#include <vector>

#include "platform/CertX509.h"
#include "platform/StatusCode.h"

// Subject and issuer are the same name, and not an empty one.
bool IsSelfSigned(const X509CertInfo& info);

QXR RegisterCertificate(const std::vector<std::uint8_t>& der, std::uint32_t certClass,
                        const char* providerName, const char* containerName, std::uint32_t keySpec);

// Removes the certificate, or else the first of the same public key, from every store of
// its class. QXR_CERT_NOT_EXISTS when a store held none of them and nothing else failed
// (what was to be removed is gone already: logged below the error level); QXR_FAILED when
// one cannot be removed.
QXR UnRegisterCertificate(const std::vector<std::uint8_t>& der, std::uint32_t certClass);

// 0 when a certificate of the same public key is in the first store of the class, else the
// Windows error value.
long FindRegisteredCertificate(const std::vector<std::uint8_t>& der, std::uint32_t certClass);
