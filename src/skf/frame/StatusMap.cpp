/*
 * Translates internal statuses into SKF results in three steps: a short-cut for success, a
 * pass-through for statuses already in the SKF result range, then an ordered scan of a constant
 * table. Each row matches either one exact status or a family that shares the masked bits. The
 * first matching row wins, so a new row that overlaps an earlier one has no effect. Statuses that
 * match nothing become SAR_UNKNOWNERR.
 */
#include "skf/frame/StatusMap.h"

#include <array>

namespace {

// One table row: a status matches when its bits under mask equal status, and the row then yields
// ulResult.
struct StatusMapping {
    QXR status;
    QXR mask;  // the bits of a status that must equal `status`
    ULONG ulResult;
};

// Compares all 32 bits, so the row matches one status only.
constexpr QXR kExact = 0xFFFFFFFF;
constexpr QXR kSKFResultMask = 0xFFFF0000;
// Used with kSKFResultMask, it picks out statuses whose upper 16 bits equal those of this base;
// such values are taken as SKF results already.
constexpr QXR kSKFResultBase = 0x0A000000;

// Card status words first, then library codes. A status matches at most one row.
constexpr std::array kStatusMap = {
    StatusMapping{QXR_SW_PIN_NO_TRIES, 0xFFFFFFF0, SAR_PIN_INCORRECT},  // 63C0..63CF
    StatusMapping{0xC0006300, kExact, SAR_PIN_LOCKED},
    StatusMapping{QXR_SW_AUTH_BLOCKED, kExact, SAR_PIN_LOCKED},
    StatusMapping{0xC0006982, kExact, SAR_USER_NOT_LOGGED_IN},
    StatusMapping{QXR_SW_CONDITIONS_NOT_SATISFIED, kExact, SAR_PIN_INVALID},
    StatusMapping{QXR_SW_NOT_ENOUGH_MEMORY, kExact, SAR_NO_ROOM},

    StatusMapping{QXR_FAILED, kExact, SAR_FAIL},
    StatusMapping{QXR_FACTS_OUT_OF_REACH, kExact, SAR_FAIL},
    StatusMapping{QXR_SEND_FAILED, kExact, SAR_FAIL},
    StatusMapping{QXR_RECV_FAILED, kExact, SAR_FAIL},
    StatusMapping{0xE200001A, kExact, SAR_FAIL},
    StatusMapping{QXR_DEVICE_ERROR, kExact, SAR_FAIL},
    StatusMapping{QXR_DEVICE_MEMORY, kExact, SAR_FAIL},
    StatusMapping{0xE2000105, kExact, SAR_FAIL},
    StatusMapping{0xE2000106, kExact, SAR_FAIL},
    StatusMapping{0xE2000306, kExact, SAR_FAIL},
    StatusMapping{0xE200030F, kExact, SAR_FAIL},
    StatusMapping{QXR_HASH_NOT_READY, kExact, SAR_FAIL},
    StatusMapping{QXR_CERT_INVALID, kExact, SAR_FAIL},
    StatusMapping{QXR_ACCESS_DENIED, kExact, SAR_FAIL},
    StatusMapping{QXR_PIN_LOCKED, kExact, SAR_PIN_LOCKED},
    StatusMapping{0xE2000311, kExact, SAR_PIN_LOCKED},
    StatusMapping{QXR_INVALID_HANDLE, kExact, SAR_INVALIDHANDLEERR},
    StatusMapping{QXR_KEY_INVALID, kExact, SAR_INVALIDHANDLEERR},
    StatusMapping{QXR_INVALID_PARAM, kExact, SAR_INVALIDPARAMERR},
    StatusMapping{QXR_INVALID_DATA, kExact, SAR_INVALIDPARAMERR},
    StatusMapping{QXR_DATA_LEN_RANGE, kExact, SAR_INVALIDPARAMERR},
    StatusMapping{QXR_CONTAINER_INVALID, kExact, SAR_INVALIDPARAMERR},
    StatusMapping{QXR_NO_MEMORY, kExact, SAR_MEMORYERR},
    StatusMapping{QXR_BUFFER_TOO_SMALL, kExact, SAR_BUFFER_TOO_SMALL},
    StatusMapping{QXR_NOT_SUPPORTED, kExact, SAR_NOTSUPPORTYETERR},
    StatusMapping{QXR_NOT_IMPLEMENTED, kExact, SAR_NOTSUPPORTYETERR},
    StatusMapping{QXR_INVALID_DEVICE_TYPE, kExact, SAR_NOTSUPPORTYETERR},
    StatusMapping{QXR_KEY_NOT_EXPORTABLE, kExact, SAR_NOTSUPPORTYETERR},
    StatusMapping{QXR_NOT_INITIALIZED, kExact, SAR_NOTINITIALIZEERR},
    StatusMapping{QXR_DEVICE_NOT_FORMATTED, kExact, SAR_NOTINITIALIZEERR},
    StatusMapping{QXR_KEY_OPERATION_NOT_INITIALIZED, kExact, SAR_NOTINITIALIZEERR},
    StatusMapping{QXR_PIN_INCORRECT, kExact, SAR_PIN_INCORRECT},
    StatusMapping{QXR_PIN_LEN_RANGE, kExact, SAR_PIN_LEN_RANGE},
    StatusMapping{QXR_KEPT_PIN_STALE, kExact, SAR_USER_NOT_LOGGED_IN},
    StatusMapping{QXR_INVALID_PIN_TYPE, kExact, SAR_USER_TYPE_INVALID},
    StatusMapping{QXR_DEVICE_REMOVED, kExact, SAR_DEVICE_REMOVED},
    StatusMapping{0xE2000103, kExact, SAR_TIMEOUTERR},
    StatusMapping{QXR_FILE_EXISTS, kExact, SAR_FILE_ALREADY_EXIST},
    StatusMapping{QXR_KEY_TYPE_MISMATCH, kExact, SAR_FILE_ALREADY_EXIST},
    StatusMapping{QXR_CONTAINER_EXISTS, kExact, SAR_FILE_ALREADY_EXIST},
    StatusMapping{0xE2000500, kExact, SAR_FILE_ALREADY_EXIST},
    StatusMapping{QXR_FILE_NOT_EXIST, kExact, SAR_FILE_NOT_EXIST},
    StatusMapping{QXR_CONTAINER_NOT_EXISTS, kExact, SAR_FILE_NOT_EXIST},
    StatusMapping{QXR_FILE_ACCESS_DENIED, kExact, SAR_FILEERR},
    StatusMapping{0xE2000203, kExact, SAR_FILEERR},
    StatusMapping{QXR_NO_FREE_ENTRY, kExact, SAR_NO_ROOM},
    StatusMapping{QXR_NO_KEY_SLOT, kExact, SAR_NO_ROOM},
    StatusMapping{QXR_ALG_NOT_SUPPORTED, kExact, SAR_KEYINFOTYPEERR},
    StatusMapping{QXR_KEY_NOT_FOUND, kExact, SAR_KEYNOTFOUNTERR},
    StatusMapping{QXR_KEYPAIR_NOT_EXISTS, kExact, SAR_KEYNOTFOUNTERR},
    StatusMapping{QXR_OBJECT_ERROR, kExact, SAR_OBJERR},
    StatusMapping{QXR_KEY_SIZE_RANGE, kExact, SAR_INDATALENERR},
    StatusMapping{0xE200030B, kExact, SAR_INDATALENERR},
    StatusMapping{QXR_DATA_MISMATCH, kExact, SAR_INDATAERR},
    StatusMapping{QXR_SIGNATURE_INVALID, kExact, SAR_INDATAERR},
    StatusMapping{QXR_INVALID_KEY_BLOB, kExact, SAR_GENRSAKEYERR},
    StatusMapping{0xE2000314, kExact, SAR_RSAMODULUSLENERR},
    StatusMapping{QXR_CONTAINER_FULL, kExact, SAR_REACH_MAX_CONTAINER_COUNT},
    StatusMapping{QXR_CERT_NOT_EXISTS, kExact, SAR_CERTNOTFOUNTERR},
};

}  // namespace

ULONG ConvertUsrvToSAR(QXR usrv) {
    // Success short-circuits to SAR_OK before the range check and the table scan.
    if (usrv == QXR_OK) return SAR_OK;
    // Worked example: 0x0A000005 & 0xFFFF0000 gives 0x0A000000, so the status is returned
    // unchanged; 0x0A010005 masks to 0x0A010000 and goes on to the table.
    if ((usrv & kSKFResultMask) == kSKFResultBase) return usrv;
    // Linear scan in table order: card status words are tried before library codes, and the first
    // row that matches returns.
    for (const StatusMapping& mapping : kStatusMap) {
        // For the row with mask 0xFFFFFFF0 the low four bits are ignored, so sixteen statuses that
        // differ only in their last hex digit all give SAR_PIN_INCORRECT; kExact rows need an
        // equal status.
        if ((usrv & mapping.mask) == mapping.status) return mapping.ulResult;
    }
    // Reached by any status that no row covers, whatever its range.
    return SAR_UNKNOWNERR;
}
