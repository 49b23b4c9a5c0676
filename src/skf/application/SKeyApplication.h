// The object behind an application handle: one application directory (DF) of a connected
// key, the login made through this handle, the user PIN it verified last (kept enciphered,
// so that a login the card lost can be restored) and the rights that govern file creation.
// It has no lock of its own: every call comes from an export holding the device's locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/StatusCode.h"
#include "skf/SKF.h"
#include "skf/application/AppFileCacheKey.h"
#include "skf/application/KeptPIN.h"
#include "skf/application/ProcessUserLogins.h"
#include "skf/device/SKeyDevice.h"
#include "skf/frame/SKeyObject.h"
#include "token/Token.h"

class CSKeyContainer;

// The DF id of an application that was closed.
inline constexpr std::uint16_t kClosedAppID = 0xFFFF;

// Who logged in through the handle, as far as this process knows.
enum SKFLoginType : std::int32_t {
    SKF_LOGIN_NONE = -1,
    SKF_LOGIN_ADMIN = ADMIN_TYPE,
    SKF_LOGIN_USER = USER_TYPE,
};

// Whether making the application current restores the user login the handle made. The
// exports that send the caller's PIN leave it: a kept PIN another program made stale would
// cost the user a try before the caller's own PIN went out.
enum class SKFKeptLogin { Restore, Leave };

class CSKeyApplication final : public CSKeyObject, private ICardStateKeeper {
public:
    // An application object that stands for no application yet (closed).
    explicit CSKeyApplication(CSKeyDevice* device)
        : CSKeyApplication(device, "", kClosedAppID, 0, false, std::nullopt) {}
    // The application of a directory entry: its name, DF 0x4F02 + entry, the create-file
    // rights of the entry, whether the PKCS#11 side shares it and its identity
    // (CSKeyDevice::GetAppIdentity), or none to take it when the DF is first selected.
    // Nobody is logged in.
    CSKeyApplication(CSKeyDevice* device, const char* name, std::uint16_t appID,
                     std::uint32_t createFileRights, bool bPKCS11App,
                     std::optional<std::uint64_t> identity);

    CSKeyDevice* GetSKDevice() const { return m_pSKDevice.Get(); }
    CSKeyDevice* GetRelatedDevice() override { return GetSKDevice(); }

    const char* GetAppName() const { return m_strAppName.c_str(); }
    // 0x4F02 + the directory entry, kClosedAppID once closed.
    std::uint16_t GetAppID() const { return m_wAppID; }
    // The application's entry in the directory (MF file 0x000A).
    std::uint32_t GetAppIndex() const { return m_wAppID - FID_FIRST_COMMON_APP; }
    bool IsOpen() const { return m_wAppID != kClosedAppID; }
    std::uint32_t GetCreateFileRights() const { return m_dwCreateFileRights; }
    bool IsPKCS11App() const { return m_bPKCS11App; }
    SKFLoginType GetLoginType() const { return m_nLoginType; }

    // Makes the application's DF the card's current DF again when another handle or
    // process moved the key elsewhere, and then, unless told to leave it, restores the user
    // login this handle made. bAskCard asks the card instead of the shared record which DF
    // is current (the opening of the application). SAR_OK, an SKF result
    // (SAR_APPLICATION_NOT_EXISTS when the application is closed, deleted, replaced or cannot
    // be selected, SAR_PIN_LOCKED) or the status of a failed cache access or login restore.
    ULONG SwitchToCurrent(std::uint32_t reserved, bool bAskCard,
                          SKFKeptLogin keptLogin = SKFKeptLogin::Restore);
    // The same, asking the card which DF is current, with the kept login as the last switch
    // had it: the call that switched is the one the key answered otherwise.
    QXR RestoreCardState() override;

    // The PIN operations take ADMIN_TYPE or USER_TYPE; any other type is refused with
    // QXR_INVALID_PIN_TYPE before the card is asked.
    QXR VerifyPIN(ULONG ulPinType, const char* szPin, ULONG* pulRemaining);
    QXR ChangePIN(ULONG ulPinType, const char* szOldPin, const char* szNewPin, ULONG* pulRemaining);
    QXR GetPINInfo(ULONG ulPinType, ULONG* pulMaxRetry, ULONG* pulRemaining, BOOL* pbDefault);
    QXR UnblockPIN(const char* szAdminPin, const char* szNewUserPin, ULONG* pulRemaining);
    // Logs the card and this handle out, and ends the login a closed handle of this process
    // left to the application's open ones.
    QXR ClearSecureState();

    // 0 when the handle's login satisfies the GM/T 0016 rights value; QXR_FILE_ACCESS_DENIED
    // for rights 0 (never), SAR_USER_NOT_LOGGED_IN when the login does not fit,
    // SAR_APPLICATION_NOT_EXISTS once closed.
    ULONG CheckOperationRights(std::uint32_t rights) const;
    // SAR_OK when a handle of this process, this one or another of the same application,
    // holds the user's login, or held it and closed while this one was open, and no logout
    // came since; SAR_USER_NOT_LOGGED_IN otherwise, whatever login the card holds: another
    // process, of any user, may have left it there. Asked before a container's private keys
    // are used or replaced.
    ULONG CheckProcessUserLogin() const;
    // Tells the PKCS#11 processes to read the key's objects again, when the PKCS#11 side
    // shares the application.
    void SetObjectChangeEvent() const;

    // The handle stands for no application any more and forgets its login, which serves on
    // the process's other open handles of the application; the object lives on for whoever
    // still holds a reference. Always 0.
    ULONG Close();

    // Containers (SKeyApplicationContainers.cpp). Their records live in the container
    // information file, read and written through the small-file cache that every process and
    // the PKCS#11 side share; containers are found by name, case-sensitive.
    QXR ReadContainerInfoFile(ContainerInfoRecord* records, std::uint32_t firstIndex,
                              std::uint32_t count);
    QXR WriteContainerInfoFile(const ContainerInfoRecord& record, std::uint32_t index);
    // The index of the container in use under that name; QXR_CONTAINER_NOT_EXISTS.
    QXR FindContainer(const char* name, std::uint8_t* index);
    // The first free record; QXR_CONTAINER_FULL.
    QXR GetUnusedContainer(std::uint8_t* index);
    // Need the user logged in through this handle.
    QXR CreateContainer(const char* name, CSKeyContainer* container);
    QXR DeleteContainer(const char* name, bool bBroadcast);
    QXR OpenContainer(const char* name, CSKeyContainer* container);
    // The names, each with its terminator, and one more; a null list answers the size.
    QXR EnumContainer(char* list, std::uint32_t* size);

    // Files (SKeyApplicationFiles.cpp): the file table's names, sizes and rights, the data
    // files behind them. Creating and deleting need the create-file rights, reading and
    // writing the file's own.
    QXR CreateFile(const char* name, std::uint32_t size, std::uint32_t readRights,
                   std::uint32_t writeRights);
    QXR DeleteFile(const char* name);
    QXR EnumFiles(char* list, std::uint32_t* size);
    // A null info only asks whether the file exists.
    QXR GetFileInfo(const char* name, FILEATTRIBUTE* info);
    // At most length bytes from offset, up to the file's end; *outLength the bytes read.
    QXR ReadFile(const char* name, std::uint32_t offset, std::uint32_t length, std::uint8_t* out,
                 std::uint32_t* outLength);
    QXR WriteFile(const char* name, std::uint32_t offset, const std::uint8_t* data,
                  std::uint32_t length);

    // The seal data file (SKeyApplicationESeal.cpp), made again with exactly the size of the
    // data on each write. Reading decrypts the whole file on the card with SM4 under an
    // e-seal key index (ECB, else CBC) and drops the padding; *length holds the bytes to
    // read from the file and answers the unpadded length, which out must have room for.
    QXR CreateESealFile(const std::uint8_t* data, std::uint32_t size);
    // The size of the stored file, the length ReadESealFile reads.
    QXR GetESealFileSize(std::uint32_t* size);
    QXR ReadESealFile(bool bECB, std::uint32_t keyIndex, std::uint8_t* out, std::uint32_t* length);

    // The key's serial number and this application's DF, under which the shared file caches
    // keep the application's files.
    QXR GetFileCacheKey(AppFileCacheKey* key) const;

private:
    // The file table's entry of the name, and its index; QXR_FILE_NOT_EXIST.
    QXR FindFile(const char* name, std::uint32_t* index, FILEATTRIBUTE* entry);
    // The first free entry of the file table; QXR_NO_FREE_ENTRY.
    QXR FindEmptyFileFromConfigFile(std::uint32_t* index);
    QXR _ReadFileTable(ConfigDirectory* table);
    // Writes entry j of the file table; a null entry frees it.
    QXR _WriteFileTableEntry(std::uint32_t index, const FILEATTRIBUTE* entry);
    // The index of the container a root-certificate file name names; QXR_FILE_ACCESS_DENIED.
    QXR _FindRootCertContainer(const char* fileName, std::uint8_t* index);
    // The file's entry, when the login satisfies its read or write rights.
    QXR _FindFileWithRights(const char* name, bool bWrite, std::uint32_t* index,
                            FILEATTRIBUTE* entry);
    // The card file behind entry index of the name.
    QXR _DataFileId(const char* name, std::uint32_t index, std::uint16_t* fileId);

    ~CSKeyApplication() override;

    // The DF's entry in the key's directory, as every process shares it, still holds this
    // application's name. Another process may have deleted it and made another, of any name,
    // in its DF. A handle found gone stays gone and forgets its login.
    ULONG _CheckStillInDirectory();
    // Whether the user's login stands for this handle, with the PIN kept to restore it.
    bool _HasKeptUserLogin() const;
    // With the application's DF current: restores the user's login when the card no longer
    // holds it.
    QXR _KeepUserLogin();
    // With the application's DF current: the application is still the one the handle was
    // made for, not one made again in its place, by either library. The first check of an
    // opened handle takes the identity.
    ULONG _CheckIdentity();
    // The handle stands for an application that is gone, whatever the key holds later.
    ULONG _EndAsGone();
    // Verifies the kept user PIN again; a PIN the card refuses ends the handle's login, and
    // so does one that may be stale, unsent (see IDevice::VerifyKeptPIN).
    QXR _RestoreUserLogin();
    // The login of a verified PIN, and for the user PIN the PIN kept for restoring it with
    // the key's count of PIN changes taken before it was sent.
    QXR _RecordLogin(ULONG ulPinType, const char* szPin, std::uint64_t pinChangeMark);
    void _DropLogin();
    // Every change of the handle's login goes through here, so that the process's record of
    // its user logins follows it.
    void _SetLoginType(SKFLoginType type);
    // Once the identity is taken: the process's record of user logins counts the handle
    // among the application's open ones.
    void _JoinProcessLogins();
    // The application as the process's record of user logins names it; false while the
    // handle is closed or its identity not yet taken.
    bool _LoggedInApp(LoggedInApp* app) const;
    // The container files as the shared caches key them.
    ContainerAppFiles _AppFilesOf(const AppFileCacheKey& key) const;
    // After a user login: deletes what stopped container creations and deletions left.
    void _GiveBackUnfinishedContainers();

    CSKeyRef<CSKeyDevice> m_pSKDevice;
    std::string m_strAppName;
    std::uint16_t m_wAppID;
    std::uint32_t m_dwCreateFileRights;
    bool m_bPKCS11App;
    std::optional<std::uint64_t> m_identity;
    bool m_bGone = false;
    SKFLoginType m_nLoginType = SKF_LOGIN_NONE;
    CKeptPIN m_keptPIN;
    SKFKeptLogin m_keptLoginOfSwitch = SKFKeptLogin::Restore;
};
