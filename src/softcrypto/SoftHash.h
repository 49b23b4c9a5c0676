// Software hashes behind one interface, one engine class per algorithm, made by algorithm
// identifier. An engine is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/StatusCode.h"
#include "softcrypto/AlgorithmId.h"

// A new engine is in its initial state. Each message: Init (optional for the first),
// any number of Update, one Final; after Final the engine needs Init again.
class ISoftHash {
public:
    virtual ~ISoftHash() = default;
    // Destroys the engine.
    virtual void Release() { delete this; }
    virtual void Init() = 0;
    // A null data pointer hashes nothing.
    virtual void Update(const std::uint8_t* data, std::uint32_t length) = 0;
    // Writes the digest; the buffer holds the algorithm's digest length.
    virtual void Final(std::uint8_t* digest) = 0;
};

struct SoftHashRelease {
    void operator()(ISoftHash* hash) const { hash->Release(); }
};
using SoftHashPtr = std::unique_ptr<ISoftHash, SoftHashRelease>;

// STD_ALG_MD5, STD_ALG_SSL3_SHAMD5 (MD5 then SHA-1, 36 bytes), STD_ALG_SM3, STD_ALG_SHA1,
// STD_ALG_SHA256, STD_ALG_SHA512; any other identifier answers QXR_ALG_NOT_SUPPORTED and
// leaves *hash as it was.
QXR CreateISoftHash(STDALGID algId, ISoftHash** hash);

// The digest length of a hash identifier; 0 for any other identifier.
std::size_t SoftHashDigestLength(STDALGID algId);
