// The software RSA engine: raw block operations with a key loaded from a StdKeyTLV blob
// or generated. Padding is the caller's (Pkcs1V15.h).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/StatusCode.h"
#include "softcrypto/AlgorithmId.h"

class ISoftAsymCrypt {
public:
    virtual ~ISoftAsymCrypt() = default;
    // Destroys the engine.
    virtual void Release() = 0;
    // Stores the items of a StdKeyTLV blob: 'n' (its length sets the key length), 'e',
    // and for a private key 'p', 'q', 'P' (d mod (p-1)), 'Q' (d mod (q-1)), 'I'
    // (q^-1 mod p); other tags are skipped. A null or empty blob, an item running past its
    // end or a value longer than its field gives QXR_INVALID_PARAM and stores nothing.
    virtual QXR ImportKey(const std::uint8_t* blob, std::uint32_t length) = 0;
    // Generates a key pair of 1024 or 2048 bits (else QXR_INVALID_PARAM).
    virtual QXR GenKeyPair(std::uint16_t bits) = 0;
    // The private operation on an input of the key's byte length; the output receives as
    // many bytes.
    virtual QXR PriKeyOperation(const std::uint8_t* input, std::uint32_t inputLength,
                                std::uint8_t* output) = 0;
    // The public operation on signature compared with the expected block of the key's
    // byte length: 0 when equal, QXR_SIGNATURE_INVALID when not.
    virtual QXR Verify(const std::uint8_t* expected, std::uint32_t expectedLength,
                       const std::uint8_t* signature, std::uint32_t signatureLength) = 0;
    // The public operation; the output receives the key's byte length.
    virtual QXR PubKeyOperation(const std::uint8_t* input, std::uint32_t inputLength,
                                std::uint8_t* output) = 0;
    // The same as PriKeyOperation.
    virtual QXR PriKeyOperationEx(const std::uint8_t* input, std::uint32_t inputLength,
                                  std::uint8_t* output) = 0;
};

struct SoftAsymCryptRelease {
    void operator()(ISoftAsymCrypt* engine) const { engine->Release(); }
};
using SoftAsymCryptPtr = std::unique_ptr<ISoftAsymCrypt, SoftAsymCryptRelease>;

// A new engine for STD_ALG_RSA_1024 or STD_ALG_RSA_2048, without a key; the caller ends it
// with Release. Any other identifier gives QXR_INVALID_PARAM.
QXR CreateIAsymCrypt(STDALGID algId, ISoftAsymCrypt** engine);
