// Keys brought into a container in wrapped form: session keys unwrapped by a pair's private key
// on the key, and key pairs whose session key the signing pair unwraps, written into the
// encryption pair's files once their values are found to make one key. Unwrapped keys and
// decrypted DER stay in buffers wiped when freed.
#include <algorithm>
#include <cstring>

#include "device/Device.h"
#include "skf/container/KeyBlobAsn1.h"
#include "skf/container/SKeyContainer.h"
#include "skf/crypto/SKeySymmKey.h"
#include "skf/frame/QXK310GMUtil.h"
#include "skf/frame/SKFLog.h"
#include "skf/frame/SKFMethodLines.h"
#include "softcrypto/Pkcs1V15.h"
#include "softcrypto/RsaKeyConsistency.h"
#include "softcrypto/Sm2Curve.h"

namespace {

// Card algorithm codes as the record's algorithm field holds them; the RSA paths read a modulus of
// 128 bytes for kCardRSA1024 and 256 for any other code.
constexpr std::uint8_t kCardRSA1024 = 0xA1;
constexpr std::uint8_t kCardRSA2048 = 0xA2;
constexpr std::uint8_t kCardSM2 = 0xA4;
// Every session-key algorithm takes a 16-byte key.
constexpr std::uint32_t kSessionKeyLength = 16;
// Room for an unwrapped session key and for the raw RSA block in ImportSessionKey;
// ImportRSAKeyPair takes kRSAUnwrapRoom for its raw block.
constexpr std::uint32_t kUnwrapRoom = 256;
constexpr std::uint32_t kRSAUnwrapRoom = 2048;
constexpr std::uint32_t kSM2KeyBits = 256;
constexpr std::uint32_t kSM2KeyLength = 32;
// 'd' 20 d.
constexpr std::uint32_t kSM2PrivateFileLength = 2 + kSM2KeyLength;
// 'x' 20 X 'y' 20 Y.
constexpr std::uint32_t kSM2PublicFileLength = 2 * (2 + kSM2KeyLength);
constexpr std::uint32_t kFileModePlain = 1;
constexpr std::uint32_t kFileModeSecure = 2;
// The card's output in this mode still carries its PKCS#1 v1.5 padding, which Pkcs1V15Decode
// removes here.
constexpr std::uint32_t kDecryptModeRaw = 1;
// Answered when the container type is neither SM2 nor RSA, as it is while the container holds no
// key pair.
constexpr ULONG kSKFKeyTypeError = SAR_KEYINFOTYPEERR;

bool AllZero(const std::uint8_t* bytes, std::size_t length) {
    return std::all_of(bytes, bytes + length, [](std::uint8_t b) { return b == 0; });
}

// A DER SEQUENCE whose long-form length claims more octets than follow (padding cut the data
// short) gets the length of what follows; an INTEGER of 6 octets right after it becomes the
// NULL it then stands for.
void RepairDerLength(std::uint8_t* der, std::uint32_t length) {
    if (length < 2 || der[0] != 0x30) return;
    // Only long forms of two or three length octets are touched: der[1] = 0x82 gives a count of 2,
    // while a short form such as 30 10 gives 16 and leaves der unchanged.
    const std::uint32_t count = der[1] & 0x7F;
    if ((count != 2 && count != 3) || length < count + 2) return;
    std::uint32_t declared = 0;
    for (std::uint32_t i = 0; i < count; ++i) declared = declared << 8 | der[2 + i];
    const std::uint32_t actual = length - count - 2;
    // A declared length that is not more than what follows is left as it is.
    if (declared <= actual) return;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Example: 30 82 01 2C followed by 196 octets (length 200) declares 300 against an actual
        // 196, so the two octets become 00 C4.
        der[2 + i] = static_cast<std::uint8_t>(actual >> (8 * (count - 1 - i)));
    }
    std::uint8_t* after = der + 2 + count;
    if (actual >= 2 && after[0] == 0x04 && after[1] == 0x06) {
        after[0] = 0x05;
        after[1] = 0x00;
    }
}

// The card's RSA public key file: 'n' with BitLen / 8 bytes, 'e' with 4.
void RSAPublicKeyFile(const RSAPRIVATEKEYBLOB& blob, CWipedBuffer* file) {
    // The modulus stands right-aligned in blob.Modulus, so its last modulusLength bytes are
    // copied.
    const std::uint32_t modulusLength = blob.BitLen / 8;
    std::uint8_t* out = file->Data();
    out[0] = 'n';
    out[1] = static_cast<std::uint8_t>(modulusLength);
    std::memcpy(out + 2, blob.Modulus + sizeof blob.Modulus - modulusLength, modulusLength);
    out[2 + modulusLength] = 'e';
    out[3 + modulusLength] = sizeof blob.PublicExponent;
    // The file fills modulusLength + 4 + sizeof PublicExponent bytes; ImportRSAKeyPair allocates
    // bits / 8 + 8, which holds it for a 4-byte exponent field.
    std::memcpy(out + 4 + modulusLength, blob.PublicExponent, sizeof blob.PublicExponent);
}

// An SM2 private key and the public key that comes with it make a pair only when the
// public key is d G.
bool Sm2PairAgrees(const std::uint8_t* d, std::uint32_t length, const ECCPUBLICKEYBLOB& publicKey) {
    // A private key of any length but 32 is no pair; the coordinates are taken from the last 32
    // bytes of their fields.
    return length == kSM2KeyLength &&
           Sm2KeyPairAgrees(d, publicKey.XCoordinate + sizeof publicKey.XCoordinate - kSM2KeyLength,
                            publicKey.YCoordinate + sizeof publicKey.YCoordinate - kSM2KeyLength);
}

}  // namespace

// The container's type, not bSign, picks how the blob is unwrapped; bSign only picks whose private
// key file the card uses. A new session key is made only once unwrapping has succeeded.
QXR CSKeyContainer::ImportSessionKey(ULONG ulAlgID, bool bSign, const BYTE* wrapped, ULONG length,
                                     CSKeyRef<CSKeySymmKey>* key) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyContainer::ImportSessionKey", &usrv);
    if (!wrapped || !key) return usrv = QXR_INVALID_PARAM;
    // The caller's reference is emptied first, so any failure below leaves it holding no key.
    key->Reset();
    ULONG type = 0;
    // GetContainerType fails once the container is gone, so no card operation runs for a deleted
    // container.
    usrv = GetContainerType(&type);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "ImportSessionKey Failed. usrv = 0x%08x", usrv);
        return usrv;
    }
    const std::uint16_t fileId = GetPriKeyID(bSign);
    IDevice* device = m_pSKDevice->GetIDevice();
    CSecretBytes<kUnwrapRoom> unwrapped;
    std::uint32_t keyLength = unwrapped.Size();
    if (type == CONTAINER_TYPE_SM2) {
        // The blob must hold its fixed part and all CipherLen bytes before the card is given it.
        const auto* cipher = reinterpret_cast<const ECCCIPHERBLOB*>(wrapped);
        if (!EccCipherBlobFits(cipher, length)) return usrv = QXR_INVALID_PARAM;
        usrv = device->EccDecrypt(fileId, cipher, unwrapped.Data(), &keyLength);
        if (usrv != QXR_OK) {
            SKF_LOG(LOG_ERR, "EccDecrypt Failed. usrv = 0x%08x", usrv);
            return usrv;
        }
    } else if (type == CONTAINER_TYPE_RSA) {
        CSecretBytes<kUnwrapRoom> block;
        std::uint32_t blockLength = block.Size();
        usrv = device->AsymDecrypt(fileId, wrapped, length, block.Data(), &blockLength,
                                   kDecryptModeRaw);
        if (usrv != QXR_OK) {
            SKF_LOG(LOG_ERR, "AsymDecrypt Failed. usrv = 0x%08x", usrv);
            return usrv;
        }
        const std::uint32_t pair = bSign ? KEY_PAIR_SIGNATURE : KEY_PAIR_EXCHANGE;
        // The modulus length comes from the chosen pair's card algorithm in the record copy:
        // kCardRSA1024 gives 128, any other code 256.
        const std::uint32_t modulusLength =
            m_containerInfo.algorithm[pair] == kCardRSA1024 ? 128 : 256;
        usrv = Pkcs1V15Decode(block.Data(), blockLength, kPkcs1BlockTypeEncryption, modulusLength,
                              unwrapped.Data(), &keyLength);
        if (usrv != QXR_OK) return usrv;
    } else {
        return usrv = kSKFKeyTypeError;
    }
    // SetSymKey is given no length, so at least 16 bytes must be there; a longer unwrapped key
    // passes.
    if (keyLength < kSessionKeyLength) {
        SKF_LOG(LOG_ERR, "The unwrapped key is too short. Length = %d", keyLength);
        return usrv = QXR_INVALID_DATA;
    }
    auto made = CSKeyRef<CSKeySymmKey>::Adopt(new CSKeySymmKey(m_pSKDevice.Get(), ulAlgID));
    usrv = made->SetSymKey(unwrapped.Data());
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "SetSymKey(Algo:%d) Failed. usrv = 0x%08x", ulAlgID, usrv);
        return usrv;
    }
    *key = std::move(made);
    return usrv;
}

// Unwraps the envelope's session key with the signing pair and decrypts the private key with it.
// The key is checked against the envelope's public key, and only then are the encryption pair's
// private file, its public file and the record written, in that order.
QXR CSKeyContainer::ImportECCPrivateKey(const ENVELOPEDKEYBLOB* envelope) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyContainer::ImportECCPrivateKey", &usrv);
    if (!envelope) return usrv = QXR_INVALID_PARAM;
    // Both sizes are checked before anything is decrypted or written, so that a bad envelope
    // leaves the pair there whole.
    if (envelope->ulBits != kSM2KeyBits) {
        SKF_LOG(LOG_ERR, "The ulBits is wrong! ulBits = %d", envelope->ulBits);
        return usrv = QXR_INVALID_PARAM;
    }
    if (envelope->PubKey.BitLen != kSM2KeyBits) {
        SKF_LOG(LOG_ERR, "The PubKey's BitLen is wrong! PubKey.BitLen = %d",
                envelope->PubKey.BitLen);
        return usrv = QXR_INVALID_PARAM;
    }
    const ECCCIPHERBLOB& cipher = envelope->ECCCipherBlob;
    CSKeyRef<CSKeySymmKey> sessionKey;
    // The length passed is the blob's own size from its CipherLen, so the fit check in
    // ImportSessionKey always passes here.
    usrv = ImportSessionKey(envelope->ulSymmAlgID, true, reinterpret_cast<const BYTE*>(&cipher),
                            static_cast<ULONG>(EccCipherBlobSize(cipher.CipherLen)), &sessionKey);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "ImportSessionKey failed. usrv = 0x%08x", usrv);
        return usrv;
    }
    // Zeroed parameters: no IV and padding type 0, where ImportRSAKeyPair sets a 16-byte IV and
    // type 1.
    const BLOCKCIPHERPARAM noIV{};
    usrv = sessionKey->DecryptInit(&noIV);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "DecryptInit Failed. usrv = 0x%08x", usrv);
        return usrv;
    }
    // The private key's ciphertext fills the 64-byte field, or stands right-aligned in it.
    const BYTE* encrypted = envelope->cbEncryptedPriKey;
    // A non-zero first half means all 64 bytes are ciphertext; an all-zero first half means only
    // the last 32 are.
    const bool fullField = !AllZero(encrypted, kSM2KeyLength);
    CSecretBytes<2 * kSM2KeyLength> plain;
    std::uint32_t plainLength = plain.Size();
    usrv = fullField ? sessionKey->Decrypt(encrypted, 2 * kSM2KeyLength, plain.Data(), &plainLength)
                     : sessionKey->Decrypt(encrypted + kSM2KeyLength, kSM2KeyLength, plain.Data(),
                                           &plainLength);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "Ecc Decrypt failed. usrv = 0x%08x", usrv);
        return usrv;
    }
    if (fullField) {
        // A 64-byte plaintext whose first half is zero holds the key in its second half, which is
        // moved to the front; otherwise the first 32 bytes are taken. Either way 32 bytes go on.
        if (AllZero(plain.Data(), kSM2KeyLength)) {
            std::memmove(plain.Data(), plain.Data() + kSM2KeyLength, kSM2KeyLength);
        }
        plainLength = kSM2KeyLength;
    }
    // Nothing is written unless the pair agrees, so that a bad pair leaves the old one whole.
    if (!Sm2PairAgrees(plain.Data(), plainLength, envelope->PubKey)) {
        SKF_LOG(LOG_INF, "The envelope's private and public keys are no pair.");
        return usrv = QXR_INVALID_PARAM;
    }
    usrv = _ImportEccPriKey(plain.Data(), plainLength);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "_ImportEccPriKey Failed. usrv = 0x%08x", usrv);
        return usrv;
    }
    usrv = _ImportEccPublicKey(envelope->PubKey);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "_ImportEccPublicKey Failed. usrv = 0x%08x", usrv);
        return usrv;
    }
    // Records the encryption pair as SM2, written back only after both key files are written.
    return usrv = _RecordImportedPair(kCardSM2);
}

// The length is refused before anything is built; the file is 34 bytes ('d', 32 and the key),
// written in secure mode at offset 0 of the encryption pair's private file.
QXR CSKeyContainer::_ImportEccPriKey(const BYTE* key, ULONG length) {
    if (length != kSM2KeyLength) return QXR_INVALID_PARAM;
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyContainer::_ImportEccPriKey", &usrv);
    CSecretBytes<kSM2PrivateFileLength> file;
    file[0] = 'd';
    file[1] = kSM2KeyLength;
    std::memcpy(file.Data() + 2, key, kSM2KeyLength);
    return usrv = m_pSKDevice->GetIDevice()->WriteFile(GetPriKeyID(false), 0, file.Data(),
                                                       file.Size(), kFileModeSecure);
}

// BitLen is checked here too, so a key of another size is refused from any caller; the file is 66
// bytes ('x', 32, X, 'y', 32, Y), each coordinate taken from the last 32 bytes of its field.
QXR CSKeyContainer::_ImportEccPublicKey(const ECCPUBLICKEYBLOB& publicKey) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyContainer::_ImportEccPublicKey", &usrv);
    if (publicKey.BitLen != kSM2KeyBits) {
        SKF_LOG(LOG_ERR, "The PubKey's BitLen is wrong! PubKey.BitLen = %d", publicKey.BitLen);
        return usrv = QXR_INVALID_PARAM;
    }
    std::uint8_t file[kSM2PublicFileLength] = {'x', kSM2KeyLength};
    std::memcpy(file + 2, publicKey.XCoordinate + sizeof publicKey.XCoordinate - kSM2KeyLength,
                kSM2KeyLength);
    file[2 + kSM2KeyLength] = 'y';
    file[3 + kSM2KeyLength] = kSM2KeyLength;
    std::memcpy(file + 4 + kSM2KeyLength,
                publicKey.YCoordinate + sizeof publicKey.YCoordinate - kSM2KeyLength,
                kSM2KeyLength);
    return usrv = m_pSKDevice->GetIDevice()->WriteFile(GetPubKeyID(false), 0, file, sizeof file,
                                                       kFileModePlain);
}

QXR CSKeyContainer::_RecordImportedPair(std::uint8_t cardAlgorithm) {
    // Always the encryption pair, with exchange usage, whatever algorithm was imported.
    _MarkPairMade(KEY_PAIR_EXCHANGE, KEY_USAGE_EXCHANGE, cardAlgorithm);
    // A failed write returns with the copy already marked; the object-change event is raised only
    // after the record is on the card.
    const QXR usrv = _UpdateContainerInfo();
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "UpdateContainerInfo failed! usrv = 0x%08x, Container : %s", usrv,
                _Name().c_str());
        return usrv;
    }
    m_pSKeyApplication->SetObjectChangeEvent();
    return usrv;
}

QXR CSKeyContainer::ImportRSAKeyPair(ULONG ulAlgID, const BYTE* wrappedKey, ULONG wrappedLength,
                                     const BYTE* encrypted, ULONG encryptedLength) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyContainer::ImportRSAKeyPair", &usrv);
    if (!wrappedKey || !encrypted) return usrv = QXR_INVALID_PARAM;
    // The record is read again, so the signing pair's algorithm checked below is the card's
    // current one.
    usrv = _ReloadContainInfo();
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "_ReloadContainInfo failed! usrv = 0x%08x, Container : %s", usrv,
                _Name().c_str());
        return usrv;
    }
    const std::uint8_t signAlgorithm = m_containerInfo.algorithm[KEY_PAIR_SIGNATURE];
    if (signAlgorithm != kCardRSA1024 && signAlgorithm != kCardRSA2048) {
        SKF_LOG(LOG_ERR, "The SignKey's algID is wrong!");
        return usrv = QXR_OBJECT_ERROR;
    }
    // kCardRSA1024 gives a 128-byte modulus and kCardRSA2048 256; it sets the block length
    // Pkcs1V15Decode expects.
    const std::uint32_t modulusLength = signAlgorithm == kCardRSA1024 ? 128 : 256;
    IDevice* device = m_pSKDevice->GetIDevice();
    CWipedBuffer block;
    if (!block.Allocate(kRSAUnwrapRoom)) return usrv = QXR_NO_MEMORY;
    std::uint32_t blockLength = kRSAUnwrapRoom;
    usrv = device->AsymDecrypt(GetPriKeyID(true), wrappedKey, wrappedLength, block.Data(),
                               &blockLength, kDecryptModeRaw);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "AsymDecrypt failed! usrv = 0x%08x", usrv);
        return usrv;
    }
    CSecretBytes<kUnwrapRoom> unwrapped;
    std::uint32_t keyLength = unwrapped.Size();
    usrv = Pkcs1V15Decode(block.Data(), blockLength, kPkcs1BlockTypeEncryption, modulusLength,
                          unwrapped.Data(), &keyLength);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "Pkcs1V15Decode failed! usrv = 0x%08x", usrv);
        return usrv;
    }
    if (keyLength < kSessionKeyLength) {
        SKF_LOG(LOG_ERR, "The unwrapped key is too short. Length = %d", keyLength);
        return usrv = QXR_INVALID_DATA;
    }
    auto sessionKey = CSKeyRef<CSKeySymmKey>::Adopt(new CSKeySymmKey(m_pSKDevice.Get(), ulAlgID));
    usrv = sessionKey->SetSymKey(unwrapped.Data());
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "SetSymKey failed! usrv = 0x%08x", usrv);
        return usrv;
    }
    // A 16-byte IV left all zero and padding type 1, matching the CBC, zero IV, PKCS#5 form the
    // encrypted DER must be in.
    BLOCKCIPHERPARAM param{};
    param.IVLen = 16;
    param.PaddingType = 1;
    usrv = sessionKey->DecryptInit(&param);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "DecryptInit failed! usrv = 0x%08x", usrv);
        return usrv;
    }
    std::uint32_t derLength = 0;
    // A first Decrypt with a null out answers the DER length. The buffer takes at least 1 byte, so
    // a zero answer still allocates, and the second call then decrypts.
    usrv = sessionKey->Decrypt(encrypted, encryptedLength, nullptr, &derLength);
    CWipedBuffer der;
    if (usrv == QXR_OK && !der.Allocate(std::max<std::uint32_t>(derLength, 1))) {
        SKF_LOG(LOG_ERR, "Memory wrong!");
        return usrv = QXR_NO_MEMORY;
    }
    if (usrv == QXR_OK) {
        usrv = sessionKey->Decrypt(encrypted, encryptedLength, der.Data(), &derLength);
    }
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "Decrypt failed! usrv = 0x%08x", usrv);
        return usrv;
    }
    // The length is repaired before parsing, so DER whose SEQUENCE length claims more than the
    // padding left still parses.
    RepairDerLength(der.Data(), derLength);
    CWipedBuffer blobBytes;
    if (!blobBytes.Allocate(sizeof(RSAPRIVATEKEYBLOB))) return usrv = QXR_NO_MEMORY;
    auto* blob = reinterpret_cast<RSAPRIVATEKEYBLOB*>(blobBytes.Data());
    ULONG bits = 0;
    usrv = GetRsaPriKeyFromAsn1(der.Data(), derLength, blob, &bits);
    if (usrv != SAR_OK) {
        SKF_LOG(LOG_ERR, "GetRsaPriKeyFromAsn1 failed.");
        return usrv;
    }
    // The key's values are checked to agree before the costlier primality test, and both checks
    // come before any file is written.
    if (!RsaPrivateKeyValuesAgree(RsaValuesOfBlob(*blob))) {
        SKF_LOG(LOG_INF, "The RSA key's values do not agree.");
        return usrv = QXR_INVALID_PARAM;
    }
    bool primesArePrime = false;
    // The primality test draws its randomness from FillSystemRandom; a failure of the test itself
    // is its own error, apart from primes found not prime.
    usrv = RsaPrivateKeyPrimesArePrime(RsaValuesOfBlob(*blob), FillSystemRandom, &primesArePrime);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "RsaPrivateKeyPrimesArePrime failed! usrv = 0x%08x", usrv);
        return usrv;
    }
    if (!primesArePrime) {
        SKF_LOG(LOG_INF, "The RSA key's primes are not both prime.");
        return usrv = QXR_INVALID_PARAM;
    }
    const STDALGID algId = bits == 1024 ? STD_ALG_RSA_1024 : STD_ALG_RSA_2048;
    CWipedBuffer publicFile;
    CWipedBuffer privateFile;
    std::uint32_t privateLength = 0;
    // bits / 8 + 8 holds 'n', its length byte, the modulus, 'e', its length byte and 4 exponent
    // bytes: 264 bytes for 2048 bits, 136 for 1024.
    if (!publicFile.Allocate(bits / 8 + 8)) {
        SKF_LOG(LOG_ERR, "Memory wrong!");
        return usrv = QXR_NO_MEMORY;
    }
    RSAPublicKeyFile(*blob, &publicFile);
    // GetTLVDataFromPriKey is called twice: first with a null buffer for the private file's
    // length, then to fill a buffer of that size.
    usrv = GetTLVDataFromPriKey(algId, blob, nullptr, &privateLength);
    if (usrv == QXR_OK && !privateFile.Allocate(privateLength)) usrv = QXR_NO_MEMORY;
    if (usrv == QXR_OK)
        usrv = GetTLVDataFromPriKey(algId, blob, privateFile.Data(), &privateLength);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "GetTLVDataFromPriKey Failed! usrv = 0x%08x", usrv);
        return usrv;
    }
    // The public file is written before the private one, each at offset 0 of the encryption pair's
    // files; the public file's length is the whole allocated buffer.
    usrv = device->WriteFile(GetPubKeyID(false), 0, publicFile.Data(),
                             static_cast<std::uint32_t>(publicFile.Size()), kFileModePlain);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "WriteFile PublicKey failed! usrv = 0x%08x", usrv);
        return usrv;
    }
    usrv = device->WriteFile(GetPriKeyID(false), 0, privateFile.Data(), privateLength,
                             kFileModeSecure);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "WriteFile PrivateKey failed! usrv = 0x%08x", usrv);
        return usrv;
    }
    return usrv = _RecordImportedPair(bits == 1024 ? kCardRSA1024 : kCardRSA2048);
}
