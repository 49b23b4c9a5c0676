/*
 * Turns what the key returns for SM2 into the byte-packed GM/T 0016 blobs: a tag-length-value
 * public key becomes an ECCPUBLICKEYBLOB, and a raw ciphertext becomes an ECCCIPHERBLOB. Each
 * 32-byte coordinate is copied right-aligned into its 64-byte field, with zeros in front.
 * GetSM2PubKeyFromTLVData reads the x item, starts the y item at the offset that first read
 * returned, and writes the caller's blob only when both reads succeed. IsSM2PublicKeyForm only
 * checks the fixed 70-byte shape of two 35-byte items.
 */
#include "device/EccBlob.h"

#include <cstring>

namespace {

constexpr std::uint8_t kTagX = 'x';
constexpr std::uint8_t kTagY = 'y';
constexpr std::uint32_t kC1Size = 2 * kSM2CoordinateSize;

// One coordinate of the key's encoding: tag, two-byte length, value. The value goes
// right-aligned into its 64 bytes; *next is the offset behind it.
QXR ReadCoordinate(const std::uint8_t* tlv, std::uint32_t tlvLength, std::uint32_t offset,
                   std::uint8_t tag, std::uint8_t* coordinate, std::uint32_t* next) {
    // tlvLength is checked against 3 first, so tlvLength - 3 cannot wrap. The offset must leave
    // room for the tag and two length bytes. Example: with 70 bytes, offset 35 passes because 35
    // <= 67.
    if (tlvLength < 3 || offset > tlvLength - 3 || tlv[offset] != tag) {
        return QXR_INVALID_KEY_BLOB;
    }
    const std::uint32_t length = (std::uint32_t{tlv[offset + 1]} << 8) | tlv[offset + 2];
    const std::uint32_t value = offset + 3;
    // Example: length 0x0020 read at offset 35 fills 32 zeros, then 32 bytes of value, and next
    // becomes 35 + 3 + 32 = 70.
    if (length > kEccCoordinateSize || length > tlvLength - value) return QXR_INVALID_KEY_BLOB;
    std::memset(coordinate, 0, kEccCoordinateSize - length);
    std::memcpy(coordinate + kEccCoordinateSize - length, tlv + value, length);
    *next = value + length;
    return QXR_OK;
}

void PlaceCoordinate(const std::uint8_t* value, std::uint8_t* coordinate) {
    std::memset(coordinate, 0, kEccCoordinateSize - kSM2CoordinateSize);
    std::memcpy(coordinate + kEccCoordinateSize - kSM2CoordinateSize, value, kSM2CoordinateSize);
}

}  // namespace

QXR GetSM2PubKeyFromTLVData(const std::uint8_t* tlv, std::uint32_t tlvLength,
                            ECCPUBLICKEYBLOB* publicKey) {
    if (!tlv || !publicKey) return QXR_INVALID_PARAM;
    ECCPUBLICKEYBLOB parsed{};
    // BitLen is 256 whatever coordinate lengths the input holds.
    parsed.BitLen = 256;
    std::uint32_t next = 0;
    QXR status = ReadCoordinate(tlv, tlvLength, 0, kTagX, parsed.XCoordinate, &next);
    if (status == QXR_OK) {
        status = ReadCoordinate(tlv, tlvLength, next, kTagY, parsed.YCoordinate, &next);
    }
    if (status == QXR_OK) *publicKey = parsed;
    return status;
}

bool IsSM2PublicKeyForm(const std::uint8_t* tlv, std::uint32_t length) {
    constexpr std::uint32_t kItem = 3 + kSM2CoordinateSize;
    return length == 2 * kItem && tlv[0] == kTagX && tlv[1] == 0 && tlv[2] == kSM2CoordinateSize &&
           tlv[kItem] == kTagY && tlv[kItem + 1] == 0 && tlv[kItem + 2] == kSM2CoordinateSize;
}

QXR ECCCipherBlobI2O(std::uint32_t bits, ECCCIPHERBLOB* blob, std::size_t blobSize,
                     const std::uint8_t* input, std::uint32_t inputLength,
                     std::uint32_t cipherLength, std::uint32_t order) {
    constexpr std::uint32_t kFixedPart = kC1Size + kSM2HashSize;
    // The input must be longer than C1 and the hash (64 + 32 = 96 bytes) and hold cipherLength
    // bytes of C2 behind them. For example, 112 bytes admit up to 16 bytes of C2, and a 16-byte C2
    // needs a blob of 164 + 16 = 180 bytes.
    if (bits != 256 || !blob || !input || inputLength <= kFixedPart) return QXR_INVALID_PARAM;
    if (cipherLength > inputLength - kFixedPart) return QXR_INVALID_PARAM;
    if (blobSize < EccCipherBlobSize(cipherLength)) return QXR_BUFFER_TOO_SMALL;

    const std::uint8_t* hash = input + kC1Size;
    const std::uint8_t* cipher = input + kFixedPart;
    // Any order other than C1C3C2 takes C2 right after C1 and reads the hash behind C2.
    if (order != ECC_CIPHER_C1C3C2) {
        cipher = input + kC1Size;
        hash = cipher + cipherLength;
    }
    PlaceCoordinate(input, blob->XCoordinate);
    PlaceCoordinate(input + kSM2CoordinateSize, blob->YCoordinate);
    std::memcpy(blob->HASH, hash, kSM2HashSize);
    blob->CipherLen = cipherLength;
    // C2 is written from byte 164 through a byte pointer, running past the one-byte Cipher field
    // into the room that blobSize was checked for.
    std::memcpy(reinterpret_cast<std::uint8_t*>(blob) + offsetof(ECCCIPHERBLOB, Cipher), cipher,
                cipherLength);
    return QXR_OK;
}
