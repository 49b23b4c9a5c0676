// The process's token manager: the tokens of the slots, the handles of sessions and
// objects, and the cross-process lock of all token work.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Guarded.h"
#include "platform/InProcessLock.h"
#include "platform/NamedObjects.h"
#include "token/manager/CallLock.h"
#include "token/manager/ITokenMgr.h"

class IDevice;

// The counter behind session and object handles. Once it has passed 0xFFFFFFFF, handles
// still in use are skipped.
class CHandleCounter {
public:
    constexpr CHandleCounter() = default;

    std::uint32_t Next() { return m_dwLast.fetch_add(1) + 1; }
    bool IsWrapped() const { return m_bWrapped.load(); }
    void SetWrapped() { m_bWrapped.store(true); }
    // Makes last the value the counter last gave: tests reach the wrap with it.
    void MoveTo(std::uint32_t last) { m_dwLast.store(last); }

    // The counter of the process.
    static CHandleCounter& Process();

private:
    std::atomic<std::uint32_t> m_dwLast{0};
    std::atomic<bool> m_bWrapped{false};
};

class CTokenMgr : public ITokenMgr, public IDevChangeListener {
public:
    explicit CTokenMgr(CHandleCounter& handles = CHandleCounter::Process());
    // Closes a mutex still open and leaves the device monitor; tokens still held are not
    // released.
    ~CTokenMgr() override;
    CTokenMgr(const CTokenMgr&) = delete;
    CTokenMgr& operator=(const CTokenMgr&) = delete;

    QXR Initialize(int startDeviceMonitoring) override;
    QXR Finalize() override;
    QXR GetDevList(int listType, std::uint32_t capabilityFlags, std::uint32_t reserved,
                   char* entries, std::uint32_t* entryCount) override;
    QXR GetSlotList(std::uint32_t capabilityFlags, std::uint32_t mode, std::uint32_t* slotIds,
                    std::uint32_t* count) override;
    QXR GetToken(const void* key, int keyType, IToken** token) override;
    QXR GetSlotStatus(std::uint32_t slotId, int* status) override;
    QXR ReleaseTokenBySlot(std::uint32_t slotId) override;
    QXR ReleaseToken(IToken* token) override;
    int IsSupportedDevice(const char* devicePath, int deviceType) override;
    QXR Lock(std::uint32_t timeoutMs) override;
    QXR Unlock() override;
    QXR AddDevChangeListener(IDevChangeListener* listener) override;
    QXR RemoveDevChangeListener(IDevChangeListener* listener) override;
    QXR RegisterDevNotify(void* window, DevNotifyEntry* entries, std::uint32_t* count) override;
    QXR UnregisterDevNotify(DevNotifyEntry* entries, std::uint32_t count) override;
    QXR WaitForSlotEvent(std::uint32_t flags, std::uint32_t* slotId) override;
    QXR IsTokenInUse(IToken* token) override;
    int IsInitialized() override;
    std::uint32_t AddSession(ISession* session) override;
    ISession* GetSession(std::uint32_t handle) override;
    QXR RemoveSession(std::uint32_t handle) override;
    std::uint32_t AddObject(IObject* object) override;
    IObject* GetObject(std::uint32_t handle) override;
    QXR RemoveObject(std::uint32_t handle) override;
    QXR SetObjectChangeEvent(const char* tokenSerial, std::uint32_t tick) override;
    int ClearObjectChangeEvent(const char* tokenSerial) override;
    QXR Destroy() override;

    void NotifyDevChangeEvent(char* deviceName, std::uint32_t nameLengthPlusOne,
                              const std::uint8_t* serial, std::uint32_t serialLength,
                              std::uint32_t slotId, int removed) override;

private:
    // A key plugged in and usable, and the interfaces it was formatted for.
    struct DeviceRecord {
        std::string path;
        int pkcs11 = 0;
        int csp = 0;
    };

    QXR __GetToken(const void* key, int keyType, IToken** token);
    QXR __GetSlotList(std::uint32_t* slotIds, std::uint32_t capabilityFlags, std::uint32_t* count,
                      std::uint32_t mode);
    // Rebuilds the device list unless the device monitor has not enumerated since.
    QXR __UpdateDevList();
    // The paths of the device list selected by the capability flags, each once.
    std::vector<std::string> _WantedPaths(std::uint32_t capabilityFlags);
    // Brings the slot table in line with the wanted paths: its slot ids after.
    QXR _SyncSlotTable(const std::vector<std::string>& wanted, std::vector<std::uint32_t>* slotIds);
    // Lets go of the tokens of slots that are no longer in the table.
    void _ForgetVanishedSlots(const std::vector<std::uint32_t>& slotIds);
    // Body of GetDevList for both list types: texts of the slot table in 260-byte entries.
    QXR _GetDevTextList(bool labelAndSerial, std::uint32_t capabilityFlags, char* entries,
                        std::uint32_t* entryCount);
    // The slot of a GetToken key; 0 when none.
    std::uint32_t _FindSlot(const void* key, int keyType);
    // Steps on a token the manager has already: true when it was handed out in *token.
    bool _ReuseInUseToken(std::uint32_t slotId, IToken** token);
    bool _ReuseHeldToken(std::uint32_t slotId, IToken** token);
    QXR _MakeToken(std::uint32_t slotId, IToken** token);

    // Takes the held token of the slot out of the table; null when there is none.
    IToken* _TakeHeldToken(std::uint32_t slotId);
    // Drops one reference; a failing release counts as 0 remaining. Called outside the
    // table lock: the last release destroys the token, which gives its handles back.
    std::int32_t _GuardedRelease(IToken* token);
    void _ReleaseAllTokens();
    // Starts the device monitor with its events, and stops it. Outside the manager lock:
    // the monitor thread may wait for it inside this manager's removal notification. The
    // start answers QXR_NO_MEMORY, the monitor stopped, when the monitor or the keys it
    // opens found no room for their shared objects.
    QXR _StartMonitoring();
    void _StopMonitoring();
    std::shared_ptr<CCallLock> _CallLock();
    std::uint32_t _NewHandle();

    CHandleCounter& m_handles;
    // Serialises Initialize and Finalize; the monitor thread never takes it.
    CInProcessMutex m_lifecycleLock;
    CInProcessRecursiveMutex m_managerLock;
    std::atomic<std::int32_t> m_nInitCount{0};
    // Copied out under its own lock, so that a wait keeps the lock while the last Finalize
    // lets go of it.
    CInProcessMutex m_callLockHolderLock;
    std::shared_ptr<CCallLock> m_pCallLock;
    std::atomic<std::uint32_t> m_dwInitialized{0};
    std::atomic<std::uint32_t> m_dwSlotListBuilt{0};
    struct Tables {
        std::map<std::uint32_t, IToken*> inUseTokens;  // no reference of its own
        std::map<std::uint32_t, IToken*> heldTokens;   // one reference each
        std::map<std::uint32_t, ISession*> sessions;
        std::map<std::uint32_t, IObject*> objects;
    };
    CRecursiveGuarded<Tables> m_tables;
    std::atomic<std::uint32_t> m_dwMonitoring{0};
    // Taken under the manager lock: the device list and the enumeration stamp of the device
    // monitor it was built at; -1 forces a rebuild.
    struct DeviceList {
        std::vector<DeviceRecord> records;
        std::int64_t nStamp = -1;
    };
    CGuarded<DeviceList> m_devices;
};

// The manager that GetITokenMgr answers, or null once the process's own manager has been
// destroyed at exit: for the library detach, which may come later.
ITokenMgr* GetLiveITokenMgr();
