// Slot functions: the slot list, a slot's description and the wait for a key to come or go.
// The token manager counts slots in 32 bits; the caller's lists and counts are CK_ULONG.
#include <algorithm>
#include <array>
#include <cstdio>

#include "device/Device.h"
#include "pkcs11/BlankPadded.h"
#include "pkcs11/PKCSImpl.h"

namespace {

constexpr std::uint32_t kKeysForPKCS11 = 0x01;
constexpr std::uint32_t kSlotsOfPresentKeys = 1;
constexpr std::uint32_t kAllSlots = 0;
constexpr int kSlotHoldsKey = 1;
constexpr CK_FLAGS kSlotFlags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
constexpr char kManufacturerID[] = "Tavrimon";
constexpr CK_VERSION kSlotVersion = {1, 0};

}  // namespace

QXR CPKCSImpl::GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
    QXR status = _CheckInitialized();
    if (status != QXR_OK) return status;
    if (!pulCount) return CKR_ARGUMENTS_BAD;

    // The token manager never lists more slots than there are.
    std::array<std::uint32_t, QX_MAX_DEV_SUM> slots{};
    auto count = static_cast<std::uint32_t>(std::min<CK_ULONG>(*pulCount, slots.size()));
    status =
        m_pTokenMgr->GetSlotList(kKeysForPKCS11, tokenPresent ? kSlotsOfPresentKeys : kAllSlots,
                                 pSlotList ? slots.data() : nullptr, &count);
    if (status != QXR_OK && status != QXR_BUFFER_TOO_SMALL) return status;
    *pulCount = count;
    if (status == QXR_OK && pSlotList) std::copy_n(slots.begin(), count, pSlotList);
    return status;
}

QXR CPKCSImpl::GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    QXR status = _CheckInitialized();
    if (status != QXR_OK) return status;
    if (!pInfo) return CKR_ARGUMENTS_BAD;
    *pInfo = CK_SLOT_INFO{};
    if (!_IsSlotID(slotID)) return CKR_SLOT_ID_INVALID;

    int slotStatus = 0;
    status = m_pTokenMgr->GetSlotStatus(static_cast<std::uint32_t>(slotID), &slotStatus);
    if (status != QXR_OK) return status;
    CK_SLOT_INFO info{};
    char description[sizeof info.slotDescription + 1] = {};
    std::snprintf(description, sizeof description, "QX Smart Card Reader %d",
                  static_cast<int>(slotID));
    PutBlankPadded(info.slotDescription, description);
    PutBlankPadded(info.manufacturerID, kManufacturerID);
    info.flags = kSlotFlags | (slotStatus == kSlotHoldsKey ? CKF_TOKEN_PRESENT : 0);
    info.hardwareVersion = kSlotVersion;
    info.firmwareVersion = kSlotVersion;
    *pInfo = info;
    return CKR_OK;
}

// Runs without the token manager's lock. The token manager answers QXR_WAIT_CANCELLED to a
// wait that its finalisation ended, and QXR_FAILED when it has no event, also to a wait
// that began just after the finalisation.
QXR CPKCSImpl::WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
    QXR status = _CheckInitialized();
    if (status != QXR_OK) return status;
    if (pReserved || (flags != 0 && flags != CKF_DONT_BLOCK) || !pSlot) return CKR_ARGUMENTS_BAD;

    std::uint32_t slot = 0;
    status = m_pTokenMgr->WaitForSlotEvent(static_cast<std::uint32_t>(flags), &slot);
    switch (status) {
        case QXR_OK:
            *pSlot = slot;
            return CKR_OK;
        case QXR_WAIT_CANCELLED:
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        case QXR_FAILED:
            return IsInitialized() ? CKR_NO_EVENT : CKR_CRYPTOKI_NOT_INITIALIZED;
        default:
            return status;
    }
}
