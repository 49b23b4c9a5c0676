// The keys of the token model: a container's RSA or SM2 key pair, an imported public key,
// or a symmetric session key. Each holder owns the key it received and ends it with
// Release. The order of the operations is the interface.
#pragma once

#include <cstdint>

#include "platform/StatusCode.h"
#include "softcrypto/AlgorithmId.h"
#include "token/objects/QXPkcs11Vendor.h"

class IToken;

// What a key is for (KEY_SPEC_*).
inline constexpr std::uint32_t KEY_SPEC_EXCHANGE = 1;
inline constexpr std::uint32_t KEY_SPEC_SIGNATURE = 2;
inline constexpr std::uint32_t KEY_SPEC_BOTH = 3;
// 0 and 4: the key has no key files on the card (a session key, a temporary public key).
inline constexpr std::uint32_t KEY_SPEC_NO_FILES = 4;

// Blob types of Import and Export.
inline constexpr std::uint32_t KEY_BLOB_PRIVATE = 1;
inline constexpr std::uint32_t KEY_BLOB_PUBLIC = 2;

// Key parameters: the CryptoAPI KP_ numbers.
inline constexpr std::uint32_t STD_KP_IV = 1;
inline constexpr std::uint32_t STD_KP_PADDING = 3;
inline constexpr std::uint32_t STD_KP_MODE = 4;
inline constexpr std::uint32_t STD_KP_PERMISSIONS = 6;
inline constexpr std::uint32_t STD_KP_ALGID = 7;
inline constexpr std::uint32_t STD_KP_BLOCKLEN = 8;
inline constexpr std::uint32_t STD_KP_KEYLEN = 9;

// The container index and pair index of a key that belongs to no container.
inline constexpr std::int16_t kNoContainer = -1;
inline constexpr std::int16_t kNoKeyPair = -1;

// PKCS#11 values that VerifyRecover answers in place of status codes; the PKCS#11
// boundary passes them on unchanged.
inline constexpr QXR QXR_P11_SIGNATURE_LEN_RANGE = CKR_SIGNATURE_LEN_RANGE;
inline constexpr QXR QXR_P11_BUFFER_TOO_SMALL = CKR_BUFFER_TOO_SMALL;

// Every operation but the three getters answers a status code. An out buffer may be null
// to ask for the length; lengths are in/out.
class IKey {
public:
    virtual ~IKey() = default;

    // A new key of the same class, algorithm and pair, with the public key loaded so far.
    virtual QXR Duplicate(IKey** key) = 0;
    // Destroys the key.
    virtual void Release() = 0;
    virtual STDALGID GetAlgId() = 0;
    // 0 to 9, or kNoContainer.
    virtual std::int16_t GetContainerIndex() = 0;
    virtual std::uint32_t GetKeySpec() = 0;
    // data points at the parameter's value (a 32-bit number for padding and mode).
    virtual QXR SetParam(std::uint32_t param, const std::uint8_t* data) = 0;
    virtual QXR GetParam(std::uint32_t param, std::uint8_t* out, std::uint32_t* length) = 0;
    // flags: bit 0 makes a session key exportable; key pairs ignore them.
    virtual QXR GenKey(std::uint32_t flags) = 0;
    virtual QXR Import(std::uint32_t blobType, const std::uint8_t* blob, std::uint32_t length,
                       std::uint32_t flags) = 0;
    virtual QXR Export(std::uint32_t blobType, std::uint8_t* out, std::uint32_t* length) = 0;
    // *started: whether an encryption (which != 0) or a decryption (which == 0) is open.
    virtual QXR GetInitState(std::uint32_t which, std::uint32_t* started) = 0;

    // forCSP: 1 in the CryptoAPI flavour, 0 for PKCS#11 sessions.
    virtual QXR EncryptInit(std::uint32_t forCSP) = 0;
    virtual QXR EncryptUpdate(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                              std::uint32_t* outLength, std::uint32_t forCSP) = 0;
    virtual QXR EncryptFinal(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                             std::uint32_t* outLength, std::uint32_t forCSP) = 0;
    virtual QXR DecryptInit(std::uint32_t forCSP) = 0;
    virtual QXR DecryptUpdate(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                              std::uint32_t* outLength, std::uint32_t forCSP) = 0;
    virtual QXR DecryptFinal(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                             std::uint32_t* outLength, std::uint32_t forCSP) = 0;

    virtual QXR Sign(const std::uint8_t* data, std::uint32_t length, std::uint8_t* out,
                     std::uint32_t* outLength) = 0;
    virtual QXR Verify(const std::uint8_t* data, std::uint32_t length,
                       const std::uint8_t* signature, std::uint32_t signatureLength) = 0;
    // decode: 1 removes the PKCS#1 signature padding from the recovered block.
    virtual QXR VerifyRecover(const std::uint8_t* signature, std::uint32_t signatureLength,
                              std::uint8_t* out, std::uint32_t* outLength,
                              std::uint32_t decode) = 0;
    // padding: 1 applies or removes PKCS#1 encryption padding (RSA).
    virtual QXR AsymEncrypt(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                            std::uint32_t* outLength, std::uint32_t padding) = 0;
    virtual QXR AsymDecrypt(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                            std::uint32_t* outLength, std::uint32_t padding) = 0;

    // A key of the algorithm on the token's device: RSA-1024/2048 and SM2 key pairs of a
    // container's pair (0 exchange, 1 signature), symmetric session keys. containerIndex
    // kNoContainer makes an external key, which holds nothing until a public key is
    // imported. Another algorithm is QXR_ALG_NOT_SUPPORTED; *key is null on failure.
    static QXR CreateIKey(IToken* token, STDALGID algId, std::int16_t containerIndex,
                          std::int16_t pairIndex, std::uint32_t keySpec, IKey** key);
};
