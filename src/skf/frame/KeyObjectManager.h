// The process's handle table: every object an SKF handle names, with one reference of the
// table's each, its typed and validating lookups, and the removals of a handle with what
// depends on it. The table's lock guards the map only; objects are released after it is
// let go, so no object's clean-up runs under it.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "platform/Guarded.h"
#include "platform/StatusCode.h"
#include "skf/SKF.h"
#include "skf/frame/SKeyObject.h"

class CSKeyAgreement;
class CSKeyApplication;
class CSKeyContainer;
class CSKeyDevice;
class CSKeyHash;
class CSKeyMAC;
class CSKeySymmKey;

class CKeyObjectManager {
public:
    // Made on first use.
    static CKeyObjectManager* GetInstance();
    // Gives back the table's reference to every object still in it, and the table.
    static void DestroyInstance();

    CKeyObjectManager(const CKeyObjectManager&) = delete;
    CKeyObjectManager& operator=(const CKeyObjectManager&) = delete;

    // Registers the object under its handle with a reference of the table's; false, and
    // nothing registered, when the handle is in the table already.
    bool AddSKeyObject(CSKeyObject* object);

    // The object of the handle with a reference of the caller's, when it is of class T.
    template <class T>
    bool GetSKeyObjectFromHandle(HANDLE handle, CSKeyRef<T>* object) {
        CSKeyRef<CSKeyObject> found = _Find(handle);
        T* typed = dynamic_cast<T*>(found.Get());
        if (!typed) return false;
        *object = CSKeyRef<T>(typed);
        return true;
    }

    // The validating lookups of the exports: SAR_OK when the handle names an object of the
    // class whose device is connected (and, when asked, initialised). The device lookup
    // hands out the device only on success; the others hand out the object they found
    // whatever they answer.
    ULONG CheckAndInitDeviceObject(HANDLE hDev, CSKeyRef<CSKeyDevice>* device,
                                   bool bNeedInitialized);
    ULONG CheckAndInitApplicationObject(HANDLE hApplication,
                                        CSKeyRef<CSKeyApplication>* application);
    ULONG CheckAndInitContainerObject(HANDLE hContainer, CSKeyRef<CSKeyContainer>* container);
    ULONG CheckAndInitAgreementObject(HANDLE hAgreement, CSKeyRef<CSKeyAgreement>* agreement);
    ULONG CheckAndInitSymmKeyObject(HANDLE hSymmKey, CSKeyRef<CSKeySymmKey>* key);
    ULONG CheckAndInitHashObject(HANDLE hHash, CSKeyRef<CSKeyHash>* hash);
    ULONG CheckAndInitMacObject(HANDLE hMac, CSKeyRef<CSKeyMAC>* mac);

    // Takes the handle, of any class, out of the table.
    ULONG DeleteSKObjectByHandle(HANDLE handle);
    // Takes the device's handle out of the table with the handles of its containers,
    // applications and session keys; agreements, hashes and MACs stay.
    ULONG DeletDeviceObject(HANDLE hDev);
    // Takes the application's handle out of the table with those of its containers.
    ULONG DeleteSKeyObject(HANDLE hApplication);

    // The device objects of the key with that serial number, each with a reference of the
    // caller's. A device without a serial number ends the walk with its status; what was
    // found until then stays listed.
    QXR GetDeviceObjectsBySN(const char* serial, std::uint32_t length,
                             std::vector<CSKeyRef<CSKeyDevice>>* devices);

    // Makes the MF the key's current directory: SAR_OK, SAR_FILEERR when the current
    // directory cannot be read, SAR_NOTINITIALIZEERR when the MF cannot be selected.
    static ULONG CheckDeviceIsInMF(CSKeyDevice* device);

private:
    using HandleMap = std::map<std::uintptr_t, CSKeyRef<CSKeyObject>>;
    using Removed = std::vector<CSKeyRef<CSKeyObject>>;

    CKeyObjectManager() = default;
    ~CKeyObjectManager() = default;

    CSKeyRef<CSKeyObject> _Find(HANDLE handle);
    // Moves the entries for which remove(object) holds into removed.
    template <class Predicate>
    static void _RemoveFrom(HandleMap& objects, Predicate remove, Removed* removed);

    CRecursiveGuarded<HandleMap> m_objects;
};
