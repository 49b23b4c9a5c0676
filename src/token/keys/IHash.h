// Hash objects with the value rules of a CryptoAPI hash: once its value has been read or
// set, the hash is finished and keeps that value until Init. The order of the operations
// is the interface.
#pragma once

#include <cstdint>

#include "platform/StatusCode.h"
#include "softcrypto/AlgorithmId.h"

class IDevice;

// Hash parameters: the CryptoAPI HP_ numbers.
inline constexpr std::uint32_t STD_HP_ALGID = 1;
inline constexpr std::uint32_t STD_HP_HASHVAL = 2;
inline constexpr std::uint32_t STD_HP_HASHSIZE = 4;

class IHash {
public:
    virtual ~IHash() = default;
    // Destroys the hash.
    virtual void Release() = 0;
    // A new hash on the same device with the finished value, if any; an unfinished hash's
    // digest state is not carried over: the copy needs Init.
    virtual QXR Duplicate(IHash** hash) = 0;
    // STD_HP_ALGID (the CryptoAPI ALG_ID), STD_HP_HASHVAL (finishes the hash),
    // STD_HP_HASHSIZE; 4-byte numbers in host order. A null out answers the length.
    virtual QXR GetParam(std::uint32_t param, std::uint8_t* out, std::uint32_t* length) = 0;
    // STD_HP_HASHVAL only: data holds a value of the digest length, which finishes the hash.
    virtual QXR SetParam(std::uint32_t param, const std::uint8_t* data) = 0;
    virtual QXR Init(STDALGID algId) = 0;
    virtual QXR Update(const std::uint8_t* data, std::uint32_t length) = 0;
    // The digest without keeping it; the hash then needs Init.
    virtual QXR Final(std::uint8_t* out, std::uint32_t* length) = 0;

    // A hash of STD_ALG_MD5 to STD_ALG_SHA512 bound to device, to be initialised by the
    // caller. *hash is null unless the answer is QXR_OK.
    static QXR CreateIHash(IDevice* device, STDALGID algId, IHash** hash);
};
