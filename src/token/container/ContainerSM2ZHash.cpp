// The preparation of a hash for an SM2 signature: the signer's value Z over the signer's ID,
// the curve and the public key, hashed with SM3 into the hash that then takes the message.
#include <array>
#include <vector>

#include "device/EccBlob.h"
#include "platform/Log.h"
#include "token/container/Container.h"
#include "token/keys/IHash.h"
#include "token/keys/IKey.h"

namespace {

using CurveNumber = std::array<std::uint8_t, kSM2CoordinateSize>;

// The curve parameters a, b and the base point (xG, yG) of the SM2 recommended curve.
constexpr CurveNumber kCurveA = {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00,
                                 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC};
constexpr CurveNumber kCurveB = {0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E,
                                 0x4B, 0xCF, 0x65, 0x09, 0xA7, 0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB,
                                 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93};
constexpr CurveNumber kCurveXG = {0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04,
                                  0x46, 0x6A, 0x39, 0xC9, 0x94, 0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66,
                                  0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7};
constexpr CurveNumber kCurveYG = {0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE,
                                  0xE3, 0x6B, 0x69, 0x21, 0x53, 0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A,
                                  0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};

// ENTL holds the ID's length in bits in two bytes.
constexpr std::uint32_t kMaxIdLength = 0xFFFF / 8;

void Append(std::vector<std::uint8_t>* input, const std::uint8_t* bytes, std::size_t length) {
    input->insert(input->end(), bytes, bytes + length);
}

}  // namespace

QXR CContainer::SM2ZHash(IHash* hash, IKey* publicKey, const std::uint8_t* id,
                         std::uint32_t idLength) {
    if (!hash || !publicKey || (!id && idLength != 0) || idLength > kMaxIdLength)
        return QXR_INVALID_PARAM;
    ECCPUBLICKEYBLOB blob{};
    std::uint32_t blobLength = sizeof blob;
    QXR status =
        publicKey->Export(KEY_BLOB_PUBLIC, reinterpret_cast<std::uint8_t*>(&blob), &blobLength);
    if (status != QXR_OK) {
        QXLOG_ERR("ExportKey-SIGNATURE failed. usrv = 0x%08x", status);
        return status;
    }
    const std::uint32_t coordinateLength = blob.BitLen / 8;
    if (blobLength != sizeof blob || blob.BitLen % 8 != 0 || coordinateLength == 0 ||
        coordinateLength > kEccCoordinateSize)
        return QXR_KEY_TYPE_MISMATCH;

    std::vector<std::uint8_t> input;
    const std::uint32_t idBits = idLength * 8;
    input.push_back(static_cast<std::uint8_t>(idBits >> 8));
    input.push_back(static_cast<std::uint8_t>(idBits));
    Append(&input, id, idLength);
    for (const CurveNumber& number : {kCurveA, kCurveB, kCurveXG, kCurveYG})
        Append(&input, number.data(), number.size());
    const std::size_t skipped = kEccCoordinateSize - coordinateLength;
    Append(&input, blob.XCoordinate + skipped, coordinateLength);
    Append(&input, blob.YCoordinate + skipped, coordinateLength);

    std::uint8_t z[kSM2HashSize];
    std::uint32_t zLength = sizeof z;
    status = hash->Init(STD_ALG_SM3);
    if (status != QXR_OK) {
        QXLOG_ERR("pIHash->Init(1) Failed. usrv = 0x%08x", status);
        return status;
    }
    status = hash->Update(input.data(), static_cast<std::uint32_t>(input.size()));
    if (status != QXR_OK) {
        QXLOG_ERR("pIHash->Update(1) Failed! usrv = 0x%08x", status);
        return status;
    }
    status = hash->Final(z, &zLength);
    if (status != QXR_OK) {
        QXLOG_ERR("pIHash->Final(1) Failed! usrv = 0x%08x", status);
        return status;
    }
    status = hash->Init(STD_ALG_SM3);
    if (status != QXR_OK) {
        QXLOG_ERR("pIHash->Init Failed. usrv = 0x%08x", status);
        return status;
    }
    status = hash->Update(z, zLength);
    if (status != QXR_OK) QXLOG_ERR("pIHash->Update Failed. usrv = 0x%08x", status);
    return status;
}
