// CDevice implements IDevice once for all transports: it builds the commands, runs the
// exchange with its status-word handling and guards it with the device's cross-process
// mutex. A transport derives from it and supplies opening, closing and the exchange of
// one APDU. The operations are spread over files by concern (Device*.cpp).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/CardFacts.h"
#include "device/DeviceInterface.h"
#include "device/DeviceKeys.h"
#include "device/ExchangeMemo.h"
#include "device/HolderMark.h"
#include "device/KeyTurn.h"
#include "device/NodeIdentity.h"
#include "device/WipedBuffer.h"
#include "platform/ForkChild.h"
#include "platform/NamedObjects.h"
#include "platform/ScopedLock.h"

// The reply capacity of commands that name none.
inline constexpr std::uint32_t kDefaultReplyCapacity = 512;

// One key record of an application as the card stores it: slot, key type, four parameter
// bytes and the key.
struct AppKeyRecord {
    std::uint8_t slot;
    std::uint8_t keyType;
    std::uint8_t parameters[4];
    const std::uint8_t* key;  // kCardKeyLength bytes
};

// How the device signs with an SM2 key file, learnt from the card's first answer: the
// one-shot command, or selection and a data chain on a COS that lacks it.
enum SM2SignMode : std::uint32_t {
    SM2_SIGN_ONE_SHOT = 1,
    SM2_SIGN_THREE_STEPS = 2,
    SM2_SIGN_UNDECIDED = 3,
};

// How the device sends symmetric data blocks, learnt likewise: with the key id in P2, or
// to the operation started last on a COS that lacks that form.
enum SymmBlockMode : std::int32_t {
    SYMM_BLOCK_UNDECIDED = -1,
    SYMM_BLOCK_PLAIN = 0,
    SYMM_BLOCK_KEYED = 1,
};

// The challenge of a PIN or secure-messaging command: 8 bytes from the card, then zeros
// (the SM4 forms use all 16 as their IV).
using CommandChallenge = std::array<std::uint8_t, 16>;

class CDevice : public IDevice {
public:
    CDevice() = default;
    ~CDevice() override;
    CDevice(const CDevice&) = delete;
    CDevice& operator=(const CDevice&) = delete;

    // The creation steps after the object of the transport was made: open, initialise,
    // and hand the object to the caller only when both succeeded.
    static QXR OpenAndInit(std::unique_ptr<CDevice> device, const char* path, std::uint32_t slotId,
                           IDevice** out);

    // Lifecycle and exchange.
    QXR GetCOSVersion(std::uint16_t* version) override;
    void Release() override;
    void FreeBuffer(std::uint8_t** buffer) override;
    void Close() override;
    std::uint32_t GetDevType() override;
    QXR Lock(std::uint32_t timeoutMs) override;
    QXR Unlock() override;
    bool HolderTakenToBeStuck() override { return m_holderMark.Stuck(); }
    // In a forked child, whose one thread holds the key through no object: the hold the
    // parent's threads had through this one is forgotten, and the locks behind it, which
    // stay theirs, are neither let go nor waited for here.
    void ForgetHoldInChild();
    QXR ReservedAfterUnlock() override;
    QXR GetDevName(char* path) override;
    QXR GetSlotID(std::uint32_t* slotId) override;
    QXR SendAPDU(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* reply,
                 std::uint32_t* replyLength, std::uint32_t timeMode) override;
    ICommandBuilder* GetCommandBuilder() override;
    QXR ReservedAfterGenAsymKeyPair() override;
    QXR ReservedAfterDecrypt1() override;
    QXR ReservedAfterDecrypt2() override;
    QXR ReservedAfterDecrypt3() override;
    QXR ReservedAfterExtECCDecrypt() override;

    // Device information.
    QXR GetATR(char* text) override;
    QXR GetDevInfo(DevInfoRecord* info) override;
    QXR GetAlgCapability(std::uint32_t* first, std::uint32_t* second,
                         std::uint32_t* third) override;
    QXR SetInfoBlock(const std::uint8_t* block, bool write) override;
    QXR GetInfoBlock(std::uint8_t* block, bool read) override;
    QXR SetLabel(const char* label) override;
    QXR GetLabel(char* label) override;
    QXR SetSNReadMode(std::uint32_t mode) override;
    QXR GetSN(char* serial, std::uint32_t mode) override;
    QXR GetSNAndCustomerID(char* serial, std::uint16_t* customerId) override;
    QXR ConfirmSerialRecord(bool* replaced) override;
    QXR GetConfigByte(std::uint8_t* config) override;
    QXR GetTotalRoom(std::uint32_t* room) override;
    QXR GetAvailableRoom(std::uint32_t* room) override;

    // PINs and secure messaging.
    QXR WriteProtectedKey(STDALGID algId, const std::uint8_t* key, std::uint32_t length) override;
    QXR ChangeDevAuthKey(const std::uint8_t* key, std::uint32_t length) override;
    QXR DevAuth(const std::uint8_t* data, std::uint32_t length) override;
    QXR GetPinTryCounter(std::uint32_t* remaining, std::uint32_t pinType) override;
    QXR VerifyPIN(const char* pin, std::uint32_t pinType) override;
    QXR GetPINInfo(PINInfo* info, bool user) override;
    int IsPINCached() override;
    QXR ChangePIN(const char* oldPin, const char* newPin, std::uint32_t pinType) override;
    QXR UnblockPIN(const char* soPin, const char* newUserPin) override;
    QXR ClearSecureState() override;
    std::uint64_t PINChangeMark(std::uint32_t pinType) override;
    QXR VerifyKeptPIN(const char* pin, std::uint32_t pinType, std::uint64_t mark) override;
    QXR MaySendKeptPIN(std::uint32_t pinType, std::uint64_t mark) override;

    // Applications and files.
    QXR CreateFile(std::uint32_t fileKind, std::uint16_t fileId, std::uint32_t size,
                   std::uint32_t readRights, std::uint32_t writeRights, bool zero) override;
    QXR CreateApp(std::uint16_t dfId, std::uint32_t dfSize, std::uint32_t unused1,
                  std::uint32_t unused2, const char* soPin, std::uint32_t soTries,
                  const char* userPin, std::uint32_t userTries) override;
    QXR CreateAppFiles(const char* soPin, std::uint32_t soTries, const char* userPin,
                       std::uint32_t userTries, bool configFile) override;
    QXR DeleteApplication(std::uint16_t dfId) override;
    QXR CreateContainerKeyFiles(std::uint32_t index, bool exchangePair, bool signPair,
                                bool deleteCerts) override;
    QXR DeleteContainerKeyFiles(std::uint32_t index) override;
    QXR DeleteFile(std::uint16_t fileId) override;
    QXR SelectFile(std::uint16_t fileId) override;
    QXR ReadFile(std::uint16_t fileId, std::uint32_t offset, std::uint8_t* out,
                 std::uint32_t* length, std::uint32_t mode) override;
    QXR WriteFile(std::uint16_t fileId, std::uint32_t offset, const std::uint8_t* data,
                  std::uint32_t length, std::uint32_t mode) override;
    QXR GetCurrentDFFid(std::uint16_t* dfId) override;
    QXR GetKnownCurrentDF(std::uint16_t* dfId) override;
    QXR EnterDF(std::uint16_t dfId) override;
    void GetFileChangeCounts(std::uint64_t* all, std::uint64_t* own) override;
    std::uint64_t FileCopyStamp() override;
    bool IsKeyUntouched() override;
    QXR ReadFileStart(std::uint16_t fileId, std::uint8_t* out, std::uint32_t* length) override;
    QXR GetAppIdentity(std::uint64_t* identity) override;
    std::uint64_t OthersFileChangeMark() override;
    QXR GetVersionsAndTotalRoom(DevInfoRecord* info) override;
    void KeepCardStateWith(ICardStateKeeper* keeper) override;
    void LetGoOfCardStateKeeper(ICardStateKeeper* keeper) override;
    QXR GetFileInfo(FileInfo* info, std::uint32_t queryKind) override;
    QXR CreateCert(std::uint16_t fileId, std::uint32_t size) override;
    QXR DeleteCertFile(std::uint16_t fileId) override;
    QXR EraseDF() override;
    QXR CreateBinaryFile(std::uint16_t fileId, std::uint32_t size) override;
    QXR CreateUserBinaryFile(std::uint16_t fileId, std::uint32_t size) override;

    // Asymmetric operations.
    QXR GenAsymKeyPair(STDALGID algId, std::uint16_t pubFileId, std::uint16_t priFileId,
                       std::uint8_t** publicKey, std::uint32_t* length) override;
    QXR ExportPublicKey(std::uint16_t pubFileId, std::uint8_t* out, std::uint32_t* length) override;
    QXR AsymKeyOperation(bool isPublic, STDALGID algId, std::uint16_t keyFileId,
                         const std::uint8_t* data, std::uint32_t length) override;
    QXR RSASignData(std::uint16_t priFileId, const std::uint8_t* data, std::uint32_t length,
                    std::uint8_t* out, std::uint32_t* outLength) override;
    QXR VerifySign(const std::uint8_t* publicKey, std::uint32_t keyLength,
                   const std::uint8_t* expected, std::uint32_t expectedLength,
                   const std::uint8_t* signature, std::uint32_t signatureLength) override;
    QXR VerifyByKeyFile(std::uint16_t pubFileId, const std::uint8_t* expected,
                        std::uint32_t expectedLength, const std::uint8_t* signature,
                        std::uint32_t signatureLength) override;
    QXR RSAVerify(const std::uint8_t* publicKey, std::uint32_t keyLength,
                  const std::uint8_t* signature, std::uint32_t signatureLength, std::uint8_t* out,
                  std::uint32_t* outLength) override;
    QXR PublicKeyEncrypt(std::uint16_t keyFileId, const std::uint8_t* data, std::uint32_t length,
                         std::uint8_t* out, std::uint32_t* outLength, bool rsa) override;
    QXR AsymDecrypt(std::uint16_t priFileId, const std::uint8_t* data, std::uint32_t length,
                    std::uint8_t* out, std::uint32_t* outLength, std::uint32_t mode) override;
    QXR ExtPubKeyEncrypt(STDALGID algId, const std::uint8_t* publicKey, std::uint8_t* wrappedKey,
                         std::uint32_t* wrappedLength, std::uint32_t* keyLength,
                         std::uint16_t* keyId) override;
    QXR GenerateAgreementDataWithECC(std::uint8_t* value, std::uint32_t valueSize,
                                     std::uint8_t* tempPublicKey) override;
    QXR GenerateAgreementDataAndKeyWithECC(std::uint8_t* key, std::uint32_t* keyLength,
                                           std::uint32_t wantedKeyLength, std::uint16_t pubFileId,
                                           std::uint16_t priFileId,
                                           const std::uint8_t* sponsorPublicKey,
                                           const std::uint8_t* sponsorTempPublicKey,
                                           std::uint8_t* tempPublicKey, const std::uint8_t* idB,
                                           std::uint32_t idBLength, const std::uint8_t* idA,
                                           std::uint32_t idALength) override;
    QXR GenerateKeyWithECC(std::uint8_t* key, std::uint32_t* keyLength,
                           std::uint32_t wantedKeyLength, std::uint16_t pubFileId,
                           std::uint16_t priFileId, const std::uint8_t* agreementValue,
                           std::uint32_t valueLength, const std::uint8_t* publicKey,
                           const std::uint8_t* tempPublicKey, const std::uint8_t* idB,
                           std::uint32_t idBLength, const std::uint8_t* idA,
                           std::uint32_t idALength) override;
    QXR ExtECCEncrypt(const ECCPUBLICKEYBLOB* publicKey, const std::uint8_t* data,
                      std::uint32_t length, std::uint8_t* out, std::uint32_t* outLength) override;
    QXR ExtRSAPubKeyOperation(const std::uint8_t* publicKey, std::uint32_t keyLength,
                              const std::uint8_t* data, std::uint32_t dataLength, std::uint8_t* out,
                              std::uint32_t capacity) override;
    QXR ExtRSAPriKeyOperation(const std::uint8_t* privateKey, std::uint32_t keyLength,
                              const std::uint8_t* data, std::uint32_t dataLength, std::uint8_t* out,
                              std::uint32_t capacity) override;
    QXR EccDecrypt(std::uint16_t priFileId, const ECCCIPHERBLOB* cipher, std::uint8_t* out,
                   std::uint32_t* outLength) override;
    QXR EccSignData(std::uint16_t priFileId, const std::uint8_t* hash, std::uint32_t hashLength,
                    std::uint8_t* signature) override;
    QXR ExtEccSign(const std::uint8_t* privateKey, std::uint32_t keyLength,
                   const std::uint8_t* hash, std::uint32_t hashLength,
                   std::uint8_t* signature) override;
    QXR ExtECCDecrypt(const std::uint8_t* privateKey, std::uint32_t keyLength,
                      const std::uint8_t* point, std::uint32_t pointLength,
                      const std::uint8_t* cipher, std::uint32_t cipherLength,
                      const std::uint8_t* hash, std::uint32_t hashLength, std::uint8_t* out,
                      std::uint32_t* outLength) override;
    QXR GenExtRSAKey(std::uint32_t bits, std::uint8_t* out, std::uint32_t* length) override;
    QXR PrivateKeyOperation(std::uint16_t priFileId, const std::uint8_t* data, std::uint32_t length,
                            std::uint8_t* out, std::uint32_t* outLength) override;

    // Symmetric operations, random numbers and hashes.
    QXR GetChallenge(std::uint8_t* out, std::uint32_t count) override;
    QXR ImportSessionKey(std::uint16_t wrappingKeyId, STDALGID algId, const std::uint8_t* key,
                         std::uint32_t length, std::uint16_t* keyId) override;
    QXR DestroySessionKey(std::uint16_t keyId) override;
    QXR EncryptInit(std::uint16_t keyId, std::uint32_t mode, const std::uint8_t* iv,
                    std::uint32_t ivLength) override;
    QXR Encrypt(std::uint16_t keyId, const std::uint8_t* data, std::uint32_t length,
                std::uint8_t* out, std::uint32_t* outLength) override;
    QXR SymmEncryptDecrypt(std::uint16_t keyId, bool encrypt, const std::uint8_t* iv,
                           std::uint32_t ivLength, const std::uint8_t* data, std::uint32_t length,
                           std::uint8_t* out, std::uint32_t* outLength) override;
    QXR DecryptInit(std::uint16_t keyId, std::uint32_t mode, const std::uint8_t* iv,
                    std::uint32_t ivLength) override;
    QXR Decrypt(std::uint16_t keyId, const std::uint8_t* data, std::uint32_t length,
                std::uint8_t* out, std::uint32_t* outLength) override;
    QXR Digest(STDALGID algId, const std::uint8_t* data, std::uint32_t length, std::uint8_t* out,
               std::uint32_t* outLength) override;
    QXR DigestInit(STDALGID algId) override;
    QXR DigestUpdate(const std::uint8_t* data, std::uint32_t length) override;
    QXR DigestFinal(const std::uint8_t* data, std::uint32_t length, std::uint8_t* out,
                    std::uint32_t* outLength) override;
    QXR EPSImportSymmKey(std::uint32_t keyIndex, bool first, const std::uint8_t* key,
                         std::uint32_t length) override;
    QXR EPSEncryptAndDecrypt(bool unpad, std::uint32_t keyIndex, std::uint32_t mode, bool encrypt,
                             const std::uint8_t* iv, std::uint32_t ivLength,
                             const std::uint8_t* data, std::uint32_t length, std::uint8_t* out,
                             std::uint32_t* outLength) override;

    virtual QXR SymmDataBlock(std::uint16_t keyId, const std::uint8_t* data, std::uint32_t length,
                              std::uint8_t* out, std::uint32_t* outLength);

protected:
    // The transport: open the device at path, close it, and exchange one APDU. The
    // exchange answers the reply's data and turns the status word into a status code.
    virtual QXR __Open(const char* path) = 0;
    virtual QXR __Close() = 0;
    virtual QXR __SendAPDU(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* reply,
                           std::uint32_t* replyLength, std::uint32_t timeMode) = 0;
    // The largest data length of one command on this transport.
    virtual std::uint32_t GetMaxAPDUDataLen();
    // Taken and let go with the outermost device lock: keeps out the processes of other
    // users, which share no device mutex with this one.
    virtual QXR __LockPort(std::uint32_t /*timeoutMs*/) { return QXR_OK; }
    virtual void __UnlockPort() {}
    // Whether every command the key receives goes through a device object like this one,
    // and so through the card facts' exchange count; false where other programs share the
    // key.
    virtual bool __SharesEveryExchange() const { return true; }

    bool IsLegacyCOS() const { return m_bLegacy; }
    bool IsNewCOS() const { return m_bNewCOS; }

    // The MAC of secure messaging: data padded with 80 00.. to whole blocks, enciphered in
    // CBC mode under key from iv (8 bytes for the DES family, 16 for the others), and the
    // first 4 bytes of the last block.
    QXR _CalculateMAC(STDALGID algId, const std::uint8_t* key, std::uint32_t keyLength,
                      const std::uint8_t* data, std::uint32_t length, const std::uint8_t* iv,
                      std::uint8_t* mac);
    // The whole selected file, read from offset 0 into a buffer the caller frees with
    // FreeBuffer.
    QXR _ReadBinaryAfterSelectFile(std::uint8_t** data, std::uint32_t* length, std::uint32_t mode);

private:
    QXR Open(const char* path, std::uint32_t slotId);
    QXR Init();
    QXR _ReadCOSCompileDate();
    void _ApplyCOSIdentity();
    // An identity taken from the card facts is asked of the key, under one hold, before it
    // decides a command; replaced tells whether the key answered another serial-number record.
    QXR _ConfirmTakenIdentity(bool* replaced);
    QXR _ConfirmCOSForms();
    // Whether the identity commands' answers are shared with the other opens of the key.
    bool _SharesIdentity();
    void _KeepIdentity();
    // Under the key's lock, once the identity is known: into the card facts, where missing.
    void _OfferIdentity();
    // Lock, with the card facts taken unless bCardFacts is false (see m_bHoldWithoutFacts).
    QXR _Lock(std::uint32_t timeoutMs, bool bCardFacts);
    // Sends under the device mutex, held for the command where it is not held yet; a command
    // that changes neither the current DF, the login nor a file and relies on none of them
    // may go without the card facts (bCardFacts false).
    QXR _SendInHold(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* reply,
                    std::uint32_t* replyLength, std::uint32_t timeMode, bool bCardFacts);
    // The exchange proper, counted and noted; the caller holds the device mutex.
    QXR _Exchange(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* reply,
                  std::uint32_t* replyLength, std::uint32_t timeMode);
    QXR _Transmit(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* reply,
                  std::uint32_t* replyLength, std::uint32_t timeMode);
    // True while no other device object has talked to the key since this one last did, so
    // that what the memo holds is still what the key holds.
    bool _IsUntouched() const;
    // Under the device mutex: whether what the memo holds is still what the key holds,
    // brought up to the other processes' commands when they changed no file.
    bool _MemoStands();
    bool _HoldsKey() const;
    // After an exchange of a hold whose caller took the DF or the login from the card facts:
    // an answer that shows the key elsewhere makes every holder forget them. reliedDF is the
    // DF the memo held as the command went out.
    void _NoteWhetherKeyAgrees(const std::uint8_t* apdu, QXR status,
                               std::optional<std::uint16_t> reliedDF);
    // Whether the key, asked, answers that reliedDF is its current DF.
    bool _KeyConfirmsDF(std::optional<std::uint16_t> reliedDF);
    // Runs an operation whose commands rely on the application and login the caller's check
    // kept, once more after the keeper put them back when the key answered otherwise; a
    // capacity the operation answers a length in is given back as it came first.
    template <class Operation>
    QXR _AsTheKeyHasIt(Operation operation, std::uint32_t* capacity = nullptr);
    // As the object goes, where the key is free: the card facts no longer carry this
    // process's mark, so that the process's end is not taken for one in the middle of its work.
    void _LeaveCardFactsUnmarked();
    // Marks the key's holder stuck or not, and says so when the mark changes.
    void _MarkHolderStuck(bool bStuck);
    // With the outermost device lock: the transport's lock, which keeps out every other
    // process that has the key open.
    QXR _LockAcrossUsers(std::uint32_t timeoutMs);
    void _UnlockAcrossUsers();
    // The current DF: as the device left it while the key is untouched, else asked.
    QXR _CurrentDF(std::uint16_t* dfId);
    // Fetches the rest of an answer announced by 61xx with GET RESPONSE.
    QXR _CollectResponse(QXR status, std::uint8_t* reply, std::uint32_t capacity,
                         std::uint32_t* replyLength);

    // Creates or opens the mutex shared by every process that opens this path.
    static QXR _CreateDeviceMutex(const char* path, std::unique_ptr<CNamedMutex>* mutex);
    // Sends a command whose answer brings no data the caller needs.
    QXR _SendCommand(const std::uint8_t* apdu, std::uint32_t length,
                     std::uint32_t capacity = kDefaultReplyCapacity);
    // Holds the key for commands that belong together, such as a SELECT and the reads or
    // writes of the file it selected: no command of another process comes between them.
    CScopedLock<IDevice> _HoldExchanges();

    // PINs and secure messaging.
    QXR _GetCommandChallenge(CommandChallenge* challenge);
    // Appends the MAC over command[from, *length) and counts its bytes in *length.
    QXR _AppendMAC(STDALGID algId, const CCardKey& key, const CommandChallenge& challenge,
                   std::uint8_t* command, std::uint32_t* length, std::uint32_t from);
    QXR _VerifyPIN(const char* pin, std::uint32_t pinType);
    QXR _ChangePIN(const char* oldPin, const char* newPin, std::uint32_t pinType);
    QXR _UnblockPIN(const char* soPin, const char* newUserPin);
    // The result of a command that gave the card a new PIN of pinType, which makes every copy
    // kept before stale.
    QXR _NotePINChange(QXR status, std::uint32_t pinType);
    QXR _CheckPINLocked(std::uint32_t pinType, std::uint32_t* remaining);
    QXR _CheckSORetryCount(const char* soPin);
    // The newest COS's change and unblock: ins 16 or 1A, the new PIN in an SM4 block.
    QXR _SendNewCOSPINBlock(std::uint8_t ins, std::uint8_t p2, std::uint16_t dfId,
                            const CCardKey& key, const char* newPin);
    // PINs and try counts a new application can take: both PINs given, tries 1 to 15.
    static QXR _CheckAppKeyArguments(const char* soPin, std::uint32_t soTries, const char* userPin,
                                     std::uint32_t userTries);
    QXR _LoadSafeAppKeys(const char* soPin, std::uint32_t soLength, const char* userPin,
                         std::uint32_t userLength, std::uint32_t soTries, std::uint32_t userTries);
    QXR _WriteKey(const AppKeyRecord& record);
    // Inside the application's DF: the file of its identity, made with a new one.
    QXR _WriteNewAppIdentity();

    // Files.
    QXR _CreateFile(std::uint16_t fileId, const FileCreateParams& params);
    QXR _ZeroBinary(std::uint16_t fileId, std::uint32_t size, std::uint8_t fill,
                    std::uint32_t mode);
    QXR _WriteBinaryToKey(std::uint32_t offset, const std::uint8_t* data, std::uint32_t length,
                          std::uint32_t mode);
    // Selects the file to read it unless it is current already; with the key held.
    QXR _SelectForReading(std::uint16_t fileId);
    // One block of the selected file; *length is the count asked for on entry and the count
    // received on return.
    QXR _ReadBinaryBlock(std::uint32_t offset, std::uint8_t* out, std::uint32_t* length,
                         std::uint32_t mode);
    QXR _SecureWriteBlock(std::uint32_t offset, const std::uint8_t* data, std::uint32_t length);
    QXR _SecureReadBlock(std::uint32_t offset, std::uint8_t* out, std::uint32_t* length);

    // Device information.
    // The serial-number record, read on first use of the open.
    QXR _ReadSerialRecord(char* serial, std::uint16_t* customerId);
    QXR _WalkSerialRecord(char* serial, std::uint16_t* customerId);
    QXR _GetVersionBytes();
    // The version bytes into the record's firmware and hardware versions.
    QXR _PutVersions(DevInfoRecord* info);

    // Asymmetric operations.
    // The key file's content, read in plain; the caller frees it with FreeBuffer.
    QXR _ReadPublicKeyFile(std::uint16_t fileId, std::uint8_t** content, std::uint32_t* length);
    QXR _ReadKeyFileContent(std::uint16_t fileId, std::vector<std::uint8_t>* content);
    QXR _ExtECCEncryptOnce(const ECCPUBLICKEYBLOB* publicKey, const std::uint8_t* data,
                           std::uint32_t length, std::uint8_t* out, std::uint32_t* outLength,
                           bool* closingFailed);

    // Symmetric operations.
    // The two buffers of symmetric data blocks, made on the first block.
    QXR _MakeBlockBuffers();

    std::string m_devName;
    // The node the path named both before and after the transport opened it, which is then
    // the node the transport talks to; all zero when the path named another meanwhile.
    NodeIdentity m_openedNode;
    std::unique_ptr<CNamedMutex> m_pMutex;
    std::uint32_t m_dwLockDepth = 0;        // of the device mutex, held by this object
    CHolderMark m_holderMark;               // whether the key's holder is taken to be stuck
    std::atomic<std::thread::id> m_holder;  // the thread that holds the key through this object
    CKeyTurn m_keyTurn;                     // the turns of this user's threads at the key
    CCardFacts m_cardFacts;
    // The hold is that of one command which keeps the card's state: it took no card facts.
    bool m_bHoldWithoutFacts = false;
    // The last hold of this object failed because the card facts could not be had.
    std::atomic<bool> m_bHoldRefusedByFacts{false};
    std::atomic<std::uint64_t> m_qwLastExchange{0};  // the count of this object's last exchange
    std::uint64_t m_qwFileChangesSeen = 0;           // the facts' file changes after that exchange
    std::atomic<std::uint64_t> m_qwOwnFileChanges{0};  // the commands of it counted there
    // Drawn as the key is taken: what FileCopyStamp answers through this hold where the facts
    // cannot vouch for a copy, no count of the facts nor of another hold.
    std::uint64_t m_qwHoldStamp = 0;
    CExchangeMemo m_memo;
    // What the hold's callers took from the card facts rather than from the key, whether the
    // key answered otherwise since, and who puts the application and login back then.
    bool m_bReliedOnDF = false;
    bool m_bReliedOnLogin = false;
    bool m_bKeyToldDF = false;  // in this hold: the memo's DF is the key's word since
    bool m_bKeyDisagreed = false;
    std::atomic<ICardStateKeeper*> m_pCardStateKeeper{nullptr};
    static constexpr std::uint64_t kLookWithoutFactsMark = 1ull << 63;
    std::atomic<std::uint64_t> m_qwLooksWithoutFacts{0};  // the marks answered without facts

    // Read once an open: the version reply's four bytes, the compile date and the
    // serial-number record.
    std::array<std::uint8_t, 4> m_versionBytes{};
    bool m_bVersionBytesKnown = false;
    std::array<std::uint8_t, 4> m_compileDate{};
    bool m_bCompileDateKnown = false;
    std::vector<std::uint8_t> m_serialRecord;
    bool m_bIdentityOffered = false;  // the identity was found in or put into the card facts
    bool m_bIdentityTaken = false;    // from the card facts, not yet confirmed by the key
    std::uint32_t m_dwSlotId = 0;
    std::uint16_t m_wCOSVersion = 0;
    ICommandBuilder* m_pCommandBuilder = nullptr;
    bool m_bLegacy = true;
    bool m_bNewCOS = false;
    std::uint32_t m_dwSNReadMode = SN_READ_MODE_RECORD;
    std::array<std::uint8_t, kInfoBlockSize> m_infoBlock{};
    std::uint32_t m_dwSM2SignMode = SM2_SIGN_UNDECIDED;
    std::int32_t m_nSymmBlockMode = SYMM_BLOCK_UNDECIDED;
    STDALGID m_dwDigestAlgId = 0;  // of the digest steps, as the last DigestInit set it
    CWipedBuffer m_blockCommand;
    CWipedBuffer m_blockReply;
    // Last, so that the fork-child list never holds a half-made object.
    CForkChildReset m_forgetHoldInChild{
        [](void* device) { static_cast<CDevice*>(device)->ForgetHoldInChild(); }, this};
};

// The keeper is taken once: its own operations, and the repeated one, run without it.
template <class Operation>
QXR CDevice::_AsTheKeyHasIt(Operation operation, std::uint32_t* capacity) {
    const std::uint32_t given = capacity ? *capacity : 0;
    m_bKeyDisagreed = false;
    const QXR status = operation();
    ICardStateKeeper* keeper = m_pCardStateKeeper.load();
    if (!m_bKeyDisagreed || !keeper || !m_pCardStateKeeper.compare_exchange_strong(keeper, nullptr))
        return status;
    m_bKeyDisagreed = false;
    if (keeper->RestoreCardState() != QXR_OK) return status;
    if (capacity) *capacity = given;
    return operation();
}

// Waits applied to the device mutex.
inline constexpr std::uint32_t kDeviceOpenWaitMs = 10000;
inline constexpr std::uint32_t kDeviceCloseWaitMs = 5000;
inline constexpr std::uint32_t kDeviceExchangeWaitMs = 60000;
// The waits for a holder taken to be stuck, until the key is had again; a holder that keeps
// the key past a longer wait is taken to be stuck.
inline constexpr std::uint32_t kStuckHolderWaitMs = 1000;
