// The object behind a container handle: one container record of an application, its key
// pairs and certificates on the card. It keeps a copy of its record, read again before the
// operations that depend on it, so that a container deleted or replaced through another
// handle or process is noticed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "device/Device.h"
#include "platform/StatusCode.h"
#include "skf/application/SKeyApplication.h"
#include "skf/device/SKeyDevice.h"
#include "skf/frame/SKeyObject.h"
#include "token/Token.h"

// The index of an object bound to no record.
inline constexpr std::uint8_t kNoContainerIndex = 0xFF;

// The record is named name: its first 64 bytes equal the name's first 64, case-sensitive.
bool RecordNameEquals(const ContainerInfoRecord& record, std::string_view name);

class CSKeyAgreement;
class CSKeySymmKey;

// The wrapped data's length covers the cipher blob's fixed part and its CipherLen bytes of C2.
inline bool EccCipherBlobFits(const ECCCIPHERBLOB* cipher, std::uint64_t length) {
    return length >= EccCipherBlobSize(0) &&
           length - EccCipherBlobSize(0) >= std::uint64_t{cipher->CipherLen};
}

class CSKeyContainer final : public CSKeyObject {
public:
    explicit CSKeyContainer(CSKeyApplication* application)
        : CSKeyObject(SKOBJECT_CONTAINER),
          m_pSKeyApplication(application),
          m_pSKDevice(application ? application->GetSKDevice() : nullptr) {}

    CSKeyApplication* GetSKeyApplication() const { return m_pSKeyApplication.Get(); }
    CSKeyDevice* GetSKDevice() const { return m_pSKDevice.Get(); }
    // The device reached through the application, while the container holds its own
    // reference to a device.
    CSKeyDevice* GetRelatedDevice() override {
        if (!m_pSKDevice || !m_pSKeyApplication) return nullptr;
        return m_pSKeyApplication->GetSKDevice();
    }

    // Makes a new container of that name at a free record index: the key files of both
    // pairs and a record in use. A record found in use is left alone; on any later failure
    // the key files made go again and the object stays unbound.
    QXR Create(const char* name, std::uint8_t index);
    // Binds the object to the record at index, which must carry the name.
    QXR Open(const char* name, std::uint8_t index);

    // 1 RSA, 2 SM2, 0 while the container holds no key pair. QXR_INVALID_HANDLE once the
    // container is gone.
    QXR GetContainerType(ULONG* type);
    // Stores a DER certificate as the signing (bSign) or the encryption pair's, replacing
    // the one there, and tells the other programs that the key's certificates changed.
    QXR ImportCert(bool bSign, const std::uint8_t* der, std::uint32_t length);
    // The pair's DER certificate; a null out answers its length. QXR_CERT_NOT_EXISTS (and a
    // length of 0) when the pair holds none.
    QXR ExportCert(bool bSign, std::uint8_t* out, std::uint32_t* length);

    // Key pairs (SKeyContainerKeys.cpp). The public key of the signing (bSign) or the
    // encryption pair as an RSAPUBLICKEYBLOB or ECCPUBLICKEYBLOB; a null out answers the
    // blob's size. QXR_KEY_NOT_FOUND when the pair holds no key.
    QXR ExportPublicKey(bool bSign, BYTE* out, ULONG* length);
    // A new signing pair of STD_ALG_RSA_1024, STD_ALG_RSA_2048 or STD_ALG_SM2 made on the key;
    // its public key goes to the blob of that type. A pair made whose record cannot be
    // written stays in the key files.
    QXR GenAsymKeyPair(STDALGID algId, void* publicKeyBlob);
    // The signing pair's PKCS#1 v1.5 signature of data (a DigestInfo, at most the modulus
    // length - 11 bytes); a null out answers the length, the key signing all the same.
    QXR RSASignData(const BYTE* data, ULONG dataLength, BYTE* out, ULONG* length);
    // The signing pair's SM2 signature of a 32-byte digest.
    QXR EccSignData(const BYTE* digest, ULONG digestLength, ECCSIGNATUREBLOB* signature);

    // Decryption with a pair's private key on the key (SKeyContainerDecrypt.cpp). SM2: the
    // plaintext has CipherLen bytes; a null out answers that length without the card, a
    // smaller *length gets it with QXR_BUFFER_TOO_SMALL. QXR_KEYPAIR_NOT_EXISTS when the
    // pair holds no key.
    QXR ECCDecrypt(const ECCCIPHERBLOB* cipher, BYTE* out, ULONG* length, bool bSign);

    // Key import (SKeyContainerImport.cpp). A session key of ulAlgID wrapped under the
    // signing (bSign) or the encryption pair's public key, unwrapped on the key into a new
    // session key on the device alone. QXR_INVALID_PARAM when an SM2 blob's CipherLen reaches
    // beyond length, QXR_INVALID_DATA when the unwrapped key is too short.
    QXR ImportSessionKey(ULONG ulAlgID, bool bSign, const BYTE* wrapped, ULONG length,
                         CSKeyRef<CSKeySymmKey>* key);
    // An RSA key pair as PKCS#1 DER, encrypted (CBC, zero IV, PKCS#5) under a session key of
    // ulAlgID that is wrapped under the RSA signing pair, into the encryption pair.
    // QXR_OBJECT_ERROR when the signing pair is not RSA; SAR_FAIL or SAR_INDATAERR as they are
    // for DER that is no such key.
    QXR ImportRSAKeyPair(ULONG ulAlgID, const BYTE* wrappedKey, ULONG wrappedLength,
                         const BYTE* encrypted, ULONG encryptedLength);
    // An SM2 pair in an envelope whose session key is wrapped under the SM2 signing pair,
    // into the encryption pair. An envelope of other than 256 bits changes nothing.
    QXR ImportECCPrivateKey(const ENVELOPEDKEYBLOB* envelope);

    // Session keys made with the signing pair (SKeyContainerAgreement.cpp). A new key drawn
    // from the token into key and handed out wrapped under a caller's RSA public key; a null
    // out answers the wrapped length.
    QXR GenExportSessionKey(CSKeySymmKey* key, const RSAPUBLICKEYBLOB* publicKey, BYTE* out,
                            ULONG* length);
    // SM2 key agreement with the signing pair, the token computing: the initiator's first
    // step through the agreement, the responder's one step, the initiator's last step. The
    // agreed key of ulAlgID goes to key (room *keyLength); an algorithm no new key is made
    // for is QXR_ALG_NOT_SUPPORTED before the token is asked.
    QXR GenerateAgreementDataWithECC(CSKeyAgreement* agreement, const BYTE* pbID, ULONG ulIDLen,
                                     ECCPUBLICKEYBLOB* pTempECCPubKeyBlob);
    QXR GenerateAgreementDataAndKeyWithECC(std::uint8_t* key, std::uint32_t* keyLength,
                                           ULONG ulAlgID,
                                           const ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                           const ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                           ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, const BYTE* pbID,
                                           ULONG ulIDLen, const BYTE* pbSponsorID,
                                           ULONG ulSponsorIDLen);
    QXR GenerateKeyWithECC(CSKeyAgreement* agreement, std::uint8_t* key, std::uint32_t* keyLength,
                           const ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                           const ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, const BYTE* pbID,
                           ULONG ulIDLen);

    std::uint8_t GetContainerIndex() const { return m_bContainerIndex; }
    std::uint16_t GetPriKeyID(bool bSign) const;
    std::uint16_t GetPubKeyID(bool bSign) const;
    std::uint16_t GetCertID(bool bSign) const;

private:
    ~CSKeyContainer() override = default;

    // The container's name as held in the record copy.
    std::string _Name() const;
    // Writes the record copy back at the object's index.
    QXR _UpdateContainerInfo();
    // Binds the object to no record after a failed creation; answers usrv.
    QXR _ForgetRecord(QXR usrv);
    // Reads the record again; QXR_CONTAINER_NOT_EXISTS when it is no longer in use under
    // this container's name (deleted, or another container took the index). The copy is
    // kept as it was on any failure.
    QXR _ReloadContainInfo();
    // The SM2 key files of the encryption pair.
    QXR _ImportEccPriKey(const BYTE* key, ULONG length);
    QXR _ImportEccPublicKey(const ECCPUBLICKEYBLOB& publicKey);
    // The record of an encryption pair imported with that card algorithm, written back.
    QXR _RecordImportedPair(std::uint8_t cardAlgorithm);
    // Marks the pair present with its usage and card algorithm in the record copy; in the
    // PKCS#11 application also with the attributes that side takes for a pair it did not
    // make (wrapping only for the encryption pair).
    void _MarkPairMade(std::uint32_t pair, std::uint8_t usage, std::uint8_t cardAlgorithm);
    // After a failed first import: the pair's certificate file is gone, the record copy's
    // flag goes too.
    void _ForgetCertificate(std::uint32_t pair);

    ContainerInfoRecord m_containerInfo{};
    std::uint8_t m_bContainerIndex = kNoContainerIndex;
    CSKeyRef<CSKeyApplication> m_pSKeyApplication;
    CSKeyRef<CSKeyDevice> m_pSKDevice;
};
