// OpenSSL as the independent check of the software RSA: big numbers, keys and raw
// operations.
#pragma once

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "softcrypto/CryptoTestSupport.h"

struct BnFree {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

BnPtr BnFromBytes(const Bytes& bytes);
// Big-endian, in exactly length bytes (the minimal length when 0).
Bytes BytesFromBn(const BIGNUM* bn, std::size_t length = 0);
// Unpredictable bytes, for keys and blocks that should differ from run to run.
Bytes RandomBytes(std::size_t length);

// A key's items, big-endian and minimal, with p > q.
struct RsaKeyItems {
    Bytes n, e, d, p, q, dP, dQ, qInv;
    PkeyPtr pkey;  // the same key for OpenSSL's own operations
};

RsaKeyItems GenerateOpenSslKey(int bits);
// The public key of n and e.
PkeyPtr PublicPkey(const Bytes& n, const Bytes& e);

// StdKeyTLV of the given items.
Bytes StdKeyTlv(const std::vector<std::pair<std::uint8_t, Bytes>>& items);
Bytes PublicKeyTlv(const RsaKeyItems& key);
Bytes PrivateKeyTlv(const RsaKeyItems& key);  // n, e, p, q, P, Q, I

// OpenSSL's raw operations (no padding), or an empty result when it refuses.
Bytes OpenSslPublicRaw(EVP_PKEY* key, const Bytes& input);
Bytes OpenSslPrivateRaw(EVP_PKEY* key, const Bytes& input);
// The data recovered from a PKCS#1 v1.5 type 1 signature, or empty when it does not verify.
Bytes OpenSslVerifyRecover(EVP_PKEY* key, const Bytes& signature);
// Whether a PKCS#1 v1.5 signature of the DigestInfo of hash under md verifies.
bool OpenSslVerifyDigest(EVP_PKEY* key, const EVP_MD* md, const Bytes& hash,
                         const Bytes& signature);
Bytes OpenSslEncryptPkcs1(EVP_PKEY* key, const Bytes& data);
// Empty when the block does not decrypt.
Bytes OpenSslDecryptPkcs1(EVP_PKEY* key, const Bytes& cipher);
