// A token X.509 certificate and the card: the key pair that holds its key, the rebuilding
// of a certificate object from its file, and its removal.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/Device.h"
#include "device/DerItem.h"
#include "platform/Log.h"
#include "platform/ReleasePtr.h"
#include "softcrypto/StdKeyTlv.h"
#include "token/container/ContainerCertFiles.h"
#include "token/keys/IKey.h"
#include "token/objects/CardCertificate.h"
#include "token/objects/CertificateFiles.h"
#include "token/objects/CertificateX509.h"

namespace {

constexpr std::uint32_t kPublicKeyCapacity = 768;
constexpr std::uint32_t kKeyBlobCapacity = 512;
// Modulus lengths in bytes: 128 for RSA-1024 and 256 for RSA-2048.
constexpr std::size_t kRsa1024Modulus = 128;
constexpr std::size_t kRsa2048Modulus = 256;
// Both halves present. For a pair with less, a failed public export is skipped rather than
// returned.
constexpr std::uint8_t kKeyPairPresent = KEY_PRESENT_PUBLIC | KEY_PRESENT_PRIVATE;

// The first item of the exported public blob must be the modulus. It is compared after its leading
// zero bytes are dropped, so a 129-byte item starting with 0x00 equals a 128-byte certificate
// modulus.
bool SameModulus(const std::uint8_t* blob, std::size_t blobLength, const std::uint8_t* modulus,
                 std::size_t modulusLength) {
    std::vector<StdKeyTlvItem> items;
    if (!ParseStdKeyTlv(blob, blobLength, items) || items.empty() ||
        items[0].tag != KEY_ITEM_MODULUS)
        return false;
    const std::uint8_t* bytes = items[0].value;
    std::size_t length = items[0].length;
    // length > 1 keeps at least one byte, even for a modulus of all zeros.
    while (length > 1 && bytes[0] == 0) {
        ++bytes;
        --length;
    }
    return length == modulusLength && std::memcmp(bytes, modulus, length) == 0;
}

// Upper-case hex for the log, two digits per byte: {0x0A, 0xF3} gives "0AF3".
std::string Hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (std::uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

}  // namespace

CK_RV CCerificateX509::GetCertIndexInContainer(ICertificate* certificate, std::uint32_t index,
                                               std::uint32_t* pair) {
    if (!certificate || !pair || index >= kContainerCount) return CKR_ARGUMENTS_BAD;
    ContainerInfoRecord record{};
    QXR status = m_pIToken->ReadContainerInfoFile(&record, index, 1);
    if (status != QXR_OK) return status;
    // Free, empty and authority containers hold no key pair that a certificate could belong to.
    if (record.status == CONTAINER_FREE || record.type == CONTAINER_TYPE_NONE ||
        record.type == CONTAINER_TYPE_CA)
        return CKR_DATA_INVALID;
    std::vector<std::uint8_t> publicKey;
    status =
        ReadCertificateProperty(certificate, CERT_PROP_PUBLIC_KEY, kPublicKeyCapacity, &publicKey);
    if (status != QXR_OK) return status;
    const std::uint8_t* modulus = nullptr;
    std::size_t modulusLength = 0;
    // Only RSA moduli of 128 or 256 bytes are looked for. Any other key, or a modulus that cannot
    // be read, gives CKR_DATA_INVALID.
    if (!ReadRsaModulus(publicKey.data(), publicKey.size(), &modulus, &modulusLength) ||
        (modulusLength != kRsa1024Modulus && modulusLength != kRsa2048Modulus))
        return CKR_DATA_INVALID;

    // Pairs are tried in order, and the first whose public modulus matches is returned. Pairs
    // without a private half are skipped.
    for (std::uint32_t k = 0; k < kKeyPairCount; ++k) {
        if (!(record.presence[k] & KEY_PRESENT_PRIVATE)) continue;
        IKey* made = nullptr;
        status = IKey::CreateIKey(m_pIToken, ConvertCOSAlgToSTDAlg(record.algorithm[k]),
                                  static_cast<std::int16_t>(index), static_cast<std::int16_t>(k),
                                  record.usage[k], &made);
        if (status != QXR_OK) return status;
        // ReleasePtr releases the key at every exit from this iteration, the continue and the
        // returns included.
        ReleasePtr<IKey> key(made);
        std::uint8_t blob[kKeyBlobCapacity];
        std::uint32_t blobLength = sizeof blob;
        status = key->Export(KEY_BLOB_PUBLIC, blob, &blobLength);
        // A private half imported alone before its public key file was written has nothing
        // to compare.
        if (status != QXR_OK && record.presence[k] != kKeyPairPresent) continue;
        // An export failure on a pair with both halves is a card error and ends the search.
        if (status != QXR_OK) return status;
        if (SameModulus(blob, blobLength, modulus, modulusLength)) {
            *pair = k;
            return CKR_OK;
        }
    }
    return CKR_DATA_INVALID;
}

CK_RV CCerificateX509::_ReadAttrValueFormSCard(X509Values* values, ContainerKeyBlock* keyBlock) {
    const StorageValues& storage = values->cert.storage;
    CertificateFilePlace place;
    // Session objects and new, file-less ones have nothing on the card to read.
    if (!storage.bToken || storage.wObjectFID == 0) return CKR_OK;
    // A file identifier that is neither a pair file nor a root file cannot name a certificate.
    if (!PlaceOfCertificateFile(storage.wObjectFID, &place)) return CKR_ATTRIBUTE_VALUE_INVALID;
    ContainerInfoRecord record{};
    QXR status = m_pIToken->ReadContainerInfoFile(&record, place.index, 1);
    CCertFiles files;
    if (status == QXR_OK) status = files.Open(m_pIToken);
    if (status != QXR_OK) return status;

    // The file's length prefix is the certificate's length; a certificate that claims more
    // than that is refused. Read into room for any certificate, the file is read once.
    Bytes der(kMaxCertificateLength);
    // length goes in as the buffer's size, and der is then cut to the length the read gives back.
    auto length = static_cast<std::uint32_t>(der.size());
    status = files.Read(storage.wObjectFID, der.data(), &length);
    if (status != QXR_OK) return status;
    der.resize(length);
    CardCertificateValues read;
    // The key block of the file's pair is passed along. For a root file, place.pair is 0.
    status = ReadCardCertificate(der.data(), der.size(), record.keyBlocks[place.pair], &read);
    if (status != QXR_OK) return status;
    QXLOG_DBG("CertInfoSerialNumber: %s", Hex(read.serial).c_str());
    // Only a caller's key block with no subject yet is filled from the certificate. A block that
    // already has a subject is left as it is.
    if (keyBlock && keyBlock->subject[0] == 0)
        KeepCertificateInKeyBlock(keyBlock, read.subject.data(), read.subject.size(),
                                  read.id.data(), read.id.size());
    values->serial = std::move(read.serial);
    values->issuer = std::move(read.issuer);
    values->subject = std::move(read.subject);
    values->id = std::move(read.id);
    values->value = std::move(der);
    return CKR_OK;
}

CK_RV CCerificateX509::_RemoveStoredCopy() {
    CertificateFilePlace place;
    // Only token objects bound to a certificate file have anything on the card to remove.
    if (!m_bToken || !PlaceOfCertificateFile(m_wObjectFID, &place)) return CKR_OK;
    CCertFiles files;
    QXR status = files.Open(m_pIToken);
    if (status == QXR_OK) status = files.Delete(m_wObjectFID);
    // A file already gone leaves only the record to mend.
    if (status != QXR_OK && status != QXR_SW_FILE_NOT_FOUND) {
        QXLOG_ERR("Delete certificate file 0x%04x failed. rv = 0x%08x", m_wObjectFID, status);
        return status;
    }
    ContainerInfoRecord record{};
    status = m_pIToken->ReadContainerInfoFile(&record, place.index, 1);
    if (status == QXR_OK) {
        *CertificateFlag(&record, place) = 0;
        const bool certified = record.certificate[KEY_PAIR_EXCHANGE] == 1 ||
                               record.certificate[KEY_PAIR_SIGNATURE] == 1;
        const bool privateKey = (record.presence[KEY_PAIR_EXCHANGE] & KEY_PRESENT_PRIVATE) ||
                                (record.presence[KEY_PAIR_SIGNATURE] & KEY_PRESENT_PRIVATE);
        record.status = !privateKey ? CONTAINER_FREE
                        : certified ? CONTAINER_CERTIFIED
                                    : CONTAINER_IN_USE;
        status = m_pIToken->WriteContainerInfoFile(&record, place.index, 1);
    }
    if (status != QXR_OK) {
        QXLOG_ERR("Update the record of container %u failed. rv = 0x%08x", place.index, status);
        return status;
    }
    // The device monitor registers authorities' certificates: it is asked to again.
    BroadcastCertificateChange(place.root);
    return CKR_OK;
}
