// One opened key. Every operation on a key ends in IDevice::SendAPDU. The order of the
// operations is the interface: every deliverable that shares a device object relies on it.
#pragma once

#include <cstdint>

#include "device/CardStateKeeper.h"
#include "device/CommandBuilder.h"
#include "device/DeviceRecords.h"
#include "device/EccBlob.h"
#include "platform/InProcessSharedPreference.h"
#include "platform/StatusCode.h"
#include "softcrypto/AlgorithmId.h"

// The largest slot id a device is opened with, and so the most keys present at once.
inline constexpr std::uint32_t QX_MAX_DEV_SUM = 8;

// Buffers that the device layer hands to its callers are allocated with new[] and
// freed with IDevice::FreeBuffer.
class IDevice : public IPINStateValidator {
public:
    virtual ~IDevice() = default;
    // Reads the version from the card while it is not known; 0 stays unknown.
    virtual QXR GetCOSVersion(std::uint16_t* version) = 0;
    virtual void Release() = 0;
    virtual void FreeBuffer(std::uint8_t** buffer) = 0;
    virtual void Close() = 0;
    // A DeviceType; a device without a transport answers QXR_NOT_SUPPORTED.
    virtual std::uint32_t GetDevType() = 0;
    // Upper-case hexadecimal text of at most 259 characters and a terminator.
    virtual QXR GetATR(char* text) = 0;
    // Takes the device's cross-process mutex; recursive for the owning thread.
    virtual QXR Lock(std::uint32_t timeoutMs) = 0;
    virtual QXR Unlock() = 0;
    // Whether this process takes the key's holder to be stuck: its waits for the key are
    // short, and it said once that the key is kept.
    virtual bool HolderTakenToBeStuck() = 0;
    virtual QXR ReservedAfterUnlock() = 0;
    // The device path as it was opened; path holds kMaxDevicePath characters.
    virtual QXR GetDevName(char* path) = 0;
    virtual QXR GetSlotID(std::uint32_t* slotId) = 0;
    // Exchanges one command: *replyLength is the reply's capacity on entry and the
    // length of the data (never the status word) on return.
    virtual QXR SendAPDU(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* reply,
                         std::uint32_t* replyLength, std::uint32_t timeMode) = 0;

    // Device information.
    virtual QXR GetDevInfo(DevInfoRecord* info) = 0;
    virtual QXR GetAlgCapability(std::uint32_t* first, std::uint32_t* second,
                                 std::uint32_t* third) = 0;
    virtual QXR SetInfoBlock(const std::uint8_t* block, bool write) = 0;
    virtual QXR GetInfoBlock(std::uint8_t* block, bool read) = 0;
    virtual QXR SetLabel(const char* label) = 0;
    virtual QXR GetLabel(char* label) = 0;
    virtual QXR SetSNReadMode(std::uint32_t mode) = 0;
    virtual QXR GetSN(char* serial, std::uint32_t mode) = 0;
    virtual QXR GetSNAndCustomerID(char* serial, std::uint16_t* customerId) = 0;
    // The identity another open read (COS version, compile date, serial-number record) is
    // asked of the key once, under the caller's hold of it; replaced tells whether the key
    // answered another serial-number record, which the device takes from then on.
    virtual QXR ConfirmSerialRecord(bool* replaced) = 0;
    virtual QXR GetChallenge(std::uint8_t* out, std::uint32_t count) = 0;
    virtual QXR WriteProtectedKey(STDALGID algId, const std::uint8_t* key,
                                  std::uint32_t length) = 0;
    virtual QXR GetConfigByte(std::uint8_t* config) = 0;

    // Device authentication and PINs.
    virtual QXR ChangeDevAuthKey(const std::uint8_t* key, std::uint32_t length) = 0;
    virtual QXR DevAuth(const std::uint8_t* data, std::uint32_t length) = 0;
    virtual QXR GetPinTryCounter(std::uint32_t* remaining, std::uint32_t pinType) = 0;
    virtual QXR VerifyPIN(const char* pin, std::uint32_t pinType) = 0;
    virtual QXR GetPINInfo(PINInfo* info, bool user) = 0;
    // 1 while the user PIN of this key is verified, as any process last saw it.
    int IsPINCached() override = 0;
    virtual QXR ChangePIN(const char* oldPin, const char* newPin, std::uint32_t pinType) = 0;
    virtual QXR UnblockPIN(const char* soPin, const char* newUserPin) = 0;
    virtual QXR ClearSecureState() = 0;
    // The count of the changes of a PIN on the key, to keep with the PIN the card took: read
    // before the PIN is sent, or after a change under the hold that sent it. 0 where the key
    // keeps none.
    virtual std::uint64_t PINChangeMark(std::uint32_t pinType) = 0;
    // A PIN the caller kept since mark, sent again under one hold only when nothing says it
    // may be stale: the PIN not changed through any process since mark, and its try counter,
    // read with a command that spends no try, at its maximum (below it, a wrong PIN came
    // first). Otherwise nothing is sent and the answer is QXR_KEPT_PIN_STALE, so that no kept
    // PIN spends a try the user did not spend.
    virtual QXR VerifyKeptPIN(const char* pin, std::uint32_t pinType, std::uint64_t mark) = 0;
    // The same rule for a caller that sends a kept PIN in another command, under the hold it
    // keeps to the command: QXR_OK when the PIN kept since mark may be sent, else
    // QXR_KEPT_PIN_STALE or the failure of the counter's reading.
    virtual QXR MaySendKeptPIN(std::uint32_t pinType, std::uint64_t mark) = 0;

    // Applications and files.
    virtual QXR CreateFile(std::uint32_t fileKind, std::uint16_t fileId, std::uint32_t size,
                           std::uint32_t readRights, std::uint32_t writeRights, bool zero) = 0;
    virtual QXR CreateApp(std::uint16_t dfId, std::uint32_t dfSize, std::uint32_t unused1,
                          std::uint32_t unused2, const char* soPin, std::uint32_t soTries,
                          const char* userPin, std::uint32_t userTries) = 0;
    virtual QXR CreateAppFiles(const char* soPin, std::uint32_t soTries, const char* userPin,
                               std::uint32_t userTries, bool configFile) = 0;
    virtual QXR DeleteApplication(std::uint16_t dfId) = 0;
    virtual QXR CreateContainerKeyFiles(std::uint32_t index, bool exchangePair, bool signPair,
                                        bool deleteCerts) = 0;
    virtual QXR DeleteContainerKeyFiles(std::uint32_t index) = 0;
    virtual QXR DeleteFile(std::uint16_t fileId) = 0;
    virtual QXR SelectFile(std::uint16_t fileId) = 0;
    virtual QXR ReadFile(std::uint16_t fileId, std::uint32_t offset, std::uint8_t* out,
                         std::uint32_t* length, std::uint32_t mode) = 0;
    virtual QXR WriteFile(std::uint16_t fileId, std::uint32_t offset, const std::uint8_t* data,
                          std::uint32_t length, std::uint32_t mode) = 0;

    // Asymmetric operations.
    virtual QXR GenAsymKeyPair(STDALGID algId, std::uint16_t pubFileId, std::uint16_t priFileId,
                               std::uint8_t** publicKey, std::uint32_t* length) = 0;
    virtual QXR ReservedAfterGenAsymKeyPair() = 0;
    // The key file's two items with 2-byte lengths; *length: out's room on entry (266 bytes
    // hold every key), the key's length on return, or the length needed with
    // QXR_BUFFER_TOO_SMALL.
    virtual QXR ExportPublicKey(std::uint16_t pubFileId, std::uint8_t* out,
                                std::uint32_t* length) = 0;
    virtual QXR AsymKeyOperation(bool isPublic, STDALGID algId, std::uint16_t keyFileId,
                                 const std::uint8_t* data, std::uint32_t length) = 0;
    virtual QXR RSASignData(std::uint16_t priFileId, const std::uint8_t* data, std::uint32_t length,
                            std::uint8_t* out, std::uint32_t* outLength) = 0;
    virtual QXR VerifySign(const std::uint8_t* publicKey, std::uint32_t keyLength,
                           const std::uint8_t* expected, std::uint32_t expectedLength,
                           const std::uint8_t* signature, std::uint32_t signatureLength) = 0;
    virtual QXR VerifyByKeyFile(std::uint16_t pubFileId, const std::uint8_t* expected,
                                std::uint32_t expectedLength, const std::uint8_t* signature,
                                std::uint32_t signatureLength) = 0;
    virtual QXR RSAVerify(const std::uint8_t* publicKey, std::uint32_t keyLength,
                          const std::uint8_t* signature, std::uint32_t signatureLength,
                          std::uint8_t* out, std::uint32_t* outLength) = 0;
    virtual QXR PublicKeyEncrypt(std::uint16_t keyFileId, const std::uint8_t* data,
                                 std::uint32_t length, std::uint8_t* out, std::uint32_t* outLength,
                                 bool rsa) = 0;
    virtual QXR AsymDecrypt(std::uint16_t priFileId, const std::uint8_t* data, std::uint32_t length,
                            std::uint8_t* out, std::uint32_t* outLength, std::uint32_t mode) = 0;
    virtual QXR ImportSessionKey(std::uint16_t wrappingKeyId, STDALGID algId,
                                 const std::uint8_t* key, std::uint32_t length,
                                 std::uint16_t* keyId) = 0;
    // *wrappedLength is the wrapped key's capacity on entry and its length on return.
    virtual QXR ExtPubKeyEncrypt(STDALGID algId, const std::uint8_t* publicKey,
                                 std::uint8_t* wrappedKey, std::uint32_t* wrappedLength,
                                 std::uint32_t* keyLength, std::uint16_t* keyId) = 0;
    virtual QXR DestroySessionKey(std::uint16_t keyId) = 0;
    virtual QXR GenerateAgreementDataWithECC(std::uint8_t* value, std::uint32_t valueSize,
                                             std::uint8_t* tempPublicKey) = 0;
    virtual QXR GenerateAgreementDataAndKeyWithECC(
        std::uint8_t* key, std::uint32_t* keyLength, std::uint32_t wantedKeyLength,
        std::uint16_t pubFileId, std::uint16_t priFileId, const std::uint8_t* sponsorPublicKey,
        const std::uint8_t* sponsorTempPublicKey, std::uint8_t* tempPublicKey,
        const std::uint8_t* idB, std::uint32_t idBLength, const std::uint8_t* idA,
        std::uint32_t idALength) = 0;
    virtual QXR GenerateKeyWithECC(std::uint8_t* key, std::uint32_t* keyLength,
                                   std::uint32_t wantedKeyLength, std::uint16_t pubFileId,
                                   std::uint16_t priFileId, const std::uint8_t* agreementValue,
                                   std::uint32_t valueLength, const std::uint8_t* publicKey,
                                   const std::uint8_t* tempPublicKey, const std::uint8_t* idB,
                                   std::uint32_t idBLength, const std::uint8_t* idA,
                                   std::uint32_t idALength) = 0;

    // Symmetric operations.
    virtual QXR EncryptInit(std::uint16_t keyId, std::uint32_t mode, const std::uint8_t* iv,
                            std::uint32_t ivLength) = 0;
    virtual QXR Encrypt(std::uint16_t keyId, const std::uint8_t* data, std::uint32_t length,
                        std::uint8_t* out, std::uint32_t* outLength) = 0;
    virtual QXR SymmEncryptDecrypt(std::uint16_t keyId, bool encrypt, const std::uint8_t* iv,
                                   std::uint32_t ivLength, const std::uint8_t* data,
                                   std::uint32_t length, std::uint8_t* out,
                                   std::uint32_t* outLength) = 0;
    virtual QXR DecryptInit(std::uint16_t keyId, std::uint32_t mode, const std::uint8_t* iv,
                            std::uint32_t ivLength) = 0;
    virtual QXR Decrypt(std::uint16_t keyId, const std::uint8_t* data, std::uint32_t length,
                        std::uint8_t* out, std::uint32_t* outLength) = 0;
    virtual QXR ReservedAfterDecrypt1() = 0;
    virtual QXR ReservedAfterDecrypt2() = 0;
    virtual QXR ReservedAfterDecrypt3() = 0;

    // Hashes on the card.
    virtual QXR Digest(STDALGID algId, const std::uint8_t* data, std::uint32_t length,
                       std::uint8_t* out, std::uint32_t* outLength) = 0;
    virtual QXR DigestInit(STDALGID algId) = 0;
    virtual QXR DigestUpdate(const std::uint8_t* data, std::uint32_t length) = 0;
    virtual QXR DigestFinal(const std::uint8_t* data, std::uint32_t length, std::uint8_t* out,
                            std::uint32_t* outLength) = 0;

    // Operations with keys that the caller passes in, and SM2.
    virtual QXR ExtECCEncrypt(const ECCPUBLICKEYBLOB* publicKey, const std::uint8_t* data,
                              std::uint32_t length, std::uint8_t* out,
                              std::uint32_t* outLength) = 0;
    virtual QXR ExtRSAPubKeyOperation(const std::uint8_t* publicKey, std::uint32_t keyLength,
                                      const std::uint8_t* data, std::uint32_t dataLength,
                                      std::uint8_t* out, std::uint32_t capacity) = 0;
    virtual QXR ExtRSAPriKeyOperation(const std::uint8_t* privateKey, std::uint32_t keyLength,
                                      const std::uint8_t* data, std::uint32_t dataLength,
                                      std::uint8_t* out, std::uint32_t capacity) = 0;
    virtual QXR EccDecrypt(std::uint16_t priFileId, const ECCCIPHERBLOB* cipher, std::uint8_t* out,
                           std::uint32_t* outLength) = 0;
    // signature receives r and s, 64 bytes.
    virtual QXR EccSignData(std::uint16_t priFileId, const std::uint8_t* hash,
                            std::uint32_t hashLength, std::uint8_t* signature) = 0;
    virtual QXR ExtEccSign(const std::uint8_t* privateKey, std::uint32_t keyLength,
                           const std::uint8_t* hash, std::uint32_t hashLength,
                           std::uint8_t* signature) = 0;
    virtual QXR ExtECCDecrypt(const std::uint8_t* privateKey, std::uint32_t keyLength,
                              const std::uint8_t* point, std::uint32_t pointLength,
                              const std::uint8_t* cipher, std::uint32_t cipherLength,
                              const std::uint8_t* hash, std::uint32_t hashLength, std::uint8_t* out,
                              std::uint32_t* outLength) = 0;
    virtual QXR ReservedAfterExtECCDecrypt() = 0;

    // More file and room operations.
    virtual QXR GetCurrentDFFid(std::uint16_t* dfId) = 0;
    virtual QXR GetFileInfo(FileInfo* info, std::uint32_t queryKind) = 0;
    virtual QXR GenExtRSAKey(std::uint32_t bits, std::uint8_t* out, std::uint32_t* length) = 0;
    virtual QXR CreateCert(std::uint16_t fileId, std::uint32_t size) = 0;
    virtual QXR DeleteCertFile(std::uint16_t fileId) = 0;
    virtual QXR GetTotalRoom(std::uint32_t* room) = 0;
    virtual QXR GetAvailableRoom(std::uint32_t* room) = 0;
    virtual QXR EraseDF() = 0;
    virtual QXR CreateBinaryFile(std::uint16_t fileId, std::uint32_t size) = 0;
    // A binary file that is read and updated only while the user PIN is verified.
    virtual QXR CreateUserBinaryFile(std::uint16_t fileId, std::uint32_t size) = 0;
    virtual QXR PrivateKeyOperation(std::uint16_t priFileId, const std::uint8_t* data,
                                    std::uint32_t length, std::uint8_t* out,
                                    std::uint32_t* outLength) = 0;
    virtual ICommandBuilder* GetCommandBuilder() = 0;

    // E-seal keys and cipher.
    virtual QXR EPSImportSymmKey(std::uint32_t keyIndex, bool first, const std::uint8_t* key,
                                 std::uint32_t length) = 0;
    virtual QXR EPSEncryptAndDecrypt(bool unpad, std::uint32_t keyIndex, std::uint32_t mode,
                                     bool encrypt, const std::uint8_t* iv, std::uint32_t ivLength,
                                     const std::uint8_t* data, std::uint32_t length,
                                     std::uint8_t* out, std::uint32_t* outLength) = 0;

    // The current DF as the last exchange of any process left it, answered without a
    // command; QXR_FAILED when it is not known so. Once another device object has talked to
    // the key since this one's last exchange it is a hint: it may make the caller select,
    // never spare a selection.
    virtual QXR GetKnownCurrentDF(std::uint16_t* dfId) = 0;
    // Under the caller's hold, before a file of the DF is read, written or deleted: the DF is
    // made the key's current one unless this hold knows it is (from this object's exchanges
    // since the hold began, or from card facts that no user other than this process's own and
    // root may write, with nothing since that moved it). Otherwise the key is asked, and
    // another DF gives way (the MF, then the DF, selected), so that another program's
    // selection never makes the file's command land in another application.
    // QXR_INVALID_PARAM outside a hold of this object.
    virtual QXR EnterDF(std::uint16_t dfId) = 0;
    // *all: the count of commands that may have changed a file of the key, as every process
    // of every user that opens it sees it, 0 when the key keeps none; *own: how many of them
    // this object sent. Other holders' commands move the difference: a holder of what the
    // files said looks again then. A difference that stands proves nothing.
    virtual void GetFileChangeCounts(std::uint64_t* all, std::uint64_t* own) = 0;
    // What a cached copy of a card file is stamped with as it is read or written: the copy is
    // current while this answers the same. From hold to hold that is the count of commands
    // that may have changed a file of the key, in facts of the node's current users that no
    // user but this process's own and root may write; without such facts it stands only
    // through the caller's hold and moves with this object's own commands that may change a
    // file. 0 when no copy can be trusted.
    virtual std::uint64_t FileCopyStamp() = 0;
    // Whether no other device object has talked to the key since this one's last exchange,
    // so that what this one left there still stands.
    virtual bool IsKeyUntouched() = 0;
    // Selects the file and reads its start in one command: at most *length bytes, as many
    // as the card answers (a block of at most 240); 0 for an empty file.
    virtual QXR ReadFileStart(std::uint16_t fileId, std::uint8_t* out, std::uint32_t* length) = 0;
    // The identity of the application whose DF is current: a value drawn anew each time
    // the application's files are made, 0 for an application made without one.
    virtual QXR GetAppIdentity(std::uint64_t* identity) = 0;
    // A mark that moves whenever another device object may have changed a file of the key
    // since the mark was last taken; it moves on every call when that cannot be known.
    virtual std::uint64_t OthersFileChangeMark() = 0;
    // Of GetDevInfo's record, the firmware and hardware versions and the total room (its
    // default when the key does not say), without the queries of the rest.
    virtual QXR GetVersionsAndTotalRoom(DevInfoRecord* info) = 0;
    // Under a hold, from the caller whose check of the card facts made its application current
    // and kept its login: should a private-key, PIN or file operation of the hold meet the key
    // answering otherwise, the device forgets the facts, has the keeper put the application
    // and login back and runs the operation once more. The hold's end lets go of the keeper;
    // a keeper that goes lets go of itself first.
    virtual void KeepCardStateWith(ICardStateKeeper* keeper) = 0;
    virtual void LetGoOfCardStateKeeper(ICardStateKeeper* keeper) = 0;

    // Makes, opens and initialises the device object of a device type; the caller owns
    // it and ends it with Release. Nothing is made for an unknown type
    // (QXR_INVALID_DEVICE_TYPE) and nothing is handed out when opening fails.
    static QXR __CreateIDevice(const char* path, std::uint32_t deviceType, std::uint32_t slotId,
                               IDevice** device);

    // Lists the paths of the attached keys of the DeviceType bits in typeMask into names
    // (QX_MAX_DEV_SUM entries); *count: how many. extended asks for the extended filter
    // words, which only the process's first filter use can choose.
    // QXR_INVALID_DEVICE_TYPE when typeMask holds no known type.
    static QXR EnumDevice(std::uint32_t typeMask, char (*names)[kMaxDevicePath],
                          std::uint32_t* count, bool extended);
    // The enumeration worker: rebuilds the process's path-to-type map from the probes and,
    // when names is given, lists at most max paths there.
    static QXR __EnumDevice(std::uint32_t typeMask, char (*names)[kMaxDevicePath],
                            std::uint32_t max, std::uint32_t* count, bool extended);
    // Makes, opens and initialises the device object of a path that the last enumeration
    // found; a path it did not find is looked for once more among the HID keys (with the
    // extended filter words when option's top byte is 0x8F). QXR_DEVICE_REMOVED when the
    // path is still unknown.
    static QXR CreateIDevice(const char* path, std::uint32_t slotId, std::uint32_t option,
                             IDevice** device);
};
