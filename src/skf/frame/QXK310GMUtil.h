// Conversions between the GM/T 0016 structures of the SKF interface and the key's own
// records and key texts, and the interface's rights and algorithm checks. Pure functions:
// no state, no locks, no card access. Each stays inside the fields of its structures and
// refuses input that would take it outside.
#pragma once

#include <cstdint>

#include "device/DeviceRecords.h"
#include "platform/StatusCode.h"
#include "skf/SKF.h"
#include "softcrypto/AlgorithmId.h"
#include "softcrypto/RsaKeyConsistency.h"

// The device information record of the key as the SKF interface reports it.
void ConvertDevInfoToSKF(const DevInfoRecord& record, DEVINFO* devInfo);

// The key text of an RSA public key ('n' with a 2-byte length and the modulus, 'e' 00 04 and
// the exponent) for STD_ALG_RSA_1024 or STD_ALG_RSA_2048; BitLen must be 1024 or 2048. A
// null out asks for the length. QXR_ALG_NOT_SUPPORTED for no blob or another algorithm,
// QXR_INVALID_KEY_BLOB for another BitLen, QXR_BUFFER_TOO_SMALL (length unchanged).
QXR GetTLVDataFromPubKey(STDALGID algId, const RSAPUBLICKEYBLOB* publicKey, std::uint8_t* out,
                         std::uint32_t* length);

// The public key of a key text: for the RSA algorithms an RSAPUBLICKEYBLOB ('n' of at most 256
// bytes, then 'e'; BitLen from the algorithm), for STD_ALG_SM2 an ECCPUBLICKEYBLOB ('x', 'y').
// QXR_INVALID_KEY_BLOB for a wrong tag or a text shorter than its items, the blob then
// untouched; QXR_ALG_NOT_SUPPORTED for another algorithm.
QXR _GetPubKeyFromTVLData(STDALGID algId, const std::uint8_t* text, std::uint32_t length,
                          void* publicKeyBlob);

// The key text the key imports an RSA private key from: 'p' 'q' 'P' 'Q' 'I', each with a
// 1-byte length of BitLen / 16. A null out asks for the length. QXR_ALG_NOT_SUPPORTED for no
// blob or another algorithm, QXR_INVALID_PARAM for a BitLen other than 1024 or 2048,
// QXR_BUFFER_TOO_SMALL.
QXR GetTLVDataFromPriKey(STDALGID algId, const RSAPRIVATEKEYBLOB* privateKey, std::uint8_t* out,
                         std::uint32_t* length);

// The key pair of the text the key generates ('n' 'd' 'p' 'q' 'P' 'Q' 'I' 'e', each with a
// length byte). QXR_INVALID_PARAM for another algorithm; QXR_INVALID_KEY_BLOB for a wrong
// tag or a text shorter than its items, the blob then filled up to that item.
QXR GetRSAPriKeyFromTVLData(STDALGID algId, const std::uint8_t* text, std::uint32_t length,
                            RSAPRIVATEKEYBLOB* privateKey);

// The values of the blob's RSA key, each where it stands right-aligned in its field; BitLen
// must be 1024 or 2048.
RsaPrivateKeyValues RsaValuesOfBlob(const RSAPRIVATEKEYBLOB& blob);

// The card's access byte for GM/T 0016 access rights; QXR_INVALID_PARAM for rights it has
// none for.
QXR ConvertOperationRights(ULONG rights, std::uint8_t* access);

// The symmetric algorithms that may wrap an imported key.
bool IsValidWrapAlgID(ULONG algId);

// Writes the n bytes of src right-aligned into the size bytes of dst, zeros in front;
// false, and nothing written, when they do not fit.
bool PadLeftCopy(std::uint8_t* dst, std::uint32_t size, const std::uint8_t* src, std::uint32_t n);
