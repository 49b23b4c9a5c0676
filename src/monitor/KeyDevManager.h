// The device monitor's work on keys: the certificates of every present key formatted for the
// CSP are registered in the user's certificate stores under the key's containers, recorded in
// the key's certificate cache file, and removed again when the key goes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/CertCache.h"
#include "platform/NSMutex.h"
#include "platform/StatusCode.h"
#include "token/Token.h"

class CKeyDevManager {
public:
    static constexpr std::uint32_t kDevSlotCount = 8;
    static constexpr std::uint32_t kDevPathSize = 260;
    static constexpr std::uint32_t kSerialSize = 33;
    static constexpr std::uint32_t kLockTimeoutMs = 60000;

    // The process's manager, made on first use; DeleteInstance ends it.
    static CKeyDevManager* GetInstance();
    static void DeleteInstance();

    CKeyDevManager() = default;
    // Finalises the token manager when one is held.
    ~CKeyDevManager();
    CKeyDevManager(const CKeyDevManager&) = delete;
    CKeyDevManager& operator=(const CKeyDevManager&) = delete;

    // 1 when the token manager is initialised with device monitoring, else 0 with the
    // token manager's answer in *failure when given.
    int Initialize(QXR* failure = nullptr);
    void AddListener(IDevChangeListener* listener);
    void RemoveListener(IDevChangeListener* listener);

    // Both answer 0; their results are in the out parameters, left alone on failure.
    // *supportCSP: the key is formatted for the CSP.
    QXR IsSupportCSP(const char* devPath, int* supportCSP);
    // serial: kSerialSize bytes or null.
    QXR CheckUserPinIsDefault(const char* devPath, std::uint32_t* isDefault, char* serial);
    // The number of present keys formatted for the CSP.
    QXR GetCSPDevCount(std::uint32_t* count);

    QXR RegisterCertificatesInDevice(const char* devPath);
    QXR UnregisterCertificatesInDevice(const char* devPath);
    // Brings the registrations of every present key to what it holds: what it still holds
    // stays registered throughout, and what left it goes after a complete scan only.
    QXR HandleDevArrivalMsg();
    // Removes the registrations of every key that is not present.
    QXR ClearCertCacheOfAbsentDevices();
    // Brings the registrations to what the keys hold when a command of another program may
    // have changed a file of a registered key since its last scan. The user's own programs
    // say so by broadcast; those of other users of the key only through its shared count.
    QXR RescanChangedKeys();
    // Removes the registrations recorded in every writable cache file that belongs to none
    // of the serial numbers (entries of kSerialSize bytes).
    QXR ClearCertCacheExcept(const char (*serials)[kSerialSize], std::uint32_t count);

    // The key whose certificates a record holds; empty for a free record.
    std::string SlotDevPath(std::uint32_t index) const;
    std::string SlotSerial(std::uint32_t index) const;

private:
    struct DevSlot {
        char devPath[kDevPathSize];     // upper-cased
        char listedPath[kDevPathSize];  // as listed: the token manager opens the key by it
        char serial[kDevPathSize];
        std::uint64_t fileChanges;  // the key's count of file changes as its last scan began
    };

    // What a scan of a key found on it: complete when every listed container was read whole.
    struct HeldCertificates {
        std::vector<CertCacheRecord> records;
        bool complete = true;
    };

    // The serial number of the token's key, upper-cased, into kDevPathSize bytes.
    static QXR _ReadSerial(IToken* token, char* serial);
    QXR _ListDevices(char (*names)[kDevPathSize], std::uint32_t* count);
    // Registers what the key holds; what its cache file lists beyond that is removed only
    // after a complete scan, so that what is still on the key never leaves the stores.
    QXR _DoRegisterCertificatesInDevice(const char* devPath, const char* serial, IToken* token);
    QXR _RegisterContainer(IToken* token, const char* name, std::uint32_t slotId,
                           const char* serial, HeldCertificates* held);
    QXR _DoExportAndRegisterCert(IContainer* container, const char* containerName,
                                 const char* serial, std::uint32_t certClass,
                                 std::uint32_t certSpec, HeldCertificates* held);
    static void _RemoveCertificatesNotHeld(const char* serial, const HeldCertificates& held);
    // The key's count of commands that may have changed a file, as every program sees it; 0
    // when the key keeps none.
    static std::uint64_t _FileChanges(IToken* token);
    // Frees the records of keys the listing does not name.
    void _ClearDevSlotsNotListed(const char (*names)[kDevPathSize], std::uint32_t count);
    // The first record holding the upper-cased path ("" for a free one); kDevSlotCount
    // when there is none.
    std::uint32_t _FindDevSlot(const char* upperPath) const;
    void _ClearDevSlot(std::uint32_t index);
    void _ClearAllDevSlots();

    ITokenMgr* m_pTokenMgr = nullptr;
    // The records and the registrations change under this lock as well as the token
    // manager's, which may be switched off or time out.
    CNSMutexInProcess m_slotsLock;
    std::array<DevSlot, kDevSlotCount> m_devSlots{};
};
