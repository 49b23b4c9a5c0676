// The token of one present key: its opened device, serial number and application, the
// PKCS#11 sessions and token objects, the containers and the login state. The order of the
// operations is the interface.
#pragma once

#include <cstdint>
#include <functional>
#include <list>

#include "platform/StatusCode.h"
#include "token/objects/QXPkcs11Vendor.h"

class IDevice;
class IContainer;
class IObject;
class ISession;
struct ContainerInfoRecord;

inline constexpr std::uint32_t kContainerNameSize = 64;

// Operations marked PKCS#11 answer CK_RV values; the others status codes. Those that touch
// the key answer QXR_DEVICE_REMOVED once the key is gone.
class IToken {
public:
    virtual ~IToken() = default;

    // Reference counted: Release answers the remaining count and destroys the token at 0.
    virtual std::int32_t AddRef() = 0;
    virtual std::int32_t Release() = 0;
    virtual void SetRemoved() = 0;
    virtual std::uint32_t IsRemoved() = 0;
    // closeSessions runs once the SO PIN is verified, before the application is erased: an
    // initialisation refused for its PIN or its key leaves the sessions open.
    virtual QXR InitToken(const char* soPin, std::uint32_t soPinLength, const char* label,
                          const std::function<void()>& closeSessions) = 0;
    // No reference is added.
    virtual IDevice* GetIDevice() = 0;

    // Containers.
    virtual QXR EnumContainer(char (*names)[kContainerNameSize], std::uint32_t* count,
                              std::uint32_t typeMask) = 0;
    virtual QXR CreateContainer(const char* name, std::uint32_t cspFlags,
                                IContainer** container) = 0;
    virtual QXR OpenContainer(const char* name, std::uint32_t cspFlags, IContainer** container) = 0;
    virtual QXR CloseContainer(IContainer* container) = 0;
    virtual QXR DeleteContainer(const char* name) = 0;
    virtual QXR DeleteUncertifiedContainers() = 0;
    virtual QXR FindContainer(const char* name) = 0;

    // Sessions and login.
    virtual CK_RV OpenSession(std::uint32_t flags, CK_VOID_PTR application, CK_NOTIFY notify,
                              ISession** session) = 0;
    virtual QXR CloseSession(ISession* session) = 0;
    virtual QXR CloseAllSessions() = 0;
    // *hasSessions: 1 when the key has open sessions in any process.
    virtual QXR HasOpenSessions(std::uint8_t* hasSessions) = 0;
    virtual CK_RV Login(ISession* session, std::uint32_t userType, const char* pin,
                        std::uint32_t pinLength) = 0;
    virtual CK_RV Logout(ISession* session) = 0;
    // The key's count of changes of the PIN the token keeps, as it stood when the card took
    // that PIN (see IDevice::PINChangeMark): a session's copy of the PIN carries it.
    virtual std::uint64_t KeptPINChangeMark() = 0;
    virtual QXR GetTokenInfo(CK_TOKEN_INFO* info) = 0;

    // Token objects; the list stays the token's. DestroyTokenObject answers the object's
    // Destroy (the object stays when that fails), CKR_OBJECT_HANDLE_INVALID for an object
    // not in the list.
    virtual CK_RV DestroyTokenObject(IObject* object) = 0;
    virtual void AddTokenObject(IObject* object) = 0;
    virtual std::list<IObject*>& GetTokenObjectList(std::uint32_t checkChange) = 0;
    virtual QXR RemoveObjectsByFID(std::uint16_t fileId) = 0;
    virtual void ClearTokenObjects() = 0;
    virtual void NotifyObjectChanged() = 0;
    // A data object written again into another file: the same object for every process,
    // which reads that file alone.
    virtual void NotifyDataObjectMoved(std::uint16_t fromFileId, std::uint16_t toFileId) = 0;

    virtual std::uint32_t IsInitialized() = 0;
    // Makes the token's application the key's current DF again; inside a call the key stays
    // held until the call ends. QXR_FAILED when another process kept the key past the wait.
    virtual QXR SwitchToCurrentApp(std::uint32_t force, std::uint16_t dfId, std::uint32_t keep) = 0;
    // For a call that sends the key nothing: the key is held and the application made
    // current again, as SwitchToCurrentApp(0, 0, 0) does, only when the card facts read
    // without the key's lock do not show the application current and its login standing.
    virtual QXR SwitchToCurrentAppIfMoved() = 0;
    virtual QXR GetAppID(std::uint16_t* dfId) = 0;
    // Bit 0 PKCS#11, bit 1 CSP, bit 2 SKF; 7 for an unformatted key.
    virtual std::uint8_t GetInterfaceFlags() = 0;
    // PKCS#11 values for a wrong or blocked PIN, status codes otherwise.
    virtual QXR SetPIN(const char* oldPin, const char* newPin, std::uint32_t pinType) = 0;
    // The serial number without terminator; a null buffer answers the length.
    virtual QXR GetSN(char* serial, std::uint32_t* length) = 0;
    virtual QXR ReadContainerInfoFile(ContainerInfoRecord* records, std::uint32_t firstIndex,
                                      std::uint32_t count) = 0;
    virtual QXR WriteContainerInfoFile(const ContainerInfoRecord* records, std::uint32_t firstIndex,
                                       std::uint32_t count) = 0;
    // 1 or 0.
    virtual int IsLoggedInCached(std::uint32_t userType) = 0;
    virtual QXR SetLoginStateCached(std::uint32_t userType) = 0;
    virtual QXR ClearLoginState(std::uint32_t remove) = 0;
    virtual QXR ReadConfigFile(const char* fileName, std::uint32_t nameLength, std::uint32_t offset,
                               std::uint8_t* out, std::uint32_t* length) = 0;
    virtual QXR GetPINInfo(std::uint32_t user, std::uint32_t* defaultPin) = 0;

    // Makes the token of an opened key, which it takes over on success only; without a
    // serial the device is asked for it.
    static QXR CreateIToken(IDevice* device, IToken** token, const char* serial,
                            std::uint32_t serialLength, std::uint8_t interfaceFlags,
                            std::uint32_t keepCurrent, std::uint16_t dfId,
                            std::uint32_t initialised);
};
