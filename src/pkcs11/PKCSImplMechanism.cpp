// The mechanism list and mechanism information, from the token model's mechanism table.
// Whether a key is in the slot is not asked.
#include <algorithm>

#include "pkcs11/PKCSImpl.h"
#include "token/session/MechanismTable.h"

namespace {

// The count is worked out at compile time from each row's listed field. Rows whose listed is 0 are
// neither counted nor written, so this count equals the number of entries the loop writes.
constexpr CK_ULONG kListedMechanismCount =
    static_cast<CK_ULONG>(std::count_if(MechanismInfoTable.begin(), MechanismInfoTable.end(),
                                        [](const MechanismInfo& row) { return row.listed != 0; }));

}  // namespace

QXR CPKCSImpl::GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                CK_ULONG_PTR pulCount) {
    QXR status = _CheckInitialized();
    if (status != QXR_OK) return status;
    if (!_IsSlotID(slotID)) return CKR_SLOT_ID_INVALID;
    if (!pulCount) return CKR_ARGUMENTS_BAD;

    // The capacity must be read before *pulCount is overwritten. The count is set on every path
    // past the argument checks, so a caller with room for 3 while 10 rows are listed gets 10 and
    // CKR_BUFFER_TOO_SMALL.
    const CK_ULONG capacity = *pulCount;
    *pulCount = kListedMechanismCount;
    if (!pMechanismList) return CKR_OK;
    if (capacity < kListedMechanismCount) return CKR_BUFFER_TOO_SMALL;
    // The capacity check above guarantees room for every entry, written in table order.
    for (const MechanismInfo& row : MechanismInfoTable)
        if (row.listed) *pMechanismList++ = row.type;
    return CKR_OK;
}

QXR CPKCSImpl::GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                CK_MECHANISM_INFO_PTR pInfo) {
    QXR status = _CheckInitialized();
    if (status != QXR_OK) return status;
    if (!_IsSlotID(slotID)) return CKR_SLOT_ID_INVALID;
    if (!pInfo) return CKR_ARGUMENTS_BAD;

    // pInfo is written only after a row is found. For an unknown type it is left untouched.
    const MechanismInfo* row = FindMechanismInfo(type);
    if (!row) return CKR_MECHANISM_INVALID;
    pInfo->ulMinKeySize = row->minKeySize;
    pInfo->ulMaxKeySize = row->maxKeySize;
    pInfo->flags = row->flags;
    return CKR_OK;
}
