/* The GM/T 0016 structures of SM2 public keys and ciphertexts, byte-packed as the SKF
 * interface hands them to its callers (skf/SKF.h includes this header) and as the key's
 * operations take them. Plain C, without the SKF interface's own type names. */
#pragma once

#include <stdint.h>

#pragma pack(push, 1)

/* A 256-bit coordinate stands right-aligned in its 64 bytes. */
typedef struct Struct_ECCPUBLICKEYBLOB {
    uint32_t BitLen;
    uint8_t XCoordinate[64];
    uint8_t YCoordinate[64];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

/* Cipher holds CipherLen bytes: the structure is the head of a larger buffer. */
typedef struct Struct_ECCCIPHERBLOB {
    uint8_t XCoordinate[64];
    uint8_t YCoordinate[64];
    uint8_t HASH[32];
    uint32_t CipherLen;
    uint8_t Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

#pragma pack(pop)
