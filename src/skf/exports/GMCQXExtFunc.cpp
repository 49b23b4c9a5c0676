// The entry point of the key formatting functions and the two functions it hands out.
#include <algorithm>

#include "skf/device/FormatSettings.h"
#include "skf/device/KeyFormatter.h"
#include "skf/frame/SKFExportFrame.h"
#include "skf/frame/StatusMap.h"
#include "token/Token.h"

namespace {

constexpr std::uint32_t kAtrTextSize = 260;

bool SameBytes(const std::uint8_t* left, const std::uint8_t* right, std::size_t length) {
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < length; ++i) difference |= left[i] ^ right[i];
    return difference == 0;
}

// Formats the key of the handle, even one whose MF is unusable, and reloads what the library
// keeps of it. The record is checked, and formatted with, as a copy of the caller's; only the
// application size goes back into the caller's record. Nothing reaches the key unless the
// record and the MF keys are good.
ULONG DEVAPI SKFI_FormatKey(DEVHANDLE hDev, BYTE* pbFormatInfo) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        CSecretBytes<kFormatRecordSize> record;
        if (pbFormatInfo) std::copy_n(pbFormatInfo, record.Size(), record.Data());
        if (!IsFormatRecordUsable(pbFormatInfo ? record.Data() : nullptr)) {
            SKF_LOG(LOG_ERR, "The format record is invalid.");
            return SAR_INVALIDPARAMERR;
        }
        MFKeys keys;
        const QXR keysMade = MakeMFKeys(&keys);
        if (keysMade != QXR_OK) return SKFOperationResult("MakeMFKeys", keysMade);
        return OnDeviceHandle(szExport, hDev, SKFDeviceNeed::Connected, SKFLocks::Both,
                              [&](CSKeyDevice& device) -> ULONG {
                                  IDevice* card = device.GetIDevice();
                                  const QXR usrv = FormatKey(card, record.Data(), keys);
                                  // The size is the caller's once it was worked out, also
                                  // when a later step failed.
                                  std::copy_n(record.Data() + kFormatAppSizeOffset, 4,
                                              pbFormatInfo + kFormatAppSizeOffset);
                                  char atr[kAtrTextSize] = {};
                                  card->GetATR(atr);
                                  device.UpdateInitializedFlag();
                                  device.UpdateAllShareMem(true);
                                  return SKFOperationResult("FormatKey", usrv);
                              });
    });
}

// Makes the MF current again after the card's reset; reports nothing but an unknown handle.
ULONG DEVAPI SKFI_CardReset(DEVHANDLE hDev) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        CSKeyRef<CSKeyDevice> found;
        if (CKeyObjectManager::GetInstance()->CheckAndInitDeviceObject(hDev, &found, false) !=
            SAR_OK)
            return QXR_DEVICE_ERROR;
        auto reset = [&](CSKeyDevice& device) -> ULONG {
            char atr[kAtrTextSize] = {};
            QXR usrv = device.GetIDevice()->GetATR(atr);
            if (usrv != QXR_OK) SKF_LOG(LOG_ERR, "GetATR failed. usrv = 0x%08x", usrv);
            const ULONG ulResult = CKeyObjectManager::CheckDeviceIsInMF(&device);
            if (ulResult != SAR_OK) {
                SKF_LOG(LOG_WRN, "CheckDeviceIsInMF(%s) failed. ulResult=0x%08x",
                        device.GetDevName(), ulResult);
                return SAR_OK;
            }
            char serial[kSerialTextSize] = {};
            std::uint32_t length = sizeof serial;
            ICache* devInfo = DevInfoCacheIfMade();
            usrv = devInfo ? device.GetDeviceSerialNumberAndLength(serial, &length)
                           : QXR_INVALID_HANDLE;
            if (usrv == QXR_OK) {
                const std::uint16_t mf = FID_MF;
                usrv = devInfo->SetInfo(reinterpret_cast<const std::uint8_t*>(serial), length, &mf,
                                        QX_CACHE_INFO_APPID);
            }
            if (usrv != QXR_OK) SKF_LOG(LOG_WRN, "SetInfo MF failed. usrv=0x%08x", usrv);
            return SAR_OK;
        };
        return skf_frame_detail::RunLocked(szExport, *found, reset);
    });
}

const SKFI_FUNCTION_LIST kFunctionList = {SKFI_FormatKey, SKFI_CardReset};

}  // namespace

ULONG DEVAPI SKFI_Func(const SKFI_FUNCTION_LIST** ppFunctionList, BYTE* pbAccessId, ULONG ulIdLen) {
    return RunSKFExport(__func__, [&](const char*) -> ULONG {
        if (!ppFunctionList) return SAR_INVALIDPARAMERR;
        CFormatAccessId accessId;
        const QXR usrv = GetFormatAccessId(&accessId);
        if (usrv != QXR_OK) return SKFOperationResult("GetFormatAccessId", usrv);
        if (ulIdLen != accessId.Size() || !pbAccessId ||
            !SameBytes(pbAccessId, accessId.Data(), accessId.Size()))
            return SAR_HASHNOTEQUALERR;
        *ppFunctionList = &kFunctionList;
        return SAR_OK;
    });
}
