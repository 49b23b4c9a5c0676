/*
 * Converts a 256-bit SKF ECC public key blob into the 68-byte TLV form: each coordinate becomes a
 * tag byte, a length byte and its value, x then y, back to back.
 */
#include "token/keys/SKFPublicKey.h"

#include <cstring>

static_assert(kSM2PublicKeyTLVSize == 68);

namespace {

std::uint8_t* PutCoordinate(std::uint8_t* out, std::uint8_t tag,
                            const std::uint8_t (&coordinate)[kEccCoordinateSize]) {
    *out++ = tag;
    *out++ = kSM2CoordinateSize;
    // Only the last kSM2CoordinateSize bytes of the wider coordinate array are copied.
    std::memcpy(out, coordinate + kEccCoordinateSize - kSM2CoordinateSize, kSM2CoordinateSize);
    return out + kSM2CoordinateSize;
}

}  // namespace

QXR ConvertSKFPubKeyToTLVPubKey(const ECCPUBLICKEYBLOB* publicKey, std::uint8_t* out,
                                std::uint32_t outLength) {
    if (!publicKey || publicKey->BitLen != 256 || !out || outLength != kSM2PublicKeyTLVSize)
        return QXR_INVALID_PARAM;
    PutCoordinate(PutCoordinate(out, 'x', publicKey->XCoordinate), 'y', publicKey->YCoordinate);
    return QXR_OK;
}
