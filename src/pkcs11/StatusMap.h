// The one translation of internal status codes into PKCS#11 return values.
#pragma once

#include "pkcs11/Pkcs11Types.h"
#include "platform/StatusCode.h"

// Library codes and card status words with a PKCS#11 meaning become that value; CKR_OK and
// values already chosen as PKCS#11 values are returned unchanged. Whatever else remains is
// logged with its value and answered CKR_DEVICE_ERROR for a card status word, else
// CKR_GENERAL_ERROR: a caller sees PKCS#11 values only.
CK_RV ConvertUsrvToCKR(QXR status);

// The status of an operation on a caller's ciphertext, converted as above: bad data there is
// a bad ciphertext (CKR_ENCRYPTED_DATA_INVALID, CKR_ENCRYPTED_DATA_LEN_RANGE).
CK_RV ConvertEncryptedInputStatus(QXR status);
// The status of an unwrapping, converted as above: a bad ciphertext there is a bad wrapped
// key (CKR_WRAPPED_KEY_INVALID, CKR_WRAPPED_KEY_LEN_RANGE).
CK_RV ConvertWrappedKeyStatus(QXR status);
