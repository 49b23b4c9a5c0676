// Certificates made by OpenSSL for the certificate objects' tests, with what OpenSSL reads
// of them; kept apart from the token fixtures, whose key records share a name with the
// certificate helpers' keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct IssuedCertificate {
    std::vector<std::uint8_t> der;
    std::vector<std::uint8_t> subject;  // the encoded names
    std::vector<std::uint8_t> issuer;
    std::vector<std::uint8_t> serial;  // the DER INTEGER
    std::vector<std::uint8_t> keyId;   // the subject key identifier
};

// A certificate of the RSA public key in a key blob of the card (StdKeyTLV items 'n' and
// 'e'), issued by an authority of the test's; a comment makes it larger. Empty der when the
// blob holds no RSA key.
IssuedCertificate IssueForKeyBlob(const std::vector<std::uint8_t>& blob,
                                  const std::string& commonName, const std::string& comment = {});
// A self-signed authority certificate of a key of its own.
IssuedCertificate IssueRoot(const std::string& commonName);
