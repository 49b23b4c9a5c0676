// The validating lookups that every export on a handle runs first, and the MF check of the
// device exports that work on the key's MF.
#include "device/DeviceInterface.h"
#include "skf/application/SKeyApplication.h"
#include "skf/container/SKeyContainer.h"
#include "skf/crypto/SKeyAgreement.h"
#include "skf/crypto/SKeyHash.h"
#include "skf/crypto/SKeyMAC.h"
#include "skf/crypto/SKeySymmKey.h"
#include "skf/device/SKeyDevice.h"
#include "skf/frame/CallersAnswers.h"
#include "skf/frame/KeyObjectManager.h"
#include "skf/frame/SKFLog.h"

namespace {

// What a lookup below the device writes; each text takes the handle.
struct LookupTexts {
    // Written in the Enter and Exit debug lines.
    const char* szName;
    // Logged when the handle names nothing, or names an object of another class.
    const char* szNotFound;
    // Logged when the object found has no related device.
    const char* szNoDevice;
    // Logged when the related device is not connected.
    const char* szNotConnected;
};

// Shared body of the lookups below the device. The checks run in order (found and of class T, has
// a device, device connected), and the first that fails sets the answer. After the first check
// passes, *object keeps the object found even if a later check fails, so callers must go by the
// result and not by whether the reference is set.
template <class T>
ULONG CheckAndInitObject(CKeyObjectManager& manager, HANDLE handle, const LookupTexts& texts,
                         CSKeyRef<T>* object) {
    SKF_LOG(LOG_DBG, "  Enter %s", texts.szName);
    ULONG ulResult = SAR_OK;
    CSKeyDevice* device = nullptr;
    // A handle of the wrong class counts as not found, since GetSKeyObjectFromHandle casts with
    // dynamic_cast. Both cases answer SAR_INVALIDHANDLEERR.
    if (!manager.GetSKeyObjectFromHandle(handle, object)) {
        ulResult = SAR_INVALIDHANDLEERR;
        // The level comes from SKFFailureLogLevel, which gives LOG_INF for SAR_INVALIDHANDLEERR:
        // an unknown handle is an answer to the caller's own request. The two device faults below
        // are logged as errors.
        SKF_LOG(SKFFailureLogLevel(ulResult), texts.szNotFound, LogHandle(handle));
    } else if (!(device = (*object)->GetRelatedDevice())) {
        SKF_LOG(LOG_ERR, texts.szNoDevice, LogHandle(handle));
        ulResult = SAR_INVALIDHANDLEERR;
    } else if (!device->IsConnected()) {
        SKF_LOG(LOG_ERR, texts.szNotConnected, LogHandle(handle));
        // A disconnected device answers SAR_DEVICE_REMOVED rather than an invalid handle, which
        // keeps a removed key apart from an unknown handle in the result.
        ulResult = SAR_DEVICE_REMOVED;
    }
    SKF_LOG(LOG_DBG, "  Exit %s. ulResult = 0x%08x", texts.szName, ulResult);
    return ulResult;
}

}  // namespace

// Unlike the lookups below the device, the device itself is checked for connection and, only when
// bNeedInitialized is set, for initialisation. SKFI_CardReset passes false, so a key that is not
// initialised can still be reset.
ULONG CKeyObjectManager::CheckAndInitDeviceObject(HANDLE hDev, CSKeyRef<CSKeyDevice>* device,
                                                  bool bNeedInitialized) {
    static constexpr char kName[] = "CKeyObjectManager::CheckAndInitDeviceObject";
    SKF_LOG(LOG_DBG, "  Enter %s", kName);
    ULONG ulResult = SAR_OK;
    // An unknown or wrongly typed handle is logged here only by the Exit line.
    if (!GetSKeyObjectFromHandle(hDev, device)) {
        ulResult = SAR_INVALIDHANDLEERR;
    } else if (!(*device)->IsConnected()) {
        SKF_LOG(LOG_ERR, "pSKeyDevice is not connected. hDev = 0x%08x", LogHandle(hDev));
        ulResult = SAR_DEVICE_REMOVED;
    } else if (bNeedInitialized && !(*device)->IsInitialized()) {
        SKF_LOG(LOG_ERR, "pSKeyDevice is not Initialized. hDev = 0x%08x", LogHandle(hDev));
        ulResult = SAR_NOTINITIALIZEERR;
    }
    if (ulResult == SAR_OK) {
        SKF_LOG(LOG_INF, "    DevName:%s", (*device)->GetDevName());
    } else {
        // On any failure the reference is emptied, so the device is handed out only with SAR_OK.
        device->Reset();
    }
    SKF_LOG(LOG_DBG, "  Exit %s. ulResult = 0x%08x", kName, ulResult);
    return ulResult;
}

ULONG CKeyObjectManager::CheckAndInitApplicationObject(HANDLE hApplication,
                                                       CSKeyRef<CSKeyApplication>* application) {
    static constexpr LookupTexts kTexts = {"CKeyObjectManager::CheckAndInitApplicationObject",
                                           "hApplication is invalid. hApplication = 0x%08x",
                                           "m_pSKDevice is invalid. hApplication = 0x%08x",
                                           "Related Dev is not connected. hApplication=0x%08x"};
    return CheckAndInitObject(*this, hApplication, kTexts, application);
}

ULONG CKeyObjectManager::CheckAndInitContainerObject(HANDLE hContainer,
                                                     CSKeyRef<CSKeyContainer>* container) {
    static constexpr LookupTexts kTexts = {"CKeyObjectManager::CheckAndInitContainerObject",
                                           "pSKeyContainer is invalid.",
                                           "m_pSKDevice is invalid. hContainer = 0x%08x",
                                           "Related Dev is not connected. hContainer=0x%08x"};
    return CheckAndInitObject(*this, hContainer, kTexts, container);
}

ULONG CKeyObjectManager::CheckAndInitAgreementObject(HANDLE hAgreement,
                                                     CSKeyRef<CSKeyAgreement>* agreement) {
    static constexpr LookupTexts kTexts = {"CKeyObjectManager::CheckAndInitAgreementObject",
                                           "pSKAgreement is invalid.",
                                           "m_pSKDevice is invalid. hAgreement = 0x%08x",
                                           "Related Dev is not connected. hAgreement=0x%08x"};
    return CheckAndInitObject(*this, hAgreement, kTexts, agreement);
}

ULONG CKeyObjectManager::CheckAndInitSymmKeyObject(HANDLE hSymmKey, CSKeyRef<CSKeySymmKey>* key) {
    static constexpr LookupTexts kTexts = {"CKeyObjectManager::CheckAndInitSymmKeyObject",
                                           "hSymmKey is invalid.",
                                           "m_pSKDevice is invalid. hSymmKey = 0x%08x",
                                           "Related Dev is not connected. hSymmKey=0x%08x"};
    return CheckAndInitObject(*this, hSymmKey, kTexts, key);
}

ULONG CKeyObjectManager::CheckAndInitHashObject(HANDLE hHash, CSKeyRef<CSKeyHash>* hash) {
    static constexpr LookupTexts kTexts = {
        "CKeyObjectManager::CheckAndInitHashObject", "hHash is invalid.",
        "m_pSKDevice is invalid. hHash = 0x%08x", "Related Dev is not connected. hHash=0x%08x"};
    return CheckAndInitObject(*this, hHash, kTexts, hash);
}

ULONG CKeyObjectManager::CheckAndInitMacObject(HANDLE hMac, CSKeyRef<CSKeyMAC>* mac) {
    static constexpr LookupTexts kTexts = {
        "CKeyObjectManager::CheckAndInitMacObject", "hMAC is invalid.",
        "m_pSKDevice is invalid. hMAC = 0x%08x", "Related Dev is not connected. hMAC = 0x%08x"};
    return CheckAndInitObject(*this, hMac, kTexts, mac);
}

// Static and run without the table lock; it works only on the device it is given. Reading the
// current directory first skips the select when the MF is already current.
ULONG CKeyObjectManager::CheckDeviceIsInMF(CSKeyDevice* device) {
    IDevice* card = device->GetIDevice();
    std::uint16_t currentDF = 0;
    QXR usrv = card->GetCurrentDFFid(&currentDF);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "GetCurrentDFFid MF Failed! usrv = 0x%08x", usrv);
        // A failed read answers SAR_FILEERR without trying the select.
        return SAR_FILEERR;
    }
    if (currentDF == FID_MF) return SAR_OK;
    usrv = device->SelectMF();
    if (usrv == QXR_OK) return SAR_OK;
    SKF_LOG(LOG_ERR, "SelectFile MF Failed! usrv = 0x%08x.", usrv);
    SKF_LOG(LOG_DBG, "  Exit %s. ulResult = 0x%08x", "CKeyObjectManager::CheckDeviceIsInMF",
            SAR_NOTINITIALIZEERR);
    // A failed select answers SAR_NOTINITIALIZEERR. SKFI_CardReset logs this only as a warning and
    // still answers SAR_OK.
    return SAR_NOTINITIALIZEERR;
}
