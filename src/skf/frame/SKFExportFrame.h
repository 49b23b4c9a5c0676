// The frame every export runs around its own work: the entry line; the export's own
// argument checks (in the export, before any lookup or lock); the validating lookup of the
// handle in the handle table; the two locks of the device the object works on
// (CSKFDevAutoLock); for an application or container handle, the application's DF made the
// card's current one again, with the key held from that check to the operation's end; the
// operation, whose failed status is logged and mapped to an SKF result; the unlock and the
// release of the looked-up object on every path; the exit line.
// Nothing crosses the export boundary: an exception becomes SAR_MEMORYERR (allocation) or
// SAR_UNKNOWNERR once the locks and references of the call are given back.
#pragma once

#include <new>
#include <source_location>

#include "device/DeviceInterface.h"
#include "platform/ScopedLock.h"
#include "platform/StatusCode.h"
#include "skf/SKF.h"
#include "skf/application/SKeyApplication.h"
#include "skf/container/SKeyContainer.h"
#include "skf/crypto/SKeyAgreement.h"
#include "skf/crypto/SKeyHash.h"
#include "skf/crypto/SKeyMAC.h"
#include "skf/crypto/SKeySymmKey.h"
#include "skf/device/SKeyDevice.h"
#include "skf/frame/KeyObjectManager.h"
#include "skf/frame/SKFDevAutoLock.h"
#include "skf/frame/SKFLog.h"

// What a device lookup asks of the device besides its connection.
enum class SKFDeviceNeed { Initialized, Connected };

// Whether the frame takes the device's locks (exports that take none, or take the device's
// SKF mutex on their own terms, do without).
enum class SKFLocks { Both, None, CallsOfThisProcess };

// Whether an export on an application or container handle first makes the application's DF
// the card's current one (a few container exports do without). The exports that use or
// replace a container's private keys first ask that this process logged the user in
// (CSKeyApplication::CheckProcessUserLogin): what another process's login left on the card
// is not theirs to use. The exports that send the caller's PIN switch without restoring the
// handle's kept login.
enum class SKFSwitch { Application, UserKeys, CallersPIN, None };

// The entry and exit lines around body(export's name) -> ULONG.
template <class Body>
ULONG RunSKFExport(const char* szExport, Body&& body,
                   const std::source_location& where = std::source_location::current()) noexcept {
    const int line = static_cast<int>(where.line());
    ULONG ulResult = SAR_UNKNOWNERR;
    try {
        SKF_LOG_AT(where.file_name(), line, LOG_DBG, ">>>> Enter %s", szExport);
        ulResult = body(szExport);
    } catch (const std::bad_alloc&) {
        ulResult = SAR_MEMORYERR;
    } catch (...) {
        ulResult = SAR_UNKNOWNERR;
    }
    try {
        SKF_LOG_AT(where.file_name(), line, LOG_DBG, "<<<< Exit %s. ulResult = 0x%08x", szExport,
                   ulResult);
    } catch (...) {
    }
    return ulResult;
}

// The result of an operation: SAR_OK, or for a failed one the line "<operation> failed.
// usrv = 0x%08x" and the mapped status.
ULONG SKFOperationResult(const char* szOperation, QXR usrv);

namespace skf_frame_detail {

// The validating lookup of each class below the device, and its name in the log.
template <class T>
struct HandleLookup;
template <>
struct HandleLookup<CSKeyApplication> {
    static constexpr const char* kName = "CheckAndInitApplicationObject";
    static constexpr auto kLookup = &CKeyObjectManager::CheckAndInitApplicationObject;
};
template <>
struct HandleLookup<CSKeyContainer> {
    static constexpr const char* kName = "CheckAndInitContainerObject";
    static constexpr auto kLookup = &CKeyObjectManager::CheckAndInitContainerObject;
};
template <>
struct HandleLookup<CSKeySymmKey> {
    static constexpr const char* kName = "CheckAndInitSymmKeyObject";
    static constexpr auto kLookup = &CKeyObjectManager::CheckAndInitSymmKeyObject;
};
template <>
struct HandleLookup<CSKeyHash> {
    static constexpr const char* kName = "CheckAndInitHashObject";
    static constexpr auto kLookup = &CKeyObjectManager::CheckAndInitHashObject;
};
template <>
struct HandleLookup<CSKeyMAC> {
    static constexpr const char* kName = "CheckAndInitMacObject";
    static constexpr auto kLookup = &CKeyObjectManager::CheckAndInitMacObject;
};
template <>
struct HandleLookup<CSKeyAgreement> {
    static constexpr const char* kName = "CheckAndInitAgreementObject";
    static constexpr auto kLookup = &CKeyObjectManager::CheckAndInitAgreementObject;
};

void LogLookupFailure(const char* szLookup, const char* szExport, ULONG ulResult);
// SAR_OK while the device still stands for a connected key once the call holds its locks:
// the key may have been pulled, or the device disconnected, while the call waited.
ULONG CheckStillConnected(const char* szExport, const CSKeyDevice& device);

// The application whose DF an export on the object makes current: the application itself,
// a container's application, an agreement's container's; none for the other objects.
inline CSKeyApplication* SwitchedApplication(CSKeyApplication& application) { return &application; }
inline CSKeyApplication* SwitchedApplication(CSKeyContainer& container) {
    return container.GetSKeyApplication();
}
// The agreement steps name the signing pair's key files, which the card finds in its
// current DF: the agreement's container's application.
inline CSKeyApplication* SwitchedApplication(CSKeyAgreement& agreement) {
    CSKeyContainer* container = agreement.GetSKeyContainer();
    return container ? container->GetSKeyApplication() : nullptr;
}
template <class T>
CSKeyApplication* SwitchedApplication(T&) {
    return nullptr;
}
// The application's DF made the card's current one; a failure, mapped to an SKF result, is
// the export's result.
ULONG SwitchToApplication(CSKeyApplication& application,
                          SKFKeptLogin keptLogin = SKFKeptLogin::Restore);

// The device's locks around the operation on a found object.
template <class T, class Operation>
ULONG RunLocked(const char* szExport, T& object, Operation& operation,
                SKFSwitch switching = SKFSwitch::None, SKFLocks locks = SKFLocks::Both) {
    CSKeyDevice* device = object.GetRelatedDevice();
    CSKFDevAutoLock lock(locks == SKFLocks::CallsOfThisProcess ? nullptr : device);
    if (!lock.IsLocked()) return SAR_FAIL;
    ULONG ulResult = CheckStillConnected(szExport, *device);
    if (ulResult != SAR_OK) return ulResult;
    CSKeyApplication* application =
        switching == SKFSwitch::None ? nullptr : SwitchedApplication(object);
    if (!application) return operation(object);
    if (switching == SKFSwitch::UserKeys &&
        (ulResult = application->CheckProcessUserLogin()) != SAR_OK)
        return ulResult;
    // What the switch finds current stands until the operation ends: no command of another
    // user's process comes between.
    const CScopedLock<IDevice> keyHeld(device->GetIDevice(), kSKFLockTimeoutMs);
    if (keyHeld.Status() == QXR_FAILED) return SAR_FAIL;
    const SKFKeptLogin keptLogin =
        switching == SKFSwitch::CallersPIN ? SKFKeptLogin::Leave : SKFKeptLogin::Restore;
    if ((ulResult = SwitchToApplication(*application, keptLogin)) != SAR_OK) return ulResult;
    return operation(object);
}

}  // namespace skf_frame_detail

// The lookup of a device handle, the locks when asked and operation(CSKeyDevice&) -> ULONG.
template <class Operation>
ULONG OnDeviceHandle(const char* szExport, DEVHANDLE hDev, SKFDeviceNeed need, SKFLocks locks,
                     Operation&& operation) {
    CSKeyRef<CSKeyDevice> device;
    const ULONG ulResult = CKeyObjectManager::GetInstance()->CheckAndInitDeviceObject(
        hDev, &device, need == SKFDeviceNeed::Initialized);
    if (ulResult != SAR_OK) {
        skf_frame_detail::LogLookupFailure("CheckAndInitDeviceObject", szExport, ulResult);
        return ulResult;
    }
    if (locks == SKFLocks::None) return operation(*device);
    return skf_frame_detail::RunLocked(szExport, *device, operation);
}

// The lookup of a handle of class T (an application, container, session key, hash, MAC or
// agreement), both locks, for an application or container the switch to the application's
// DF unless the export does without, and operation(T&) -> ULONG.
template <class T, class Operation>
ULONG OnObjectHandle(const char* szExport, HANDLE handle, Operation&& operation,
                     SKFSwitch switching = SKFSwitch::Application,
                     SKFLocks locks = SKFLocks::Both) {
    using Lookup = skf_frame_detail::HandleLookup<T>;
    CSKeyRef<T> object;
    const ULONG ulResult = (CKeyObjectManager::GetInstance()->*Lookup::kLookup)(handle, &object);
    if (ulResult != SAR_OK) {
        skf_frame_detail::LogLookupFailure(Lookup::kName, szExport, ulResult);
        return ulResult;
    }
    return skf_frame_detail::RunLocked(szExport, *object, operation, switching, locks);
}

// The token manager's lock alone around operation() -> ULONG, for the exports that list,
// connect or look at keys without a handle.
template <class Operation>
ULONG UnderTokenMgrLock(Operation&& operation) {
    CSKFDevAutoLock lock(nullptr);
    if (!lock.IsLocked()) return SAR_FAIL;
    return operation();
}
