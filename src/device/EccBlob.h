// SM2 public keys and ciphertexts as the GM/T 0016 structures carry them, and their
// conversion from what the key returns. A 256-bit coordinate stands right-aligned in
// its 64 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/EccBlobTypes.h"
#include "platform/StatusCode.h"

inline constexpr std::uint32_t kEccCoordinateSize = 64;
inline constexpr std::uint32_t kSM2CoordinateSize = 32;
inline constexpr std::uint32_t kSM2HashSize = 32;

static_assert(sizeof(ECCPUBLICKEYBLOB) == 132 &&
              sizeof(ECCPUBLICKEYBLOB::XCoordinate) == kEccCoordinateSize);
static_assert(sizeof(ECCCIPHERBLOB) == 165 && offsetof(ECCCIPHERBLOB, CipherLen) == 160 &&
              offsetof(ECCCIPHERBLOB, Cipher) == 164);

// The size of a cipher blob that holds cipherLength bytes of C2.
constexpr std::size_t EccCipherBlobSize(std::size_t cipherLength) {
    return offsetof(ECCCIPHERBLOB, Cipher) + cipherLength;
}

// Reads the key's SM2 public-key encoding 'x' Lh Ll X 'y' Lh L Y of tlvLength bytes.
// A missing tag, a length beyond the input or a coordinate of more than 64 bytes is
// QXR_INVALID_KEY_BLOB.
QXR GetSM2PubKeyFromTLVData(const std::uint8_t* tlv, std::uint32_t tlvLength,
                            ECCPUBLICKEYBLOB* publicKey);

// The card's 70-byte form of a 256-bit key, 'x' 00 20 X 'y' 00 20 Y; anything else (an RSA
// key file under an SM2 record, say) is no SM2 public key.
bool IsSM2PublicKeyForm(const std::uint8_t* tlv, std::uint32_t length);

// Order of the raw ciphertext C1 (X, Y) followed by the hash and C2 in one of two orders.
enum EccCipherOrder : std::uint32_t {
    ECC_CIPHER_C1C3C2 = 0,
    ECC_CIPHER_C1C2C3 = 1,  // any nonzero value
};

// Converts a raw SM2 ciphertext of 256-bit coordinates into the blob that the key's
// decryption takes. blobSize is the room behind blob; the input must hold C1, the hash
// and cipherLength bytes of C2, and be longer than C1 and the hash.
QXR ECCCipherBlobI2O(std::uint32_t bits, ECCCIPHERBLOB* blob, std::size_t blobSize,
                     const std::uint8_t* input, std::uint32_t inputLength,
                     std::uint32_t cipherLength, std::uint32_t order);
