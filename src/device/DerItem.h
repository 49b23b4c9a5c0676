// DER items as their own headers describe them, never trusted beyond the bytes that hold
// them: certificates and keys of the caller and the card are read with them.
#pragma once

#include <cstddef>
#include <cstdint>

struct DerItem {
    std::uint8_t tag = 0;
    const std::uint8_t* content = nullptr;
    std::size_t contentLength = 0;
    std::size_t size = 0;  // header and content
};

// The item at the start of the bytes. False for a header that is cut, of the indefinite
// form or with more than four length bytes, and for an item that reaches past length.
bool ReadDerItem(const std::uint8_t* bytes, std::size_t length, DerItem* item);

// The modulus of an RSAPublicKey (a SEQUENCE of the INTEGERs n and e), without leading
// zero bytes; false when the bytes hold no such key.
bool ReadRsaModulus(const std::uint8_t* key, std::size_t length, const std::uint8_t** modulus,
                    std::size_t* modulusLength);

// The bytes are one X.509 certificate and nothing more, as far as its structure goes: a
// SEQUENCE of the to-be-signed SEQUENCE (an optional [0] version, the serial INTEGER, five
// SEQUENCEs from the signature algorithm to the subject's public key, then only the optional
// [1], [2] and [3] fields), the algorithm SEQUENCE and the signature BIT STRING. A
// certificate cut short, padded out, half overwritten or in another encoding (PEM) is not.
bool IsWholeCertificate(const std::uint8_t* der, std::size_t length);

// The most the token keeps of a certificate's serial number (the INTEGER item), issuer and
// subject (the encoded names).
inline constexpr std::size_t kMaxCertSerialLength = 128;
inline constexpr std::size_t kMaxCertIssuerLength = 256;
inline constexpr std::size_t kMaxCertSubjectLength = 256;

// A whole certificate whose serial number, issuer and subject fit those bounds, and that the
// readers of certificates decode, names, times and all (platform/CertX509.h).
bool HasKeepableFields(const std::uint8_t* der, std::size_t length);
