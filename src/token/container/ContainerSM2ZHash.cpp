// The preparation of a hash for an SM2 signature: the signer's value Z over the signer's ID,
// the curve and the public key, hashed with SM3 into the hash that then takes the message.
#include <vector>

#include "device/EccBlob.h"
#include "platform/Log.h"
#include "token/container/Container.h"
#include "token/keys/IHash.h"
#include "token/keys/IKey.h"
#include "token/keys/SM2SignerZ.h"

// On success the hash is initialised for SM3 and already holds Z, so the caller next feeds it the
// message and finalises it. On failure the hash is left in whatever state the failing step left
// it.
QXR CContainer::SM2ZHash(IHash* hash, IKey* publicKey, const std::uint8_t* id,
                         std::uint32_t idLength) {
    // A null id is accepted only when idLength is 0.
    if (!hash || !publicKey || (!id && idLength != 0) || idLength > kSM2MaxSignerIdLength)
        return QXR_INVALID_PARAM;
    ECCPUBLICKEYBLOB blob{};
    std::uint32_t blobLength = sizeof blob;
    QXR status =
        publicKey->Export(KEY_BLOB_PUBLIC, reinterpret_cast<std::uint8_t*>(&blob), &blobLength);
    if (status != QXR_OK) {
        QXLOG_ERR("ExportKey-SIGNATURE failed. usrv = 0x%08x", status);
        return status;
    }
    // Each coordinate sits at the end of its kEccCoordinateSize-byte field. For example, BitLen
    // 256 gives 32-byte coordinates, read after skipping kEccCoordinateSize − 32 leading bytes.
    const std::uint32_t coordinateLength = blob.BitLen / 8;
    // A short export, a bit length that is not a whole number of bytes, or coordinates wider than
    // the field all mean the key is not a usable ECC public key.
    if (blobLength != sizeof blob || blob.BitLen % 8 != 0 || coordinateLength == 0 ||
        coordinateLength > kEccCoordinateSize)
        return QXR_KEY_TYPE_MISMATCH;

    const std::size_t skipped = kEccCoordinateSize - coordinateLength;
    std::vector<std::uint8_t> input;
    status = BuildSM2SignerZInput(id, idLength, blob.XCoordinate + skipped,
                                  blob.YCoordinate + skipped, coordinateLength, &input);
    if (status != QXR_OK) return status;

    std::uint8_t z[kSM2HashSize];
    std::uint32_t zLength = sizeof z;
    // The first pass computes Z as the SM3 digest of the built input.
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
    // The same hash object is initialised again and takes Z as its first data. It is not finalised
    // here.
    status = hash->Init(STD_ALG_SM3);
    if (status != QXR_OK) {
        QXLOG_ERR("pIHash->Init Failed. usrv = 0x%08x", status);
        return status;
    }
    status = hash->Update(z, zLength);
    if (status != QXR_OK) QXLOG_ERR("pIHash->Update Failed. usrv = 0x%08x", status);
    return status;
}
