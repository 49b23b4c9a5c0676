// The token manager: slots and their tokens, session and object handles, the
// cross-process lock of all token work, and device arrival and removal.
#pragma once

#include <cstdint>

#include "platform/StatusCode.h"

class IToken;
class ISession;
class IObject;

// Told of key arrivals and removals, on the device-change monitor thread.
class IDevChangeListener {
public:
    virtual void NotifyDevChangeEvent(char* deviceName, std::uint32_t nameLengthPlusOne,
                                      const std::uint8_t* serial, std::uint32_t serialLength,
                                      std::uint32_t slotId, int removed) = 0;

protected:
    ~IDevChangeListener() = default;
};

// Keys of ITokenMgr::GetToken.
enum TokenKeyType : int {
    TOKEN_KEY_SLOT_ID = 1,           // const std::uint32_t*
    TOKEN_KEY_LABEL_AND_SERIAL = 2,  // text "label(serial)", matched as a prefix
    TOKEN_KEY_DEVICE_NAME = 3,       // device path, matched exactly as listed
};

// ITokenMgr::Finalize when the initialisation count is already 0.
inline constexpr QXR QXR_TOKENMGR_NOT_INITIALIZED = 0x190;

// A registration of the device-change notifications, kept opaque on Linux.
struct DevNotifyEntry {
    void* handle;
};

class ITokenMgr {
public:
    virtual ~ITokenMgr() = default;

    virtual QXR Initialize(int startDeviceMonitoring) = 0;
    virtual QXR Finalize() = 0;
    virtual QXR GetDevList(int listType, std::uint32_t capabilityFlags, std::uint32_t reserved,
                           char* entries, std::uint32_t* entryCount) = 0;
    virtual QXR GetSlotList(std::uint32_t capabilityFlags, std::uint32_t mode,
                            std::uint32_t* slotIds, std::uint32_t* count) = 0;
    virtual QXR GetToken(const void* key, int keyType, IToken** token) = 0;
    // *status: 1 when a key is in the slot, else 2.
    virtual QXR GetSlotStatus(std::uint32_t slotId, int* status) = 0;
    virtual QXR ReleaseTokenBySlot(std::uint32_t slotId) = 0;
    virtual QXR ReleaseToken(IToken* token) = 0;
    virtual int IsSupportedDevice(const char* devicePath, int deviceType) = 0;
    virtual QXR Lock(std::uint32_t timeoutMs) = 0;
    virtual QXR Unlock() = 0;
    virtual QXR AddDevChangeListener(IDevChangeListener* listener) = 0;
    virtual QXR RemoveDevChangeListener(IDevChangeListener* listener) = 0;
    virtual QXR RegisterDevNotify(void* window, DevNotifyEntry* entries, std::uint32_t* count) = 0;
    virtual QXR UnregisterDevNotify(DevNotifyEntry* entries, std::uint32_t count) = 0;
    virtual QXR WaitForSlotEvent(std::uint32_t flags, std::uint32_t* slotId) = 0;
    virtual QXR IsTokenInUse(IToken* token) = 0;
    virtual int IsInitialized() = 0;
    // Handles of sessions and objects come from one counter; 0 when none could be found.
    virtual std::uint32_t AddSession(ISession* session) = 0;
    virtual ISession* GetSession(std::uint32_t handle) = 0;
    virtual QXR RemoveSession(std::uint32_t handle) = 0;
    virtual std::uint32_t AddObject(IObject* object) = 0;
    virtual IObject* GetObject(std::uint32_t handle) = 0;
    virtual QXR RemoveObject(std::uint32_t handle) = 0;
    // tick 0 means now.
    virtual QXR SetObjectChangeEvent(const char* tokenSerial, std::uint32_t tick) = 0;
    virtual int ClearObjectChangeEvent(const char* tokenSerial) = 0;
    virtual QXR Destroy() = 0;
};

// The process's token manager; made on first use, not initialised.
ITokenMgr* GetITokenMgr();

// Makes GetITokenMgr answer the given manager (null restores the process's own); returns
// the previous override. For tests of the classes that reach the manager through
// GetITokenMgr.
ITokenMgr* SetITokenMgrOverride(ITokenMgr* manager);
