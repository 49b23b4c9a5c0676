// The object behind a device handle: one connection to a key, the key's SKF mutex, its
// serial number and whether its file system is ready for SKF work.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ForkChild.h"
#include "platform/InProcessLock.h"
#include "platform/NamedObjects.h"
#include "platform/StatusCode.h"
#include "skf/SKF.h"
#include "skf/frame/SKeyObject.h"
#include "token/Token.h"
#include "token/container/ContainerAppFiles.h"

class CSKeyApplication;
class IDevice;

class CSKeyDevice final : public CSKeyObject {
public:
    CSKeyDevice();

    CSKeyDevice* GetRelatedDevice() override { return this; }

    // Connects the object to the key of a short name or device path (the caller holds the
    // token manager's lock): the key's IDevice and SKF mutex, its serial number, the
    // identity check and the key's records in the shared caches. An IDevice made before a
    // later step fails stays with the object until it goes.
    QXR ConnectDev(const char* name);
    // The end of SKF_DisConnectDev: the IDevice goes and the object stands for no key.
    // False when it was not connected.
    bool DisconnectDev();
    // Refreshes the key's format record, device-information and session-key records; a
    // key not formatted for this library stays connected but not initialised.
    QXR UpdateAllShareMem(bool bForce);
    // Whether the key's MF is usable now, as after the key was formatted.
    QXR UpdateInitializedFlag() { return _UpdateInitializedFlag(); }

    // Creates or opens the key's SKF mutex, shared by every process that uses the key through
    // this library: named from "QX_Ukey_SKFMutex_" and the device path. Its waiters, every
    // thread of those processes, take it in turn, so that a busy key keeps none of them
    // waiting past the calls before it. It lives as long as the object, so a call waiting
    // for it never finds it gone. On failure *failure (when given) holds the creation's
    // status.
    bool CreateSKFDeviceMutex(const char* path, QXR* failure = nullptr);
    CNamedMutex* GetSKFMutex() const { return m_pSKFMutex.get(); }
    // The caller-held lock of SKF_LockDev and SKF_UnlockDev, counted per thread so that a
    // disconnecting thread can give back what it still holds. LockDev logs why it failed.
    QXR LockDev(std::uint32_t timeoutMs);
    QXR UnlockDev();
    void ReleaseThreadLocks();

    // The end of a connection: the object owns device from now on and stands for the key of
    // that path and serial number.
    void SetConnected(IDevice* device, const char* path, const char* serial);
    // The key was pulled: the object and its IDevice stay until the handle goes, and every
    // lookup through the object answers that the device is removed.
    void SetRemoved() { m_nConnectState = kNotConnected; }
    void SetInitialized(bool bInitialized) { m_bInitialized = bInitialized; }

    // Connected: a connect state of 0 or more and an IDevice.
    bool IsConnected() const;
    // The key's MF is usable for SKF work.
    bool IsInitialized() const { return m_bInitialized; }
    IDevice* GetIDevice() const { return m_pIDevice.load(); }
    const char* GetDevName() const { return m_strDevName.c_str(); }
    // The serial number text and its length; *length is the room of serial on entry, the
    // text's length on return. QXR_DEVICE_REMOVED without a serial number,
    // QXR_BUFFER_TOO_SMALL when it does not fit.
    QXR GetDeviceSerialNumberAndLength(char* serial, std::uint32_t* length) const;
    // Selects the key's MF and records it, for every process, as the key's current directory.
    QXR SelectMF();

    // Operations on the key with keys the caller passes in as GM/T 0016 blobs; nothing is
    // stored on the key. The caller holds the device's locks. Bad arguments are
    // QXR_INVALID_PARAM before any command, a short output QXR_BUFFER_TOO_SMALL, a signature
    // that does not verify QXR_DATA_MISMATCH (RSA) or the card's status (SM2).

    // An RSA pair of 1024 or 2048 bits made on the key and handed out whole.
    QXR GenExtRSAKey(ULONG bitLen, RSAPRIVATEKEYBLOB* privateKey);
    // A PKCS#1 v1.5 signature whose block holds exactly data.
    QXR RSAVerify(const RSAPUBLICKEYBLOB* publicKey, const BYTE* data, ULONG dataLength,
                  const BYTE* signature, ULONG signatureLength);
    // Raw RSA of a block of the modulus length. A null output asks for the length.
    QXR ExtRSAPubKeyOperation(const RSAPUBLICKEYBLOB* publicKey, const BYTE* input,
                              ULONG inputLength, BYTE* output, ULONG* outputLength);
    QXR ExtRSAPriKeyOperation(const RSAPRIVATEKEYBLOB* privateKey, const BYTE* input,
                              ULONG inputLength, BYTE* output, ULONG* outputLength);
    // SM2 with a 256-bit key, of a 32-byte digest or at most 256 bytes of plain text. A null
    // plain-text output of the decryption asks for the length.
    QXR ECCVerify(const ECCPUBLICKEYBLOB* publicKey, const BYTE* digest, ULONG digestLength,
                  const ECCSIGNATUREBLOB* signature);
    QXR ExtECCEncrypt(const ECCPUBLICKEYBLOB* publicKey, const BYTE* plainText,
                      ULONG plainTextLength, ECCCIPHERBLOB* cipherText);
    QXR ExtECCDecrypt(const ECCPRIVATEKEYBLOB* privateKey, const ECCCIPHERBLOB* cipherText,
                      BYTE* plainText, ULONG* plainTextLength);
    QXR ExtECCSign(const ECCPRIVATEKEYBLOB* privateKey, const BYTE* digest, ULONG digestLength,
                   ECCSIGNATUREBLOB* signature);

    // SM2 key agreement, computed by the key with the signing pair in the key files pubFileId
    // and priFileId of the current DF. The initiator's first step: a temporary pair whose
    // public key goes to the blob, and the 32-byte context that names it for the last step.
    QXR GenerateAgreementDataWithECC(std::uint8_t* context, std::uint32_t contextLength,
                                     ECCPUBLICKEYBLOB* tempPublicKey);
    // The responder's step: its temporary public key and the agreed key of wantedKeyLength
    // bytes (*keyLength the room of key on entry); idB is the responder's, idA the sponsor's.
    QXR GenerateAgreementDataAndKeyWithECC(std::uint8_t* key, std::uint32_t* keyLength,
                                           std::uint32_t wantedKeyLength, std::uint16_t pubFileId,
                                           std::uint16_t priFileId,
                                           const ECCPUBLICKEYBLOB* sponsorPublicKey,
                                           const ECCPUBLICKEYBLOB* sponsorTempPublicKey,
                                           ECCPUBLICKEYBLOB* tempPublicKey, const BYTE* idB,
                                           ULONG idBLength, const BYTE* idA, ULONG idALength);
    // The initiator's last step: the agreed key from the context of the first.
    QXR GenerateKeyWithECC(std::uint8_t* key, std::uint32_t* keyLength,
                           std::uint32_t wantedKeyLength, std::uint16_t pubFileId,
                           std::uint16_t priFileId, const std::uint8_t* context,
                           std::uint32_t contextLength, const ECCPUBLICKEYBLOB* publicKey,
                           const ECCPUBLICKEYBLOB* tempPublicKey, const BYTE* idB, ULONG idBLength,
                           const BYTE* idA, ULONG idALength);

    // The key's applications; the caller holds the device's locks. Records the DF as the
    // key's current one in the device-information cache every process shares;
    // QXR_INVALID_HANDLE when that cache does not exist.
    QXR SetAppIDInShareMemory(std::uint16_t appID);
    // The key's application directory as the device-information cache holds it.
    QXR GetCachedAppDirectory(AppInfo* directory);
    // The identity of the application in directory entry index, whose DF the card has
    // current: drawn anew on the card whenever an application's files are made, by either
    // library. It is read from the card again only when another process may have changed a
    // file since. A handle whose identity differs stands for an application that is gone.
    QXR GetAppIdentity(std::uint32_t index, std::uint64_t* identity);
    // The identity read again from the card with the DF of entry index selected afresh, for a
    // read that differed from what a handle holds: the DF the card's facts told current may
    // not have been. The caller holds the key.
    QXR ConfirmAppIdentity(std::uint32_t index, std::uint64_t* identity);
    // The application of that name in directory entry index is the one the PKCS#11 side
    // works in too.
    bool IsPKCS11Application(const char* name, std::uint32_t index) const;
    // The names of the applications, each NUL-terminated, and a final NUL; a null names asks
    // for the length. QXR_BUFFER_TOO_SMALL leaves *length as it was.
    QXR EnumApplication(char* names, std::uint32_t* length);
    // A new application in the first free directory entry, or in the entry a stopped creation
    // of that name, or in a full directory of any name, left half made; with its DF, PINs and
    // files. A failure leaves neither DF nor entry behind. QXR_FILE_EXISTS for a name in use,
    // QXR_NO_FREE_ENTRY for a full directory.
    QXR CreateApplication(const char* name, const char* adminPin, std::uint32_t adminRetries,
                          const char* userPin, std::uint32_t userRetries,
                          std::uint32_t createFileRights, CSKeyRef<CSKeyApplication>* application);
    // A new object for the application of that name, its DF selected on the card;
    // QXR_INVALID_PARAM when the key has no such application.
    QXR OpenApplication(const char* name, CSKeyRef<CSKeyApplication>* application);
    // Removes the application of that name; QXR_INVALID_PARAM when the key has none.
    QXR DeleteApplication(const char* name);
    // Removes DF appID (a DF already gone counts as removed) and, when asked, first frees its
    // directory entry; appID 0 touches neither.
    QXR DeleteApplication(bool bDeleteAppInConfigFile, std::uint16_t appID);

private:
    // A field of the key's record in the device-information cache, found by the serial
    // number; a record that is missing or not loaded is read from the card again first.
    QXR _ReadDevRecord(void* out, std::uint32_t fieldId);
    // The application in directory entry index is made again or taken away here.
    void _ForgetAppIdentity(std::uint32_t index);
    // Drops what the shared file caches hold of DF appID (of every DF for 0), whichever
    // process made them.
    void _DropCachedAppFiles(std::uint16_t appID);
    // The card's part of DeleteApplication.
    QXR _DeleteAppOnKey(bool bDeleteAppInConfigFile, std::uint16_t appID);
    // What the containers of DF appID hold, the DF left selected: the certificates that leave
    // the key with it, and then the user's stores and the key's certificate cache.
    std::vector<HeldAppCertificate> _ReadAppCertificates(std::uint16_t appID);
    void _ForgetGoneCertificates(const std::vector<HeldAppCertificate>& gone);
    QXR _ReadAppDirectory(AppInfo* directory);
    QXR _StoreAppDirectory(const AppInfo& directory);
    // The named application's entry in the cached directory: QXR_INVALID_PARAM when no entry
    // holds the name.
    QXR _FindCachedApp(const char* name, AppInfo* directory, std::uint32_t* index);
    // The directory read from the key, the MF selected, and in *listed what the shared copy
    // holds of it, stored there.
    QXR _ReadKeyDirectory(AppInfo* directory, AppInfo* listed);
    // The entry of a new application of that name in the directory read from the key: the
    // first free one. Entries being made are asked about only where they stand in the way, as
    // the name's own entry or in a full directory; then one whose DF is half made is freed in
    // *directory, to be written back, and the name's own is taken. QXR_FILE_EXISTS,
    // QXR_NO_FREE_ENTRY.
    QXR _ChooseEntry(const char* name, AppInfo* directory, AppInfo* listed, std::uint32_t* index);
    // The new application's entry, marked as being made, in the directory read from the key,
    // written back to the key; *listed is the shared copy with the entry made. *index is set
    // once an entry is chosen.
    QXR _WriteNewEntry(const char* name, std::uint32_t createFileRights, AppInfo* listed,
                       std::uint32_t* index, std::uint32_t* appSize);
    struct AppPINs {
        const char* admin;
        std::uint32_t adminRetries;
        const char* user;
        std::uint32_t userRetries;
    };
    // With the MF selected: DF appID with its PINs and files, left current; a DF a stopped
    // deletion or creation left at the entry is deleted first.
    QXR _MakeAppDF(std::uint16_t appID, std::uint32_t appSize, std::uint8_t access,
                   const AppPINs& pins);
    // With the MF selected: directory entry index on the key, then in the cached directory.
    QXR _WriteEntry(std::uint32_t index, const AppInfoEntry& entry);
    // The calling thread holds the key's mutex through this handle's LockDev.
    bool _HoldsForThisThread();
    // A forked child's one thread holds the key's mutex through no handle, whatever the
    // parent's threads held: the holds start empty over what they left.
    static void _ForgetHoldsInChild(void* device);
    QXR _UpdateInitializedFlag();
    QXR _UpdateFormatInfoShareMem(bool bForce);
    QXR _UpdateDeviceShareMem(bool bForce);
    QXR _UpdateSessionKeyShareMem(bool bForce);

    static constexpr int kNotConnected = -1;
    static constexpr int kConnected = 0;

    ~CSKeyDevice() override;

    std::atomic<IDevice*> m_pIDevice{nullptr};
    std::unique_ptr<CNamedMutex> m_pSKFMutex;
    CInProcessMutex m_holdsLock;
    std::map<std::thread::id, std::uint32_t> m_mapLockDevHolds;
    std::string m_strDevName;
    std::atomic<bool> m_bInitialized{false};
    std::string m_strSerialNumber;
    std::atomic<int> m_nConnectState{kNotConnected};
    std::uint32_t m_dwOption = 0;
    FormatInfo m_formatInfo{};
    // The identities read from the card, as they stood at the mark of other processes' file
    // changes.
    std::optional<std::uint64_t> m_knownAppIdentities[kAppInfoEntryCount];
    std::uint64_t m_qwAppIdentitiesMark = 0;
    // Last, so that the fork-child list never holds a half-made object.
    CForkChildReset m_forgetHoldsInChild{_ForgetHoldsInChild, this};
};
