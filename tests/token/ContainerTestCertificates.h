// Certificates made by OpenSSL for the container tests.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A user certificate of the key (a fresh one when null), signed by a test authority.
std::vector<std::uint8_t> UserCertificateOf(EVP_PKEY* key, const std::string& commonName);

// A self-signed authority certificate of exactly size bytes; empty when none could be made.
std::vector<std::uint8_t> RootCertificateOfSize(std::size_t size);
