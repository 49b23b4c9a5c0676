// CToken, the token of one present key. Its operations are spread over files by concern:
// lifecycle and identity, making the application current, initialisation, token
// information, container records and configuration files, the cached PIN, and the
// sessions, containers and token objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

#include "device/CardStateKeeper.h"
#include "device/DeviceRecords.h"
#include "device/SecretBytes.h"
#include "platform/Guarded.h"
#include "token/manager/PKCSObjectChangeEventShareMemory.h"
#include "token/token/IToken.h"

struct ConfigFileEntry;
struct ContainerKeyBlock;

// The longest serial number text a token keeps.
inline constexpr std::uint32_t kMaxTokenSerialLength = 35;
// The longest PIN the token caches, and the shortest it accepts.
inline constexpr std::uint32_t kMaxCachedPINLength = 16;
inline constexpr std::uint32_t kMinCachedPINLength = 6;

// What a PIN command answers in an application that has no such PIN yet: no key file, or
// no record of the PIN in it.
inline bool IsNoPINYet(QXR status) {
    return status == QXR_SW_FILE_NOT_FOUND || status == QXR_SW_RECORD_NOT_FOUND;
}

// A user PIN still the one the application was made with, and without tries: the one an
// initialisation writes, which no login can use until the SO sets one.
inline bool IsUserPINUnset(const PINInfo& pin) {
    return pin.remainingTries == 0 && pin.changed == 0;
}

enum TokenLoginState : std::uint32_t {
    TOKEN_LOGIN_NONE = 0,
    TOKEN_LOGIN_USER = 1,
    TOKEN_LOGIN_SO = 2,
};

class CToken : public IToken, private ICardStateKeeper {
public:
    // Takes over the device. serial: the key's serial text of serialLength characters
    // (at most kMaxTokenSerialLength), or empty when none is known.
    CToken(IDevice* device, const char* serial, std::uint32_t serialLength,
           std::uint8_t interfaceFlags, std::uint32_t keepCurrent, std::uint16_t dfId,
           std::uint32_t initialised);
    ~CToken() override;
    CToken(const CToken&) = delete;
    CToken& operator=(const CToken&) = delete;

    // The work of IToken::CreateIToken.
    static QXR Create(IDevice* device, IToken** token, const char* serial,
                      std::uint32_t serialLength, std::uint8_t interfaceFlags,
                      std::uint32_t keepCurrent, std::uint16_t dfId, std::uint32_t initialised);

    std::int32_t AddRef() override;
    std::int32_t Release() override;
    void SetRemoved() override;
    std::uint32_t IsRemoved() override;
    QXR InitToken(const char* soPin, std::uint32_t soPinLength, const char* label,
                  const std::function<void()>& closeSessions) override;
    IDevice* GetIDevice() override;

    QXR EnumContainer(char (*names)[kContainerNameSize], std::uint32_t* count,
                      std::uint32_t typeMask) override;
    QXR CreateContainer(const char* name, std::uint32_t cspFlags, IContainer** container) override;
    QXR OpenContainer(const char* name, std::uint32_t cspFlags, IContainer** container) override;
    QXR CloseContainer(IContainer* container) override;
    QXR DeleteContainer(const char* name) override;
    QXR DeleteUncertifiedContainers() override;
    QXR FindContainer(const char* name) override;

    CK_RV OpenSession(std::uint32_t flags, CK_VOID_PTR application, CK_NOTIFY notify,
                      ISession** session) override;
    QXR CloseSession(ISession* session) override;
    QXR CloseAllSessions() override;
    QXR HasOpenSessions(std::uint8_t* hasSessions) override;
    CK_RV Login(ISession* session, std::uint32_t userType, const char* pin,
                std::uint32_t pinLength) override;
    CK_RV Logout(ISession* session) override;
    std::uint64_t KeptPINChangeMark() override { return m_qwPINChangeMark; }
    QXR GetTokenInfo(CK_TOKEN_INFO* info) override;

    CK_RV DestroyTokenObject(IObject* object) override;
    void AddTokenObject(IObject* object) override;
    std::list<IObject*>& GetTokenObjectList(std::uint32_t checkChange) override;
    QXR RemoveObjectsByFID(std::uint16_t fileId) override;
    void ClearTokenObjects() override;
    void NotifyObjectChanged() override;
    void NotifyDataObjectMoved(std::uint16_t fromFileId, std::uint16_t toFileId) override;

    std::uint32_t IsInitialized() override;
    QXR SwitchToCurrentApp(std::uint32_t force, std::uint16_t dfId, std::uint32_t keep) override;
    QXR SwitchToCurrentAppIfMoved() override;
    // Asks the key which DF is current, selects the application and restores the login.
    QXR RestoreCardState() override;
    QXR GetAppID(std::uint16_t* dfId) override;
    std::uint8_t GetInterfaceFlags() override;
    QXR SetPIN(const char* oldPin, const char* newPin, std::uint32_t pinType) override;
    QXR GetSN(char* serial, std::uint32_t* length) override;
    QXR ReadContainerInfoFile(ContainerInfoRecord* records, std::uint32_t firstIndex,
                              std::uint32_t count) override;
    QXR WriteContainerInfoFile(const ContainerInfoRecord* records, std::uint32_t firstIndex,
                               std::uint32_t count) override;
    int IsLoggedInCached(std::uint32_t userType) override;
    QXR SetLoginStateCached(std::uint32_t userType) override;
    QXR ClearLoginState(std::uint32_t remove) override;
    QXR ReadConfigFile(const char* fileName, std::uint32_t nameLength, std::uint32_t offset,
                       std::uint8_t* out, std::uint32_t* length) override;
    QXR GetPINInfo(std::uint32_t user, std::uint32_t* defaultPin) override;

protected:
    // The entry of the configuration file named by the first nameLength characters of name
    // (at most 31), with its index; entry may be null.
    QXR _FindFile(const char* name, std::uint32_t nameLength, std::uint16_t* index,
                  ConfigFileEntry* entry);
    // Drops what the shared file caches hold of the application's files.
    void _DropCachedAppFiles();
    // The cached PIN, kept enciphered under a key derived for the purpose on every use.
    QXR _SavePIN(const char* pin, std::uint32_t length);
    // A null out answers the length; the PIN is copied without terminator.
    QXR _GetPIN(char* out, std::uint32_t* length);

    // The key's device record for the token information: the free room asked for each
    // time, the rest as the first complete record had it.
    QXR _GetDevInfo(DevInfoRecord* record);
    // The user PIN of the application, which its making writes last: *whole is false for an
    // application an initialisation stopped part way left without one. The application must
    // be current.
    QXR _GetUserPINInfo(PINInfo* pin, bool* whole);

    // Records dfId as the key's current DF for every process.
    QXR _RecordCurrentDF(std::uint16_t dfId);
    // Verifies the cached PIN again as pinType, after another DF was selected on a reader or
    // a PIN command the card refused, unless it may be stale (QXR_KEPT_PIN_STALE, nothing
    // sent: see IDevice::VerifyKeptPIN).
    QXR _RestorePINStatus(std::uint32_t pinType = PIN_TYPE_USER);
    // A login the card has forgotten, through another process's logout or wrong PIN, is
    // restored from the cached PIN; a PIN that may be stale or that the card refuses ends the
    // login for good.
    QXR _KeepLogin(bool forgotten);
    bool _IsLoginOnCard() const;
    // Under the lock, the state of the login for the token and every session.
    void _SetSessionsLoginState(std::uint32_t state);
    bool _HasReadOnlySession();
    // What a logout does: nobody logged in on the card, in the store or in any session,
    // and the cached PIN wiped.
    void _EndLogin();
    // The same without touching the card, whose security state is already cleared.
    void _DropLogin();
    // The same for this token alone, leaving the store as it is.
    void _WipeLogin();
    // Ends the token when the key answers another serial than the one it was made with.
    QXR _ConfirmSerial();
    // Whether the card facts, read without the key's lock, show the application current
    // with nothing moved since this device object's last exchange, and the login standing.
    bool _IsCurrentWithoutKey();
    // After a PIN change the card refused, which may have ended the card's login: the login
    // stands when the cached PIN restores it and ends visibly otherwise (a wrong old PIN
    // leaves the try counter below its maximum, so the cached PIN is not sent).
    void _KeepLoginAfterRefusal();
    // The SO PIN for sessions, which keep it for C_InitPIN: from the cache for a new
    // session, or as just verified or changed for every session but except.
    CK_RV _HandCachedSOPin(ISession* session);
    void _HandSOPinToSessions(const char* pin, std::uint32_t length, ISession* except);
    // A field of the key's record in the device-info cache, found by the key's serial: the
    // record moves when another process removes it and makes it again.
    QXR _GetDevRecordField(void* out, std::uint32_t fieldId);
    // The key's counts of open and of read-write sessions, for every process.
    QXR _ChangeSessionCounts(std::uint32_t opened, std::uint32_t openedRW, std::uint32_t closed,
                             std::uint32_t closedRW);
    // The token's objects listed from the card in this process, with the key's change time;
    // CKR_GENERAL_ERROR, with the list emptied, when the card cannot be read.
    CK_RV _NoteObjectsEnumerated();
    // Deletes the token objects in memory and empties the list.
    void _DeleteTokenObjects();

    // Rebuilds the token object list from the card: the data objects, then each container's
    // object, certificates and RSA keys. Objects that cannot be made are skipped; a failed
    // read of the data-object directory or files ends it with that status, a failed read of
    // the container records is the result. With checkListed, every listed object is made
    // again too and stays only while its card file holds the same object (the same key, the
    // same data or certificate); otherwise only the CONTAINER objects and the certificates
    // of key pairs are.
    QXR _EnumTokenObject(bool checkListed);
    QXR _EnumDataObjects();
    // Lists the object of one data-object file the directory shows in use; an object that
    // cannot be made is skipped, a read that fails is the result.
    QXR _ListDataObject(std::uint16_t fileId);
    // Private data objects leave memory, their values wiped, once nobody is logged in to
    // read them; the user's next login reads their files again.
    void _ForgetPrivateDataObjects();
    QXR _EnumContainers();
    void _EnumContainer(std::uint32_t index, ContainerInfoRecord& record);
    void _EnumKeyPair(std::uint32_t index, std::uint32_t pair, ContainerInfoRecord& record,
                      CK_KEY_TYPE keyType);
    // Makes a token object of a template built from the card file and takes it into the
    // list; false, with the object deleted and the refusal logged, when the object refuses.
    bool _AddObjectFromCard(std::uint16_t fileId, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                            ContainerKeyBlock* keyBlock);
    bool _IsFileIdListed(std::uint16_t fileId) const;
    // Whether an object of the list as it stands now is bound to the file.
    bool _IsFileIdListedNow(std::uint16_t fileId) const;
    // The objects of the file listed before the rebuild go back into the list unchecked.
    void _KeepPreviousObject(std::uint16_t fileId);
    void _RemoveListedObjects(std::uint16_t fileId);
    // Other processes' changes of the key's objects, taken in once: the files the table says
    // changed are read again, or, when the table lost some changes or the key's count of
    // file-changing commands moved past what the table tells, the list is rebuilt with every
    // listed object checked. The table's mark becomes this token's.
    void _TakeInChanges();
    // Whether the changes told account for every file-changing command of other device
    // objects since this token last took changes in.
    bool _ChangesAccountFor(const std::vector<ObjectChangeRecord>& changes, std::uint64_t all,
                            std::uint64_t own) const;
    void _TakeInChange(const ObjectChangeRecord& change);
    // A data object's file read again: a new object joins the list, one that stayed the same
    // keeps its handles, another takes the place of the listed one.
    void _RereadDataObject(std::uint16_t fileId);
    // The listed object of fromFileId takes what toFileId holds now, its handles kept.
    void _MoveDataObject(std::uint16_t fromFileId, std::uint16_t toFileId);
    // A change made here, in the table for the other processes.
    void _RecordChange(ObjectChangeRecord change);
    void _NotifyDataObjectChanged(ObjectChangeKind kind, std::uint16_t fileId);
    // Where this token stands in the key's changes and counts of file-changing commands,
    // all read before the card files that the token took in.
    void _NoteChangesTakenIn(const ObjectChangeMark& mark, std::uint64_t all, std::uint64_t own);

    char m_szSerial[kMaxTokenSerialLength + 1] = {};
    std::uint32_t m_dwSerialLength = 0;
    IDevice* m_pDevice;
    std::list<IContainer*> m_containers;
    // The open sessions; the login state changes while they are held.
    CRecursiveGuarded<std::list<ISession*>> m_sessions;
    std::uint32_t m_dwLoginState = TOKEN_LOGIN_NONE;
    std::list<IObject*> m_tokenObjects;
    // The objects a rebuild makes again, taken out while it runs: the ones the card still
    // holds as they are go back into the list, handles and all.
    std::list<IObject*> m_previousPass;
    // The ones it left out, kept until the next rebuild for a caller that still holds one.
    std::list<IObject*> m_retiredObjects;
    std::uint32_t m_dwChangeTime = 0;
    std::uint32_t m_dwChangeGeneration = 0;       // of the last change taken in
    std::uint64_t m_qwFileChangesTakenIn = 0;     // the key's count then
    std::uint64_t m_qwOwnFileChangesTakenIn = 0;  // the device's own commands then
    std::atomic<std::int32_t> m_nRefCount{1};
    std::atomic<std::uint32_t> m_dwRemoved{0};
    std::uint32_t m_dwInitialized;
    std::uint32_t m_dwKeepCurrent;
    std::uint16_t m_wAppID;
    std::uint8_t m_bInterfaceFlags;
    std::uint32_t m_dwDevRecord;
    std::list<std::uint16_t> m_fileIds;
    std::uint32_t m_dwPINCached = 0;
    CSecretBytes<kMaxCachedPINLength> m_cachedPIN;
    std::uint32_t m_dwPaddedPINLength = 0;
    std::uint32_t m_dwPINLength = 0;
    // The key's count of PIN changes as the cached PIN was verified or set.
    std::uint64_t m_qwPINChangeMark = 0;
    std::uint32_t m_dwObjectsEnumerated = 0;
    // Files of private data objects that the list holds no object for: the user's next login
    // reads them.
    bool m_bPrivateDataUnread = false;
    // The versions and total room, once known: the key's for its lifetime.
    CGuarded<std::optional<DevInfoRecord>> m_devInfo;
};
