/* The SKF interface (GM/T 0016) of libQXK40652_GM.so, for C and C++ callers, at the ABI
 * its Linux callers use: ULONG, LONG and BOOL are 32 bits wide, handles are pointers, the
 * functions have no calling-convention attribute and the standard's structures are
 * byte-packed. Texts are bytes; a list of names is a sequence of zero-terminated names
 * ended by one more zero. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "device/EccBlobTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fixed-width types keep the ABI whatever the compiler's own int and long widths; the checks after
   the structures hold ULONG, LONG and BOOL to 4 bytes. */
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
/* BOOL is a 32-bit int rather than C or C++ bool, so a flag such as bPresent or bSignFlag takes 4
   bytes; TRUE and FALSE below are its values. */
typedef int32_t BOOL;

/* BYTE is unsigned; CHAR is plain char, signed or not depending on the platform, and types the
   fixed text fields of DEVINFO and FILEATTRIBUTE. */
typedef uint8_t BYTE;
typedef char CHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
/* LONG and ULONG are 32 bits rather than long, which is 64 bits on LP64 Linux; every function here
   returns a ULONG. */
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef uint16_t WORD;
/* DWORD, the type of SKF_CreateApplication's retry counts and rights, is 32 bits like ULONG. */
typedef uint32_t DWORD;
typedef uint32_t FLAGS;
typedef char* LPSTR;
/* Every handle kind is another name for void*, so the compiler accepts any handle where another is
   expected; SKF_GenerateAgreementDataAndKeyWithECC's HANDLE hContainer is the same type as
   HCONTAINER. */
typedef void* HANDLE;
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;
typedef HANDLE HSESSION;

#ifndef TRUE
/* Defined only when no earlier header has TRUE or FALSE, so such a definition is kept and no
   redefinition arises. */
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define DEVAPI

/* RSA lengths are in bytes: a 256-byte modulus holds a 2048-bit key, and the private-key parts
   take half of it, 128 bytes each. */
#define MAX_RSA_MODULUS_LEN 256
#define MAX_RSA_EXPONENT_LEN 4
/* ECC lengths are in bits, unlike the RSA ones: the structures divide them by 8, so every ECC
   field is 64 bytes. */
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
#define ECC_MAX_MODULUS_BITS_LEN 512
/* Capacity of BLOCKCIPHERPARAM's IV field in bytes; a 16-byte SM4 IV fills half of it. */
#define MAX_IV_LEN 32

/* Algorithm identifiers (GM/T 0006). */
#define SGD_SM1_ECB 0x00000101
/* Within SM1, SSF33 and SM4 the low byte names the mode with the same five values: 01 ECB, 02 CBC,
   04 CFB, 08 OFB, 10 MAC. */
#define SGD_SM1_CBC 0x00000102
#define SGD_SM1_CFB 0x00000104
#define SGD_SM1_OFB 0x00000108
#define SGD_SM1_MAC 0x00000110
#define SGD_SSF33_ECB 0x00000201
#define SGD_SSF33_CBC 0x00000202
#define SGD_SSF33_CFB 0x00000204
#define SGD_SSF33_OFB 0x00000208
#define SGD_SSF33_MAC 0x00000210
#define SGD_SM4_ECB 0x00000401
#define SGD_SM4_CBC 0x00000402
#define SGD_SM4_CFB 0x00000404
#define SGD_SM4_OFB 0x00000408
#define SGD_SM4_MAC 0x00000410
/* 3DES with a 16-byte key (the first 8 bytes used again as the third key), CBC. */
#define SGD_3DES_16_CBC 0x00002002
#define SGD_RSA 0x00010000
#define SGD_SM2_1 0x00020100 /* signature */
#define SGD_SM2_2 0x00020200 /* key exchange */
#define SGD_SM2_3 0x00020400 /* encryption */
/* The hash identifiers are small values that coincide with no cipher, RSA or SM2 identifier above. */
#define SGD_SM3 0x00000001
#define SGD_SHA1 0x00000002
#define SGD_SHA256 0x00000004

/* Access rights of applications and files. */
#define SECURE_NEVER_ACCOUNT 0x00000000
#define SECURE_ADM_ACCOUNT 0x00000001
#define SECURE_USER_ACCOUNT 0x00000010
/* SECURE_ANYONE_ACCOUNT sets the whole low byte, the administrator and user bits included;
   SECURE_NEVER_ACCOUNT sets none. */
#define SECURE_ANYONE_ACCOUNT 0x000000FF

/* PIN types. */
#define ADMIN_TYPE 0
/* The values of ulPINType in SKF_ChangePIN, SKF_GetPINInfo and SKF_VerifyPIN. */
#define USER_TYPE 1

/* Device states of SKF_GetDevState. */
#define DEV_ABSENT_STATE 0x00000000
#define DEV_PRESENT_STATE 0x00000001
#define DEV_UNKNOW_STATE 0x00000010

/* Results. */
#define SAR_OK 0x00000000
/* SAR_OK is zero and each failure from SAR_FAIL up is a distinct value from 0x0A000001, so a
   caller compares a result with SAR_OK rather than testing a sign, ULONG being unsigned. */
#define SAR_FAIL 0x0A000001
#define SAR_UNKNOWNERR 0x0A000002
#define SAR_NOTSUPPORTYETERR 0x0A000003
#define SAR_FILEERR 0x0A000004
#define SAR_INVALIDHANDLEERR 0x0A000005
#define SAR_INVALIDPARAMERR 0x0A000006
#define SAR_READFILEERR 0x0A000007
#define SAR_WRITEFILEERR 0x0A000008
#define SAR_NAMELENERR 0x0A000009
#define SAR_KEYUSAGEERR 0x0A00000A
#define SAR_MODULUSLENERR 0x0A00000B
#define SAR_NOTINITIALIZEERR 0x0A00000C
#define SAR_OBJERR 0x0A00000D
#define SAR_MEMORYERR 0x0A00000E
#define SAR_TIMEOUTERR 0x0A00000F
#define SAR_INDATALENERR 0x0A000010
#define SAR_INDATAERR 0x0A000011
#define SAR_GENRANDERR 0x0A000012
#define SAR_HASHOBJERR 0x0A000013
#define SAR_HASHERR 0x0A000014
#define SAR_GENRSAKEYERR 0x0A000015
#define SAR_RSAMODULUSLENERR 0x0A000016
#define SAR_CSPIMPRTPUBKEYERR 0x0A000017
#define SAR_RSAENCERR 0x0A000018
#define SAR_RSADECERR 0x0A000019
#define SAR_HASHNOTEQUALERR 0x0A00001A
#define SAR_KEYNOTFOUNTERR 0x0A00001B
#define SAR_CERTNOTFOUNTERR 0x0A00001C
#define SAR_NOTEXPORTERR 0x0A00001D
#define SAR_DECRYPTPADERR 0x0A00001E
#define SAR_MACLENERR 0x0A00001F
#define SAR_BUFFER_TOO_SMALL 0x0A000020
#define SAR_KEYINFOTYPEERR 0x0A000021
#define SAR_NOT_EVENTERR 0x0A000022
#define SAR_DEVICE_REMOVED 0x0A000023
#define SAR_PIN_INCORRECT 0x0A000024
#define SAR_PIN_LOCKED 0x0A000025
#define SAR_PIN_INVALID 0x0A000026
#define SAR_PIN_LEN_RANGE 0x0A000027
#define SAR_USER_ALREADY_LOGGED_IN 0x0A000028
#define SAR_USER_PIN_NOT_INITIALIZED 0x0A000029
#define SAR_USER_TYPE_INVALID 0x0A00002A
#define SAR_APPLICATION_NAME_INVALID 0x0A00002B
#define SAR_APPLICATION_EXISTS 0x0A00002C
#define SAR_USER_NOT_LOGGED_IN 0x0A00002D
#define SAR_APPLICATION_NOT_EXISTS 0x0A00002E
#define SAR_FILE_ALREADY_EXIST 0x0A00002F
#define SAR_NO_ROOM 0x0A000030
#define SAR_FILE_NOT_EXIST 0x0A000031
/* The last SKF result; the e-seal results further down use a separate range. */
#define SAR_REACH_MAX_CONTAINER_COUNT 0x0A000032

#pragma pack(push, 1)

/* Two bytes, major first; DEVINFO holds three of them, at offsets 0, 194 and 196. */
typedef struct Struct_Version {
    BYTE major;
    BYTE minor;
} VERSION;

/* 294 bytes packed: 2 + 64 + 64 + 32 + 32 + 2 + 2 puts AlgSymCap at 198, then eight ULONGs add 32
   and Reserved 64; without packing AlgSymCap would be aligned to 200, which the check below
   rejects. */
typedef struct Struct_DEVINFO {
    VERSION Version;
    CHAR Manufacturer[64];
    CHAR Issuer[64];
    CHAR Label[32];
    CHAR SerialNumber[32];
    VERSION HWVersion;
    VERSION FirmwareVersion;
    ULONG AlgSymCap;
    ULONG AlgAsymCap;
    ULONG AlgHashCap;
    ULONG DevAuthAlgId;
    ULONG TotalSpace;
    ULONG FreeSpace;
    ULONG MaxECCBufferSize;
    ULONG MaxBufferSize;
    BYTE Reserved[64];
} DEVINFO, *PDEVINFO;

/* Numbers are big-endian, right-aligned in their fields. */
typedef struct Struct_RSAPUBLICKEYBLOB {
    /* 4 + 4 + 256 + 4 = 268 bytes; a 1024-bit modulus, 128 bytes, fills Modulus from byte 128 to
       255. */
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

typedef struct Struct_RSAPRIVATEKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
    BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
    /* Five half-length fields of 128 bytes follow the 524 bytes before them: 524 + 640 = 1164
       bytes in all, Coefficient starting at 1164 - 128 = 1036. */
    BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

/* ECCPUBLICKEYBLOB and ECCCIPHERBLOB: device/EccBlobTypes.h. A 256-bit value stands in the
 * last 32 bytes of its 64-byte field. */
typedef struct Struct_ECCPRIVATEKEYBLOB {
    /* 4 + 64 = 68 bytes: a ULONG bit length and one 64-byte key field. */
    ULONG BitLen;
    BYTE PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

/* 128 bytes, r then s, with no length field. */
typedef struct Struct_ECCSIGNATUREBLOB {
    BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

/* 32 + 3 × 4 = 44 bytes; SKF_EncryptInit and SKF_DecryptInit take the structure by value, so this
   packed layout is also the argument's layout. */
typedef struct Struct_BLOCKCIPHERPARAM {
    BYTE IV[MAX_IV_LEN];
    ULONG IVLen;
    ULONG PaddingType; /* 0 none, 1 PKCS#5 */
    ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

/* 3 × 4 + 64 = 76 bytes put PubKey there; its 132 bytes put ECCCipherBlob at 208, and that blob's
   165 bytes end the structure at 373. */
typedef struct SKF_ENVELOPEDKEYBLOB {
    ULONG Version;
    ULONG ulSymmAlgID;
    ULONG ulBits;
    BYTE cbEncryptedPriKey[64];
    ECCPUBLICKEYBLOB PubKey;
    ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

/* 44 bytes: a 32-byte name and three ULONGs. */
typedef struct Struct_FILEATTRIBUTE {
    CHAR FileName[32];
    ULONG FileSize;
    ULONG ReadRights;
    ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;

#pragma pack(pop)

#ifdef __cplusplus
/* static_assert in C++ and _Static_assert in C11 run the same checks for both kinds of caller; the
   macro is undefined after them so it doesn't reach the files that include this one. */
#define SKF_ABI_CHECK(condition) static_assert(condition, #condition)
#else
#define SKF_ABI_CHECK(condition) _Static_assert(condition, #condition)
#endif
/* A compiler or platform whose type widths or packing differ fails the build here instead of
   building a library whose structures callers read at other offsets. */
SKF_ABI_CHECK(sizeof(ULONG) == 4 && sizeof(LONG) == 4 && sizeof(BOOL) == 4);
/* Handles are pointer-wide, 8 bytes in a 64-bit build, so they aren't 32-bit numbers like the
   ULONGs. */
SKF_ABI_CHECK(sizeof(HANDLE) == sizeof(void*));
SKF_ABI_CHECK(sizeof(DEVINFO) == 294 && offsetof(DEVINFO, AlgSymCap) == 198);
SKF_ABI_CHECK(sizeof(RSAPUBLICKEYBLOB) == 268);
SKF_ABI_CHECK(sizeof(RSAPRIVATEKEYBLOB) == 1164 &&
              offsetof(RSAPRIVATEKEYBLOB, Coefficient) == 1036);
/* The ECC blob types from device/EccBlobTypes.h are held to this ABI as well, since
   ENVELOPEDKEYBLOB embeds both. */
SKF_ABI_CHECK(sizeof(ECCPUBLICKEYBLOB) == 132);
SKF_ABI_CHECK(sizeof(ECCPRIVATEKEYBLOB) == 68);
/* With Cipher at 164 and the size 165, sizeof covers a single byte of Cipher, and ENVELOPEDKEYBLOB
   embeds the blob at that size. */
SKF_ABI_CHECK(sizeof(ECCCIPHERBLOB) == 165 && offsetof(ECCCIPHERBLOB, CipherLen) == 160 &&
              offsetof(ECCCIPHERBLOB, Cipher) == 164);
SKF_ABI_CHECK(sizeof(ECCSIGNATUREBLOB) == 128);
SKF_ABI_CHECK(sizeof(BLOCKCIPHERPARAM) == 44);
SKF_ABI_CHECK(sizeof(ENVELOPEDKEYBLOB) == 373 && offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) == 208);
SKF_ABI_CHECK(sizeof(FILEATTRIBUTE) == 44);
#undef SKF_ABI_CHECK

/* The two functions SKFI_Func hands out, in this order. */
typedef struct Struct_SKFI_FUNCTION_LIST {
    /* Callers reach these pointers by position, so reordering or retyping the members changes the
       function a caller ends up calling. */
    ULONG (*SKFI_FormatKey)(DEVHANDLE hDev, BYTE* pbFormatInfo);
    ULONG (*SKFI_CardReset)(DEVHANDLE hDev);
} SKFI_FUNCTION_LIST;

#pragma GCC visibility push(default)

/* Device management. */
ULONG DEVAPI SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent);
ULONG DEVAPI SKF_CancelWaitForDevEvent(void);
/* SKF_EnumDev, SKF_ConnectDev and SKF_GetDevState take device names, the functions after them a
   DEVHANDLE from SKF_ConnectDev. */
ULONG DEVAPI SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize);
ULONG DEVAPI SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev);
ULONG DEVAPI SKF_DisConnectDev(DEVHANDLE hDev);
ULONG DEVAPI SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState);
ULONG DEVAPI SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel);
ULONG DEVAPI SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo);
ULONG DEVAPI SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut);
ULONG DEVAPI SKF_UnlockDev(DEVHANDLE hDev);
ULONG DEVAPI SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,
                          ULONG* pulDataLen);

/* Access control. */
ULONG DEVAPI SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen);
ULONG DEVAPI SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen);
ULONG DEVAPI SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin,
                           LPSTR szNewPin, ULONG* pulRetryCount);
ULONG DEVAPI SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                            ULONG* pulRemainRetryCount, BOOL* pbDefaultPin);
ULONG DEVAPI SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                           ULONG* pulRetryCount);
ULONG DEVAPI SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                            ULONG* pulRetryCount);
ULONG DEVAPI SKF_ClearSecureState(HAPPLICATION hApplication);

/* Applications. */
ULONG DEVAPI SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                   DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                   DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                   HAPPLICATION* phApplication);
ULONG DEVAPI SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize);
ULONG DEVAPI SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName);
ULONG DEVAPI SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication);
ULONG DEVAPI SKF_CloseApplication(HAPPLICATION hApplication);

/* Files. */
ULONG DEVAPI SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                            ULONG ulReadRights, ULONG ulWriteRights);
ULONG DEVAPI SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName);
ULONG DEVAPI SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize);
ULONG DEVAPI SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo);
ULONG DEVAPI SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                          BYTE* pbOutData, ULONG* pulOutLen);
ULONG DEVAPI SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                           BYTE* pbData, ULONG ulSize);

/* Containers. */
ULONG DEVAPI SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                 HCONTAINER* phContainer);
ULONG DEVAPI SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName);
ULONG DEVAPI SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                               HCONTAINER* phContainer);
ULONG DEVAPI SKF_CloseContainer(HCONTAINER hContainer);
ULONG DEVAPI SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize);
ULONG DEVAPI SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType);
ULONG DEVAPI SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                   ULONG ulCertLen);
ULONG DEVAPI SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                   ULONG* pulCertLen);

/* RSA. */
ULONG DEVAPI SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob);
ULONG DEVAPI SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob);
ULONG DEVAPI SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey,
                                  ULONG ulWrappedKeyLen, BYTE* pbEncryptedData,
                                  ULONG ulEncryptedDataLen);
ULONG DEVAPI SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                             BYTE* pbSignature, ULONG* pulSignLen);
ULONG DEVAPI SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData,
                           ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen);
ULONG DEVAPI SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                     RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG* pulDataLen,
                                     HANDLE* phSessionKey);
ULONG DEVAPI SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                       BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                       ULONG* pulOutputLen);
ULONG DEVAPI SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob,
                                       BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                       ULONG* pulOutputLen);

/* ECC (SM2). */
ULONG DEVAPI SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob);
/* Takes the 373-byte packed ENVELOPEDKEYBLOB checked above. */
ULONG DEVAPI SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob);
/* Takes a fixed 128-byte ECCSIGNATUREBLOB and no length, where SKF_RSASignData takes a byte buffer
   and pulSignLen. */
ULONG DEVAPI SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                             PECCSIGNATUREBLOB pSignature);
ULONG DEVAPI SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                           ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
ULONG DEVAPI SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                     ECCPUBLICKEYBLOB* pPubKey, PECCCIPHERBLOB pData,
                                     HANDLE* phSessionKey);
ULONG DEVAPI SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText,
                               ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText);
ULONG DEVAPI SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                               PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                               ULONG* pulPlainTextLen);
ULONG DEVAPI SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData,
                            ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
ULONG DEVAPI SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                              ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);

/* SM2 key agreement. */
ULONG DEVAPI SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                              ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                              ULONG ulIDLen, HANDLE* phAgreementHandle);
ULONG DEVAPI SKF_GenerateAgreementDataAndKeyWithECC(HANDLE hContainer, ULONG ulAlgId,
                                                    ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                                    ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                                    ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
                                                    BYTE* pbID, ULONG ulIDLen, BYTE* pbSponsorID,
                                                    ULONG ulSponsorIDLen, HANDLE* phKeyHandle);
ULONG DEVAPI SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                    ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                    HANDLE* phKeyHandle);

/* Random numbers, public keys, session keys and symmetric ciphers. */
ULONG DEVAPI SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen);
/* pbBlob is untyped bytes with its length through pulBlobLen, where the key-generation functions
   take RSAPUBLICKEYBLOB or ECCPUBLICKEYBLOB. */
ULONG DEVAPI SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob,
                                 ULONG* pulBlobLen);
ULONG DEVAPI SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData,
                                  ULONG ulWrapedLen, HANDLE* phKey);
ULONG DEVAPI SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey);
ULONG DEVAPI SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
ULONG DEVAPI SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                         ULONG* pulEncryptedLen);
ULONG DEVAPI SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                               ULONG* pulEncryptedLen);
ULONG DEVAPI SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen);
ULONG DEVAPI SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
ULONG DEVAPI SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                         ULONG* pulDataLen);
ULONG DEVAPI SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                               BYTE* pbData, ULONG* pulDataLen);
ULONG DEVAPI SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen);
/* Takes the plain HANDLE type that the session-key, key, hash, MAC and agreement functions above
   hand out. */
ULONG DEVAPI SKF_CloseHandle(HANDLE hHandle);

/* Digests and MACs. */
ULONG DEVAPI SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey,
                            unsigned char* pucID, ULONG ulIDLen, HANDLE* phHash);
ULONG DEVAPI SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData,
                        ULONG* pulHashLen);
ULONG DEVAPI SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen);
ULONG DEVAPI SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen);
/* Takes BLOCKCIPHERPARAM by pointer, where SKF_EncryptInit and SKF_DecryptInit take it by value. */
ULONG DEVAPI SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac);
ULONG DEVAPI SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen);
ULONG DEVAPI SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen);
ULONG DEVAPI SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen);

/* Private-key decryption and session-key extensions. */
ULONG DEVAPI SKF_GenerateKey(HCONTAINER hContainer, ULONG ulAlgId, HANDLE* phSessionKey);
/* ulKeyType: 1 the encryption pair, 2 the signing pair. */
ULONG DEVAPI SKF_ECCPrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeyType,
                                  PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                                  ULONG* pulPlainTextLen);
/* Same parameters as SKF_ECCPrvKeyDecrypt above, ulKeyType included. */
ULONG DEVAPI SKF_PrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeyType, PECCCIPHERBLOB pCipherText,
                               BYTE* pbPlainText, ULONG* pulPlainTextLen);
ULONG DEVAPI SKF_RSAPrvKeyDecrypt(HCONTAINER hContainer, BYTE* pbCipherData, ULONG ulCipherDataLen,
                                  BYTE* pbData, ULONG* pulDataLen);
/* Takes bSignFlag, a BOOL, where the two functions above take ulKeyType, and wrapped bytes with a
   length rather than an ECCCIPHERBLOB. */
ULONG DEVAPI SKFX_PriKeyDecrypt(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbWrappedData,
                                ULONG ulWrappedDataLen, BYTE* pbData, ULONG* pulDataLen);
/* These take an existing session key's handle, where SKF_ECCExportSessionKey and
   SKF_RSAExportSessionKey take a container and algorithm and give a handle through phSessionKey. */
ULONG DEVAPI SKF_ECCExportSessionKeyByHandle(HANDLE hSessionKey, ECCPUBLICKEYBLOB* pPubKey,
                                             PECCCIPHERBLOB pData);
ULONG DEVAPI SKF_RSAExportSessionKeyByHandle(HANDLE hSessionKey, RSAPUBLICKEYBLOB* pPubKey,
                                             BYTE* pbData, ULONG* pulDataLen);

/* E-seal data and keys. Their own results, beside SAR_OK and the SKF results of the card and
 * object steps. ulKeyIndex: 0xA2 or 0xA6. */
#define QXR_EPS_NOT_LOGGED_IN 0xE0500001
/* The e-seal results lie in 0xE050xxxx, apart from SAR_OK and from the 0x0A00xxxx SKF results, so
   a result's range tells which of the two sets it belongs to. */
#define QXR_EPS_DATA_TOO_LONG 0xE0500004
#define QXR_EPS_INVALID_CONTAINER 0xE0500005
#define QXR_EPS_INVALID_APPLICATION 0xE0500006
#define QXR_EPS_INVALID_KEY_INDEX 0xE0500007
#define QXR_EPS_INVALID_PARAM 0xE0500008
#define QXR_EPS_INVALID_LENGTH 0xE0500009
#define QXR_EPS_BUFFER_TOO_SMALL 0xE050000A
ULONG DEVAPI EPS_ImportSymmKey(HCONTAINER hContainer, ULONG ulKeyIndex, BYTE* pbEncData,
                               ULONG ulEncDataLen);
/* EPS_WriteESealData takes no key index, where EPS_ReadESealData takes ulKeyIndex and ulKeyAlgId. */
ULONG DEVAPI EPS_WriteESealData(HAPPLICATION hApplication, BYTE* pbData, ULONG ulDataSize);
ULONG DEVAPI EPS_ReadESealData(HAPPLICATION hApplication, ULONG ulKeyIndex, ULONG ulKeyAlgId,
                               BYTE* pbData, ULONG* pulDataLen);
/* EPS_Encrypt, EPS_Decrypt and EPS_Mac share one parameter list: key index and algorithm, an IV
   with its length, ulDivCount with pbDivComponent and its length, the input, and an output buffer
   whose length goes through a pointer. */
ULONG DEVAPI EPS_Encrypt(HAPPLICATION hApplication, ULONG ulKeyIndex, ULONG ulAlgId, BYTE* pbIVData,
                         ULONG ulIVLen, ULONG ulDivCount, BYTE* pbDivComponent,
                         ULONG ulDivComponentLen, BYTE* pbInputData, ULONG ulInputLen,
                         BYTE* pbOutputData, ULONG* pulOutputDataLen);
ULONG DEVAPI EPS_Decrypt(HAPPLICATION hApplication, ULONG ulKeyIndex, ULONG ulAlgId, BYTE* pbIVData,
                         ULONG ulIVLen, ULONG ulDivCount, BYTE* pbDivComponent,
                         ULONG ulDivComponentLen, BYTE* pbInputData, ULONG ulInputLen,
                         BYTE* pbOutputData, ULONG* pulOutputDataLen);
ULONG DEVAPI EPS_Mac(HAPPLICATION hApplication, ULONG ulKeyIndex, ULONG ulAlgId, BYTE* pbIVData,
                     ULONG ulIVLen, ULONG ulDivCount, BYTE* pbDivComponent, ULONG ulDivComponentLen,
                     BYTE* pbInputData, ULONG ulInputLen, BYTE* pbMacData, ULONG* pulMacLen);

/* The key formatting functions, for a caller that presents the 16-byte access identifier;
 * ulIdLen must be 16. */
ULONG DEVAPI SKFI_Func(const SKFI_FUNCTION_LIST** ppFunctionList, BYTE* pbAccessId, ULONG ulIdLen);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif
