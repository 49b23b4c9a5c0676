/*
 * Translates internal status codes into PKCS#11 return values. ConvertUsrvToCKR first scans a
 * table of status and mask rows and answers the first row that matches. A value no row matches is
 * returned unchanged when its top byte lies outside the card and library families; anything else
 * is logged and answered with a device or general error. The other two converters form a chain on
 * top of it: ConvertEncryptedInputStatus renames data errors as ciphertext errors, and
 * ConvertWrappedKeyStatus renames those as wrapped-key errors. Every status therefore passes
 * through the same table first.
 */
#include "pkcs11/StatusMap.h"

#include <array>

#include "pkcs11/PKCSLog.h"

namespace {

// One row of the table: a status matches the row when the bits it keeps under mask equal the row's
// status.
struct StatusMapping {
    QXR status;
    QXR mask;  // the bits of a status that must equal `status`
    CK_RV rv;
};

// All 32 mask bits are set, so a row with this mask matches one status value only.
constexpr QXR kExact = 0xFFFFFFFF;

// Card status words first, then library codes. A status matches at most one row.
constexpr std::array kStatusMap = {
    StatusMapping{QXR_SW_PIN_NO_TRIES, 0xFFFFFFF0, CKR_PIN_INCORRECT},  // 63C0..63CF
    StatusMapping{0xC0006300, kExact, CKR_PIN_LOCKED},
    StatusMapping{QXR_SW_AUTH_BLOCKED, kExact, CKR_PIN_LOCKED},
    // Security status not satisfied: the user has to log in (again).
    StatusMapping{0xC0006982, kExact, CKR_USER_NOT_LOGGED_IN},
    StatusMapping{QXR_SW_CONDITIONS_NOT_SATISFIED, kExact, CKR_PIN_INVALID},
    StatusMapping{QXR_SW_NOT_ENOUGH_MEMORY, kExact, CKR_DEVICE_MEMORY},
    // Wrong data: an RSA input not below the modulus, among others.
    StatusMapping{QXR_SW_INCORRECT_DATA, kExact, CKR_DATA_INVALID},

    StatusMapping{QXR_NO_MEMORY, kExact, CKR_HOST_MEMORY},
    StatusMapping{0xE2000105, kExact, CKR_SLOT_ID_INVALID},
    StatusMapping{QXR_FAILED, kExact, CKR_GENERAL_ERROR},
    StatusMapping{QXR_FACTS_OUT_OF_REACH, kExact, CKR_GENERAL_ERROR},
    StatusMapping{QXR_WAIT_CANCELLED, kExact, CKR_GENERAL_ERROR},
    StatusMapping{0xE2000103, kExact, CKR_GENERAL_ERROR},
    StatusMapping{0xE2000106, kExact, CKR_GENERAL_ERROR},
    StatusMapping{QXR_FILE_EXISTS, kExact, CKR_GENERAL_ERROR},
    StatusMapping{QXR_FILE_NOT_EXIST, kExact, CKR_GENERAL_ERROR},
    StatusMapping{QXR_ACCESS_DENIED, kExact, CKR_GENERAL_ERROR},
    StatusMapping{0xE2000202, kExact, CKR_GENERAL_ERROR},
    StatusMapping{0xE2000203, kExact, CKR_GENERAL_ERROR},
    StatusMapping{QXR_KEY_TYPE_MISMATCH, kExact, CKR_GENERAL_ERROR},
    StatusMapping{QXR_KEYPAIR_NOT_EXISTS, kExact, CKR_GENERAL_ERROR},
    StatusMapping{0xE2000311, kExact, CKR_GENERAL_ERROR},
    StatusMapping{QXR_CONTAINER_FULL, kExact, CKR_GENERAL_ERROR},
    StatusMapping{QXR_CONTAINER_EXISTS, kExact, CKR_GENERAL_ERROR},
    StatusMapping{QXR_CONTAINER_NOT_EXISTS, kExact, CKR_GENERAL_ERROR},
    StatusMapping{QXR_CONTAINER_INVALID, kExact, CKR_GENERAL_ERROR},
    StatusMapping{0xE2000500, kExact, CKR_GENERAL_ERROR},
    StatusMapping{QXR_CERT_NOT_EXISTS, kExact, CKR_GENERAL_ERROR},
    StatusMapping{0xE200001A, kExact, CKR_FUNCTION_FAILED},
    StatusMapping{QXR_INVALID_PARAM, kExact, CKR_ARGUMENTS_BAD},
    StatusMapping{QXR_INVALID_DATA, kExact, CKR_DATA_INVALID},
    StatusMapping{QXR_CERT_INVALID, kExact, CKR_DATA_INVALID},
    StatusMapping{QXR_DATA_LEN_RANGE, kExact, CKR_DATA_LEN_RANGE},
    StatusMapping{QXR_SEND_FAILED, kExact, CKR_DEVICE_ERROR},
    StatusMapping{QXR_RECV_FAILED, kExact, CKR_DEVICE_ERROR},
    StatusMapping{QXR_DEVICE_ERROR, kExact, CKR_DEVICE_ERROR},
    StatusMapping{QXR_KEY_KEPT, kExact, CKR_DEVICE_ERROR},
    StatusMapping{QXR_DEVICE_MEMORY, kExact, CKR_DEVICE_MEMORY},
    StatusMapping{QXR_NO_KEY_SLOT, kExact, CKR_DEVICE_MEMORY},
    StatusMapping{QXR_DEVICE_REMOVED, kExact, CKR_DEVICE_REMOVED},
    StatusMapping{QXR_DATA_MISMATCH, kExact, CKR_ENCRYPTED_DATA_INVALID},
    StatusMapping{0xE200030B, kExact, CKR_ENCRYPTED_DATA_LEN_RANGE},
    StatusMapping{QXR_NOT_SUPPORTED, kExact, CKR_FUNCTION_NOT_SUPPORTED},
    StatusMapping{QXR_NOT_IMPLEMENTED, kExact, CKR_FUNCTION_NOT_SUPPORTED},
    StatusMapping{QXR_KEY_NOT_FOUND, kExact, CKR_KEY_HANDLE_INVALID},
    StatusMapping{QXR_KEY_INVALID, kExact, CKR_KEY_HANDLE_INVALID},
    StatusMapping{QXR_KEY_SIZE_RANGE, kExact, CKR_KEY_SIZE_RANGE},
    StatusMapping{QXR_OBJECT_ERROR, kExact, CKR_KEY_NOT_WRAPPABLE},
    StatusMapping{QXR_KEY_NOT_EXPORTABLE, kExact, CKR_KEY_UNEXTRACTABLE},
    StatusMapping{QXR_MECHANISM_INVALID, kExact, CKR_MECHANISM_INVALID},
    StatusMapping{QXR_ALG_NOT_SUPPORTED, kExact, CKR_MECHANISM_INVALID},
    StatusMapping{QXR_INVALID_HANDLE, kExact, CKR_OBJECT_HANDLE_INVALID},
    StatusMapping{QXR_OPERATION_ACTIVE, kExact, CKR_OPERATION_ACTIVE},
    StatusMapping{0xE2000306, kExact, CKR_OPERATION_ACTIVE},
    StatusMapping{0xE200030F, kExact, CKR_OPERATION_ACTIVE},
    StatusMapping{QXR_KEY_OPERATION_NOT_INITIALIZED, kExact, CKR_OPERATION_NOT_INITIALIZED},
    StatusMapping{QXR_HASH_NOT_READY, kExact, CKR_OPERATION_NOT_INITIALIZED},
    StatusMapping{QXR_PIN_INCORRECT, kExact, CKR_PIN_INCORRECT},
    StatusMapping{QXR_PIN_LEN_RANGE, kExact, CKR_PIN_LEN_RANGE},
    StatusMapping{QXR_PIN_LOCKED, kExact, CKR_PIN_LOCKED},
    StatusMapping{QXR_KEPT_PIN_STALE, kExact, CKR_USER_NOT_LOGGED_IN},
    StatusMapping{QXR_SIGNATURE_INVALID, kExact, CKR_SIGNATURE_INVALID},
    StatusMapping{0xE2000601, kExact, CKR_SIGNATURE_INVALID},
    StatusMapping{0xE2000603, kExact, CKR_SIGNATURE_LEN_RANGE},
    StatusMapping{QXR_BUFFER_TOO_SMALL, kExact, CKR_BUFFER_TOO_SMALL},
    StatusMapping{QXR_DEVICE_NOT_FORMATTED, kExact, CKR_TOKEN_NOT_RECOGNIZED},
    StatusMapping{QXR_INVALID_DEVICE_TYPE, kExact, CKR_TOKEN_NOT_RECOGNIZED},

    // The software RSA arithmetic's codes lie in the range of PKCS#11 values.
    StatusMapping{QXR_RSA_INPUT_TOO_LARGE, kExact, CKR_DATA_INVALID},
    StatusMapping{QXR_RSA_MODULUS_LEN_RANGE, kExact, CKR_KEY_SIZE_RANGE},
    StatusMapping{QXR_RSA_RANDOM_NOT_SEEDED, kExact, CKR_GENERAL_ERROR},
};

// Card status words carry the top byte 0xC0, the codes of the library and its parts 0xE0
// to 0xEF; every other value is a PKCS#11 value, standard or vendor-defined.
bool IsPkcs11Value(QXR status) {
    // The top byte decides the family. For example, 0xE2000105 gives 0xE2, and 0xE2 & 0xF0 is
    // 0xE0, a library code. 0xC0006982 gives 0xC0, a card status word. A standard CKR value such
    // as 0x20 gives family 0 and passes as a PKCS#11 value.
    const QXR family = status >> 24;
    return family != 0xC0 && (family & 0xF0) != 0xE0;
}

}  // namespace

CK_RV ConvertUsrvToCKR(QXR status) {
    // The scan runs in table order and stops at the first match. For example, 0xC0006982 & kExact
    // equals that row's status, so the answer is CKR_USER_NOT_LOGGED_IN.
    for (const StatusMapping& mapping : kStatusMap) {
        if ((status & mapping.mask) == mapping.status) return mapping.rv;
    }
    // A value outside both families is handed back as the CK_RV unchanged, with no log line.
    if (IsPkcs11Value(status)) return status;
    const CK_RV rv = IsCardStatus(status) ? CKR_DEVICE_ERROR : CKR_GENERAL_ERROR;
    // The log keeps the internal status the caller never sees, beside the answer chosen; LogValue
    // prints the low 32 bits of rv.
    PKCS_LOG(LOG_ERR, "Status 0x%08x has no PKCS#11 meaning; answered 0x%08x", status,
             LogValue(rv));
    return rv;
}

CK_RV ConvertEncryptedInputStatus(QXR status) {
    // The base conversion runs first. For example, QXR_INVALID_DATA becomes CKR_DATA_INVALID and
    // then CKR_ENCRYPTED_DATA_INVALID. A status that already equals CKR_DATA_INVALID passes the
    // family test and is renamed the same way.
    const CK_RV rv = ConvertUsrvToCKR(status);
    switch (rv) {
        case CKR_DATA_INVALID:
            return CKR_ENCRYPTED_DATA_INVALID;
        case CKR_DATA_LEN_RANGE:
            return CKR_ENCRYPTED_DATA_LEN_RANGE;
        default:
            return rv;
    }
}

CK_RV ConvertWrappedKeyStatus(QXR status) {
    // Each status takes both renamings in turn. QXR_DATA_LEN_RANGE goes to CKR_DATA_LEN_RANGE,
    // then CKR_ENCRYPTED_DATA_LEN_RANGE, then CKR_WRAPPED_KEY_LEN_RANGE. QXR_DATA_MISMATCH goes
    // straight to CKR_ENCRYPTED_DATA_INVALID and ends as CKR_WRAPPED_KEY_INVALID.
    const CK_RV rv = ConvertEncryptedInputStatus(status);
    switch (rv) {
        case CKR_ENCRYPTED_DATA_INVALID:
            return CKR_WRAPPED_KEY_INVALID;
        case CKR_ENCRYPTED_DATA_LEN_RANGE:
            return CKR_WRAPPED_KEY_LEN_RANGE;
        default:
            return rv;
    }
}
