// DER items as their own headers describe them, never trusted beyond the bytes that hold
// them: the certificate objects take lengths from certificates of the caller and the card.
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
