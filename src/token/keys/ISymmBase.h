// Symmetric engines: one key, and encryption and decryption over it in one shot or in
// parts. The software engine computes in this process; the device engine keeps its key in
// one of the token's three session-key slots and lets the token compute. The SKF library
// drives engines directly; the order of the operations is the interface.
#pragma once

#include <cstdint>

#include "platform/StatusCode.h"
#include "softcrypto/AlgorithmId.h"

class ICache;
class IDevice;

// Which interface asks CreateSymmBase for an engine.
enum SymmEngineKind : std::uint32_t {
    SYMM_KIND_PKCS11 = 1,
    SYMM_KIND_CSP = 2,
    SYMM_KIND_SKF = 4,
};

enum SymmMode : std::uint32_t {
    SYMM_MODE_CBC = 1,
    SYMM_MODE_ECB = 2,
    SYMM_MODE_STREAM = 3,  // OFB
};

// Types 2 and 3 are kept but add and remove nothing; they count as padded in the length
// rules, so a tail that is not a whole block reaches the cipher, which refuses it.
enum SymmPadding : std::uint32_t {
    SYMM_PADDING_NONE = 0,
    SYMM_PADDING_BLOCK = 1,  // n bytes of value n up to the next block boundary
};
inline constexpr std::uint32_t kSymmMaxPaddingType = 3;

// What the length getters answer while no key is set.
inline constexpr std::uint32_t kSymmNoValue = 0xFFFF;
inline constexpr std::uint32_t kSymmMaxKeyLength = 32;
inline constexpr std::uint32_t kSymmMaxIVLength = 32;

// The PKCS#11 CKR_DATA_LEN_RANGE that the software engine's one-shot Decrypt answers for
// data that are not whole blocks; the PKCS#11 interface passes it on unchanged.
inline constexpr QXR kSymmDataLenRange = 33;

// A null out asks for the output length only and leaves the operation as it is. Any other
// failure, and every call with out given except an update, ends the operation. Lengths
// are in/out where they are pointers: the room on entry, the output on return.
class ISymmBase {
public:
    virtual ~ISymmBase() = default;
    virtual void Release() = 0;
    virtual QXR DestroyKey() = 0;
    virtual bool IsSymmKeyReady() = 0;
    virtual std::uint32_t GetBlockLen() = 0;
    virtual std::uint32_t GetBufferedLen() = 0;
    virtual std::uint32_t GetKeyLen() = 0;
    virtual QXR GetKey(std::uint8_t* out, std::uint32_t* length) = 0;
    virtual std::uint32_t GetIVLen() = 0;
    // length is the room of out; it is not written.
    virtual QXR GetIV(std::uint8_t* out, std::uint32_t length) = 0;
    virtual std::uint32_t GetMode() = 0;
    virtual std::uint32_t GetPaddingType() = 0;
    // The device engine's token and the session-key cache, before SetKey; the software
    // engine ignores them.
    virtual void SetIDeviceAndSessionKeyCache(IDevice* device, ICache* cache) = 0;
    // key holds as many bytes as the algorithm's key has.
    virtual QXR SetKey(STDALGID algId, const std::uint8_t* key) = 0;
    virtual QXR SetIV(const std::uint8_t* iv, std::uint32_t length) = 0;
    virtual QXR SetPaddingType(std::uint32_t type) = 0;
    virtual QXR SetMode(std::uint32_t mode) = 0;

    virtual QXR EncryptInit() = 0;
    virtual QXR EncryptUpdate(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                              std::uint32_t* outLength) = 0;
    virtual QXR EncryptFinal(std::uint8_t* out, std::uint32_t* outLength) = 0;
    // One shot, right after EncryptInit.
    virtual QXR Encrypt(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                        std::uint32_t* outLength) = 0;
    virtual QXR DecryptInit() = 0;
    // holdBack keeps the last whole block back as plaintext while padding is set, so that
    // DecryptFinal can check and strip it.
    virtual QXR DecryptUpdate(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                              std::uint32_t* outLength, bool holdBack) = 0;
    // afterUpdates: the rest held back by the updates goes to buffer. Otherwise buffer holds
    // *length bytes of ciphertext, the whole rest of the message, and receives its
    // plaintext in place.
    virtual QXR DecryptFinal(std::uint8_t* buffer, std::uint32_t* length, bool afterUpdates) = 0;
    // One shot, right after DecryptInit.
    virtual QXR Decrypt(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                        std::uint32_t* outLength) = 0;
};

// A new engine for an interface kind and an algorithm, owned by the caller and ended with
// Release; null for an algorithm or kind without engine, or without memory.
ISymmBase* CreateSymmBase(std::uint32_t kind, STDALGID algId);
