// Status codes of the shared library: 0 for success, library codes 0xE2000000 + n,
// card status words as 0xC0000000 | SW, and the few codes of the key derivation
// and the software RSA arithmetic. Codes are returned, never thrown.
#pragma once

#include <cstdint>

using QXR = std::uint32_t;

inline constexpr QXR QXR_OK = 0;

inline constexpr QXR QXR_FAILED = 0xE2000002;
inline constexpr QXR QXR_INVALID_HANDLE = 0xE2000004;
inline constexpr QXR QXR_INVALID_PARAM = 0xE2000005;
inline constexpr QXR QXR_NO_MEMORY = 0xE2000006;
inline constexpr QXR QXR_BUFFER_TOO_SMALL = 0xE2000007;
inline constexpr QXR QXR_NOT_SUPPORTED = 0xE2000008;
inline constexpr QXR QXR_NOT_IMPLEMENTED = 0xE2000009;
inline constexpr QXR QXR_INVALID_DATA = 0xE200000A;
inline constexpr QXR QXR_DATA_LEN_RANGE = 0xE200000B;
inline constexpr QXR QXR_NOT_INITIALIZED = 0xE200000D;
inline constexpr QXR QXR_ALREADY_INITIALIZED = 0xE2000010;
inline constexpr QXR QXR_SD_NOT_INITIALIZED = 0xE2000012;
inline constexpr QXR QXR_ALLOC_FAILED = 0xE2000013;
inline constexpr QXR QXR_SEND_FAILED = 0xE2000014;
inline constexpr QXR QXR_RECV_FAILED = 0xE2000015;
inline constexpr QXR QXR_SD_PLACEHOLDER_INVALID = 0xE2000016;
inline constexpr QXR QXR_SD_ENUM_FAILED = 0xE2000017;
inline constexpr QXR QXR_SD_OPEN_FAILED = 0xE2000018;
inline constexpr QXR QXR_MUTEX_FAILED = 0xE2000019;
inline constexpr QXR QXR_WAIT_CANCELLED = 0xE2000020;
inline constexpr QXR QXR_OPERATION_ACTIVE = 0xE2000021;
inline constexpr QXR QXR_MECHANISM_INVALID = 0xE2000022;
inline constexpr QXR QXR_PIN_INCORRECT = 0xE2000030;
inline constexpr QXR QXR_PIN_LOCKED = 0xE2000031;
inline constexpr QXR QXR_PIN_LEN_RANGE = 0xE2000032;
inline constexpr QXR QXR_INVALID_PIN_TYPE = 0xE2000033;
// A kept PIN that may no longer be the card's, left unsent.
inline constexpr QXR QXR_KEPT_PIN_STALE = 0xE2000034;
inline constexpr QXR QXR_CACHE_MISS = 0xE2000040;
inline constexpr QXR QXR_CACHE_NOT_READY = 0xE2000041;
inline constexpr QXR QXR_DEVICE_ERROR = 0xE2000100;
inline constexpr QXR QXR_DEVICE_REMOVED = 0xE2000101;
inline constexpr QXR QXR_DEVICE_MEMORY = 0xE2000102;
inline constexpr QXR QXR_INVALID_DEVICE_TYPE = 0xE2000107;
inline constexpr QXR QXR_DEVICE_NOT_FORMATTED = 0xE2000108;
inline constexpr QXR QXR_SCSI_WRITE_FAILED = 0xE2000109;
inline constexpr QXR QXR_SCSI_READ_FAILED = 0xE200010A;
inline constexpr QXR QXR_FILE_EXISTS = 0xE2000200;
inline constexpr QXR QXR_FILE_NOT_EXIST = 0xE2000201;
inline constexpr QXR QXR_FILE_ACCESS_DENIED = 0xE2000202;
inline constexpr QXR QXR_NO_FREE_ENTRY = 0xE2000204;
inline constexpr QXR QXR_ALG_NOT_SUPPORTED = 0xE2000300;
inline constexpr QXR QXR_KEY_NOT_EXPORTABLE = 0xE2000301;
inline constexpr QXR QXR_KEY_NOT_FOUND = 0xE2000302;
inline constexpr QXR QXR_KEY_TYPE_MISMATCH = 0xE2000303;
inline constexpr QXR QXR_KEYPAIR_NOT_EXISTS = 0xE2000304;
inline constexpr QXR QXR_OBJECT_ERROR = 0xE2000305;
inline constexpr QXR QXR_KEY_OPERATION_NOT_INITIALIZED = 0xE2000307;
inline constexpr QXR QXR_KEY_INVALID = 0xE2000308;
inline constexpr QXR QXR_KEY_SIZE_RANGE = 0xE2000309;
inline constexpr QXR QXR_DATA_MISMATCH = 0xE200030A;
inline constexpr QXR QXR_SIGNATURE_INVALID = 0xE200030C;
inline constexpr QXR QXR_HASH_NOT_READY = 0xE2000310;
inline constexpr QXR QXR_NO_KEY_SLOT = 0xE2000312;
inline constexpr QXR QXR_INVALID_KEY_BLOB = 0xE2000313;
inline constexpr QXR QXR_CONTAINER_FULL = 0xE2000400;
inline constexpr QXR QXR_CONTAINER_EXISTS = 0xE2000401;
inline constexpr QXR QXR_CONTAINER_NOT_EXISTS = 0xE2000402;
inline constexpr QXR QXR_CONTAINER_INVALID = 0xE2000403;
inline constexpr QXR QXR_CERT_NOT_EXISTS = 0xE2000501;
inline constexpr QXR QXR_CERT_INVALID = 0xE2000502;

// Results of the Linux named objects. An abandoned lock is held by the caller all the same;
// callers turn both into their own results.
inline constexpr QXR QXR_LOCK_ABANDONED = 0xE2000050;
inline constexpr QXR QXR_ACCESS_DENIED = 0xE2000051;
// A key whose holder this process already took to be stuck, and said so, is kept still.
inline constexpr QXR QXR_KEY_KEPT = 0xE2000052;
// A key whose card facts cannot be had (another build's layout at their name, no descriptor
// left) was not opened: the key is refused until they can be, which is said where they cannot.
inline constexpr QXR QXR_FACTS_OUT_OF_REACH = 0xE2000053;

inline constexpr QXR QXR_KDF_CIPHER_FAILED = 0xE0320001;
inline constexpr QXR QXR_KDF_INVALID_PARAM = 0xE0320002;

// Software RSA arithmetic, passed on unchanged by its callers.
inline constexpr QXR QXR_RSA_INPUT_TOO_LARGE = 0x401;
inline constexpr QXR QXR_RSA_MODULUS_LEN_RANGE = 0x407;
inline constexpr QXR QXR_RSA_RANDOM_NOT_SEEDED = 0x408;

inline constexpr QXR QXR_CARD_STATUS_BASE = 0xC0000000;

// Card status words that several layers test for.
inline constexpr QXR QXR_SW_PIN_NO_TRIES = 0xC00063C0;
inline constexpr QXR QXR_SW_SECURITY_NOT_SATISFIED = 0xC0006982;
inline constexpr QXR QXR_SW_AUTH_BLOCKED = 0xC0006983;
inline constexpr QXR QXR_SW_APP_LOCKED = 0xC0009303;
inline constexpr QXR QXR_SW_CONDITIONS_NOT_SATISFIED = 0xC0006985;
inline constexpr QXR QXR_SW_INCORRECT_DATA = 0xC0006A80;
inline constexpr QXR QXR_SW_FILE_NOT_FOUND = 0xC0006A82;
inline constexpr QXR QXR_SW_RECORD_NOT_FOUND = 0xC0006A83;
inline constexpr QXR QXR_SW_NOT_ENOUGH_MEMORY = 0xC0006A84;
inline constexpr QXR QXR_SW_INCORRECT_P1P2 = 0xC0006A86;
inline constexpr QXR QXR_SW_REFERENCE_NOT_FOUND = 0xC0006A88;
inline constexpr QXR QXR_SW_FILE_EXISTS = 0xC0006A89;
inline constexpr QXR QXR_SW_WRONG_PARAMETERS = 0xC0006B00;
inline constexpr QXR QXR_SW_INS_NOT_SUPPORTED = 0xC0006D00;

// 90 00 is success; any other status word becomes 0xC0000000 | SW1 SW2.
constexpr QXR CardStatusToQXR(std::uint8_t sw1, std::uint8_t sw2) {
    if (sw1 == 0x90 && sw2 == 0x00) return QXR_OK;
    return QXR_CARD_STATUS_BASE | (QXR{sw1} << 8) | sw2;
}

constexpr bool IsCardStatus(QXR status) { return (status & 0xFFFF0000u) == QXR_CARD_STATUS_BASE; }

// The status word carried by a card status code.
constexpr std::uint16_t CardStatusWord(QXR status) {
    return static_cast<std::uint16_t>(status & 0xFFFF);
}

// The result of a PIN verification: 63C0 means blocked, 63C1..63CF wrong with tries left.
// Any other code passes through unchanged.
constexpr QXR PinVerifyStatus(QXR status) {
    if (status == QXR_SW_PIN_NO_TRIES) return QXR_PIN_LOCKED;
    if (status > QXR_SW_PIN_NO_TRIES && status <= 0xC00063CF) return QXR_PIN_INCORRECT;
    return status;
}
