/*
 * Shared helpers for RSA key halves kept in card containers. They map key uses to a pair and a key
 * spec, key file ids to a container and pair, and compare or place big-endian numbers by value,
 * ignoring leading zeros. Other helpers open a pair's key, export its modulus, find or create the
 * container a half goes into, and update its record. When no pair keeps a private half,
 * TakeHalfOffContainer frees the container, deletes its key files and deletes the certificates it
 * claimed.
 */
#include "token/objects/RSAKeyPairs.h"

#include <cstring>
#include <memory>
#include <vector>

#include "device/Device.h"
#include "platform/Log.h"
#include "platform/Uuid.h"
#include "softcrypto/StdKeyTlv.h"
#include "token/container/ContainerBase.h"
#include "token/container/ContainerCertFiles.h"
#include "token/container/IContainer.h"
#include "token/keys/IKey.h"
#include "token/objects/AttributeValue.h"
#include "token/token/IToken.h"

namespace {

// Room for one exported public key blob.
constexpr std::uint32_t kExportedKeySize = 1024;

// The first 64 characters of a name: the container's name.
void ContainerName(const char* name, char (&text)[kContainerNameSize + 1]) {
    // Zeroing first and copying at most kContainerNameSize characters keeps the text terminated,
    // however long the name.
    std::memset(text, 0, sizeof text);
    std::strncpy(text, name, kContainerNameSize);
}

// A freed container's certificates go with its keys, and their registrations with them.
void DeleteCertificatesOf(IToken* token, std::uint32_t index, const ContainerInfoRecord& record) {
    // The record given is the one before its certificate fields were cleared, so the claimed files
    // can still be found.
    const std::vector<std::uint16_t> held = ClaimedCertificateFiles(index, record);
    if (held.empty()) return;
    CCertFiles files;
    // If the certificate store does not open, the files stay and only a log line records it.
    if (const QXR status = files.Open(token); status != QXR_OK) {
        QXLOG_ERR("The certificates of freed container %u stay on the key. rv = 0x%08x", index,
                  status);
        return;
    }
    for (std::uint16_t fileId : held) {
        const QXR status = files.Delete(fileId);
        // A file already gone counts as deleted.
        if (status != QXR_OK && status != QXR_SW_FILE_NOT_FOUND)
            QXLOG_ERR("Delete certificate file 0x%04x failed. rv = 0x%08x", fileId, status);
    }
    BroadcastCertificateChange(record.rootCertificate == 1);
}

}  // namespace

// Both uses give the exchange pair with both usages, and the first use alone gives the exchange
// pair. The second use alone, or neither, gives the signature pair.
KeyPairChoice ChooseKeyPair(bool first, bool second) {
    if (first && second) return {KEY_PAIR_EXCHANGE, KEY_USAGE_BOTH};
    if (first) return {KEY_PAIR_EXCHANGE, KEY_USAGE_EXCHANGE};
    return {KEY_PAIR_SIGNATURE, KEY_USAGE_SIGNATURE};
}

// Both give BOTH, the second alone gives SIGNATURE, and anything else, neither included, gives
// EXCHANGE.
std::uint32_t KeySpecOfUses(bool first, bool second) {
    if (first && second) return KEY_SPEC_BOTH;
    return second ? KEY_SPEC_SIGNATURE : KEY_SPEC_EXCHANGE;
}

bool PlaceOfKeyFile(std::uint16_t fileId, bool publicHalf, KeyPairPlace* place) {
    const std::uint16_t first = publicHalf ? PublicKeyFileId(0, 0) : PrivateKeyFileId(0, 0);
    // Half files are taken as numbered contiguously from the first container's first pair,
    // kKeyPairCount per container. At two pairs per container, offset 5 gives container 2, pair 1.
    if (fileId < first || fileId >= first + kContainerCount * kKeyPairCount) return false;
    place->index = (fileId - first) / kKeyPairCount;
    place->pair = (fileId - first) % kKeyPairCount;
    return true;
}

std::uint8_t CardAlgorithmOfBits(std::uint32_t bits) {
    if (bits == 1024) return kCardAlgRSA1024;
    // Only 1024 and 2048 bits have a card algorithm, and 0 means none.
    return bits == 2048 ? kCardAlgRSA2048 : 0;
}

std::uint32_t BitsOfCardAlgorithm(std::uint8_t algorithm) {
    return algorithm == kCardAlgRSA2048 ? 2048 : 1024;
}

// An empty or all-zero number has length 0.
std::size_t SignificantLength(const std::uint8_t* number, std::size_t length) {
    std::size_t zeros = 0;
    while (zeros < length && number[zeros] == 0) ++zeros;
    return length - zeros;
}

bool SameNumber(const std::uint8_t* a, std::size_t aLength, const std::uint8_t* b,
                std::size_t bLength) {
    // A null side counts as zero. {00 01 00 01} and {01 00 01} both have 3 significant bytes with
    // equal contents, so they are the same number.
    const std::size_t aSignificant = a ? SignificantLength(a, aLength) : 0;
    const std::size_t bSignificant = b ? SignificantLength(b, bLength) : 0;
    return aSignificant == bSignificant &&
           (aSignificant == 0 ||
            std::memcmp(a + aLength - aSignificant, b + bLength - bSignificant, aSignificant) == 0);
}

bool RightAlign(const std::uint8_t* number, std::size_t length, std::uint8_t* field,
                std::size_t fieldLength) {
    const std::size_t significant = SignificantLength(number, length);
    // A number too long for the field leaves the field untouched and returns false.
    if (significant > fieldLength) return false;
    // 3 significant bytes into an 8-byte field give 5 zeros, then the bytes.
    std::memset(field, 0, fieldLength - significant);
    if (significant)
        std::memcpy(field + fieldLength - significant, number + length - significant, significant);
    return true;
}

bool IsPublicExponent65537(const std::uint8_t* number, std::size_t length) {
    static constexpr std::uint8_t k65537[] = {0x01, 0x00, 0x01};
    return SameNumber(number, length, k65537, sizeof k65537);
}

bool MatchNumber(const CK_ATTRIBUTE& attribute, const std::uint8_t* stored, std::size_t length) {
    // A null value with a nonzero length never matches. A null value with length 0 matches a
    // stored zero.
    if (!attribute.pValue && attribute.ulValueLen) return false;
    return SameNumber(static_cast<const std::uint8_t*>(attribute.pValue), attribute.ulValueLen,
                      stored, length);
}

CK_RV ReadBackNumber(CK_ATTRIBUTE& attribute, const std::uint8_t* stored, std::size_t length) {
    const std::size_t significant = SignificantLength(stored, length);
    // An all-zero number reads back with length 0.
    return ReadBackAttribute(attribute, stored + length - significant,
                             static_cast<CK_ULONG>(significant));
}

QXR MakePairKey(IToken* token, std::uint8_t algorithm, const KeyPairPlace& place,
                std::uint32_t keySpec, IKey** key) {
    *key = nullptr;
    // Only the two RSA algorithm bytes make a key, and *key is null on every failure.
    if (algorithm != kCardAlgRSA1024 && algorithm != kCardAlgRSA2048) return QXR_ALG_NOT_SUPPORTED;
    return IKey::CreateIKey(token, ConvertCOSAlgToSTDAlg(algorithm),
                            static_cast<std::int16_t>(place.index),
                            static_cast<std::int16_t>(place.pair), keySpec, key);
}

CK_RV OpenKeyOfFile(IToken* token, std::uint8_t algorithm, std::uint16_t fileId, bool publicHalf,
                    std::uint32_t keySpec, IKey** key) {
    *key = nullptr;
    KeyPairPlace place{};
    if (!PlaceOfKeyFile(fileId, publicHalf, &place)) return CKR_KEY_HANDLE_INVALID;
    const QXR status = MakePairKey(token, algorithm, place, keySpec, key);
    // Apart from running out of memory, every failure reads as an invalid handle.
    if (status != QXR_OK) return status == QXR_NO_MEMORY ? CKR_HOST_MEMORY : CKR_KEY_HANDLE_INVALID;
    return CKR_OK;
}

QXR ExportModulus(IKey* key, std::uint8_t (&modulus)[256], std::uint32_t* length) {
    std::uint8_t blob[kExportedKeySize];
    std::uint32_t blobLength = sizeof blob;
    QXR status = key->Export(KEY_BLOB_PUBLIC, blob, &blobLength);
    if (status != QXR_OK) return status;
    std::vector<StdKeyTlvItem> items;
    if (!ParseStdKeyTlv(blob, blobLength, items)) return QXR_INVALID_DATA;
    for (const StdKeyTlvItem& item : items) {
        if (item.tag != KEY_ITEM_MODULUS) continue;
        // The first modulus item is used. A missing item, or one longer than 256 significant
        // bytes, is invalid data.
        if (!RightAlign(item.value, item.length, modulus, sizeof modulus)) return QXR_INVALID_DATA;
        *length = item.length;
        return QXR_OK;
    }
    return QXR_INVALID_DATA;
}

QXR FindKeyPairByModulus(IToken* token, const ContainerRecords& records, std::uint8_t algorithm,
                         const std::uint8_t* modulus, std::size_t length, KeyPairPlace* place) {
    for (std::uint32_t index = 0; index < kContainerCount; ++index) {
        const ContainerInfoRecord& record = records.records[index];
        // Only containers in use are scanned, and only pairs whose public half is present with the
        // same algorithm.
        if (record.status == CONTAINER_FREE) continue;
        for (std::uint32_t pair = 0; pair < kKeyPairCount; ++pair) {
            if (!(record.presence[pair] & KEY_PRESENT_PUBLIC) ||
                record.algorithm[pair] != algorithm)
                continue;
            IKey* made = nullptr;
            if (MakePairKey(token, algorithm, {index, pair}, KEY_SPEC_BOTH, &made) != QXR_OK)
                continue;
            KeyPtr key(made);
            std::uint8_t found[256];
            std::uint32_t foundLength = 0;
            if (ExportModulus(key.get(), found, &foundLength) != QXR_OK) continue;
            if (!SameNumber(found, sizeof found, modulus, length)) continue;
            *place = {index, pair};
            return QXR_OK;
        }
    }
    return QXR_CONTAINER_NOT_EXISTS;
}

CK_RV ContainerForHalf(IToken* token, const char* name, std::uint32_t pair,
                       std::uint8_t presenceBit, std::uint8_t algorithm, std::uint32_t* index,
                       bool* created) {
    char containerName[kContainerNameSize + 1];
    ContainerName(name, containerName);
    QXR status = IContainer::FindIContainer(token, containerName, index);
    // A missing container is created under the truncated name, and its status is returned as is.
    if (status == QXR_CONTAINER_NOT_EXISTS) {
        *created = true;
        status = IContainer::CreateIContainer(token, containerName, index);
        QXLOG_INF("  After Call IContainer::CreateIContainer:[ConatinerName:%s]. rv=0x%08x",
                  containerName, status);
        return status;
    }
    if (status != QXR_OK) return status;
    QXLOG_INF("  Container %s is exist.", containerName);
    *created = false;
    ContainerInfoRecord record{};
    status = token->ReadContainerInfoFile(&record, *index, 1);
    if (status != QXR_OK) return status;
    const bool rsaContainer =
        record.type == CONTAINER_TYPE_NONE || record.type == CONTAINER_TYPE_RSA;
    const bool halfPresent = (record.presence[pair] & presenceBit) != 0;
    const bool otherAlgorithm = record.presence[pair] != 0 && record.algorithm[pair] != algorithm;
    // An existing container must be untyped or RSA, must lack the requested presence bits in the
    // pair, and must hold nothing there of another algorithm. Generation asks for both bits, so
    // any half already in the pair refuses it.
    if (!rsaContainer || halfPresent || otherAlgorithm) {
        QXLOG_ERR("Container %s cannot take the key: type %d, pair %u holds 0x%02x.", containerName,
                  record.type, pair, record.presence[pair]);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
}

CK_RV ContainerForUuid(IToken* token, char (&name)[kContainerNameSize + 1], std::uint32_t* index) {
    char uuid[kUuidTextSize];
    if (NewUuidText(uuid) != QXR_OK) return CKR_ATTRIBUTE_VALUE_INVALID;
    // The UUID text is cut to a container name and also returned through name.
    ContainerName(uuid, name);
    return IContainer::CreateIContainer(token, name, index);
}

void RecordHalf(ContainerInfoRecord* record, bool created, const char* name, std::uint32_t pair,
                std::uint8_t algorithm, std::uint8_t usage, std::uint8_t presenceBit) {
    // A new container's record is reset under its name before the half is entered.
    if (created) ResetRecord(record, name);
    // A free record becomes in use only when a presence bit is added, so a reservation with
    // presenceBit 0 leaves it free.
    if (record->status == CONTAINER_FREE && presenceBit) record->status = CONTAINER_IN_USE;
    record->type = CONTAINER_TYPE_RSA;
    record->algorithm[pair] = algorithm;
    record->usage[pair] = usage;
    // The bit is ORed in, so the other half's presence stays.
    record->presence[pair] |= presenceBit;
}

CK_RV TakeHalfOffContainer(IToken* token, std::uint16_t fileId, bool publicHalf) {
    KeyPairPlace place{};
    // A file id outside the range is a no-op.
    if (!PlaceOfKeyFile(fileId, publicHalf, &place)) return CKR_OK;
    ContainerInfoRecord record{};
    QXR status = token->ReadContainerInfoFile(&record, place.index, 1);
    if (status != QXR_OK) return status;
    record.presence[place.pair] &= publicHalf ? ~KEY_PRESENT_PUBLIC : ~KEY_PRESENT_PRIVATE;
    // The container is freed once neither pair keeps a private half. Removing a public half can
    // therefore free a container that holds no private key.
    const bool freed = !(record.presence[KEY_PAIR_EXCHANGE] & KEY_PRESENT_PRIVATE) &&
                       !(record.presence[KEY_PAIR_SIGNATURE] & KEY_PRESENT_PRIVATE);
    // Copied before the certificate fields are cleared, so the claimed files can still be named.
    const ContainerInfoRecord certified = record;
    if (freed) {
        record.status = CONTAINER_FREE;
        record.certificate[KEY_PAIR_EXCHANGE] = record.certificate[KEY_PAIR_SIGNATURE] = 0;
        record.rootCertificate = 0;
    }
    // The record is written before any file is deleted.
    status = token->WriteContainerInfoFile(&record, place.index, 1);
    if (status != QXR_OK) return status;
    if (freed) {
        DeleteCertificatesOf(token, place.index, certified);
        status = token->GetIDevice()->DeleteContainerKeyFiles(place.index);
        // Failed key-file deletion is only logged: the half is already off the record, and CKR_OK
        // is returned.
        if (status != QXR_OK)
            QXLOG_ERR("DeleteContainerKeyFiles(%u) failed. rv=0x%08x", place.index, status);
    }
    return CKR_OK;
}
