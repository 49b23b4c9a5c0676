/*
 * Implements the OpenSSL helpers the tests use to check the software RSA and big-number code:
 * BIGNUM and byte-string conversion, random bytes, RSA key generation with the items read out
 * through provider parameters, StdKeyTLV blobs, and thin wrappers over EVP_PKEY operations. The
 * wrappers share Run, which creates a context from the key, initialises it, sets the padding and
 * sizes the output to the key. Conversion, generation and key building throw std::runtime_error on
 * failure. Run and its wrappers return empty bytes instead, and OpenSslVerifyDigest returns false.
 */
#include "softcrypto/OpenSslOracle.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <stdexcept>

namespace {

struct CtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Throws with the parameter name when the key lacks it. The caller owns the returned BIGNUM, which
// BnPtr clear-frees.
BnPtr GetParam(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &bn)) throw std::runtime_error(name);
    return BnPtr(bn);
}

using Operation = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);
using OperationInit = int (*)(EVP_PKEY_CTX*);

// Any failure in creating the context, initialising it, setting the padding or running the
// operation returns empty bytes, so callers cannot tell these apart.
Bytes Run(EVP_PKEY* key, OperationInit init, Operation operation, int padding, const Bytes& input) {
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx || init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0)
        return {};
    // Sized for the largest output, the key size in bytes, then trimmed to the length OpenSSL
    // reports.
    Bytes output(EVP_PKEY_get_size(key));
    std::size_t length = output.size();
    if (operation(ctx.get(), output.data(), &length, input.data(), input.size()) <= 0) return {};
    output.resize(length);
    return output;
}

}  // namespace

BnPtr BnFromBytes(const Bytes& bytes) {
    // Empty bytes give zero.
    return BnPtr(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

Bytes BytesFromBn(const BIGNUM* bn, std::size_t length) {
    // Zero means minimal length, so a zero BIGNUM gives an empty vector. BN_bn2binpad fails when
    // the value does not fit in length bytes.
    if (!length) length = static_cast<std::size_t>(BN_num_bytes(bn));
    Bytes bytes(length);
    if (BN_bn2binpad(bn, bytes.data(), static_cast<int>(length)) < 0)
        throw std::runtime_error("BN_bn2binpad");
    return bytes;
}

Bytes RandomBytes(std::size_t length) {
    Bytes bytes(length);
    // A zero length returns empty without calling RAND_bytes.
    if (length && RAND_bytes(bytes.data(), static_cast<int>(length)) != 1)
        throw std::runtime_error("RAND_bytes");
    return bytes;
}

// Generates a key of bits bits with OpenSSL's default public exponent and reads every item as
// minimal big-endian bytes.
RsaKeyItems GenerateOpenSslKey(int bits) {
    RsaKeyItems items;
    items.pkey.reset(EVP_RSA_gen(static_cast<unsigned>(bits)));
    if (!items.pkey) throw std::runtime_error("EVP_RSA_gen");
    EVP_PKEY* key = items.pkey.get();
    BnPtr p = GetParam(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
    BnPtr q = GetParam(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
    BnPtr dP = GetParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT1);
    BnPtr dQ = GetParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT2);
    BnPtr qInv = GetParam(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    // When p < q, the factors and their exponents are swapped so that p > q, as RsaKeyItems
    // promises. qInv is then recomputed as the new q's inverse mod the new p, because OpenSSL's
    // coefficient belongs to the original order.
    if (BN_cmp(p.get(), q.get()) < 0) {
        std::swap(p, q);
        std::swap(dP, dQ);
        std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
        qInv.reset(BN_mod_inverse(nullptr, q.get(), p.get(), ctx.get()));
    }
    items.n = BytesFromBn(GetParam(key, OSSL_PKEY_PARAM_RSA_N).get());
    items.e = BytesFromBn(GetParam(key, OSSL_PKEY_PARAM_RSA_E).get());
    items.d = BytesFromBn(GetParam(key, OSSL_PKEY_PARAM_RSA_D).get());
    items.p = BytesFromBn(p.get());
    items.q = BytesFromBn(q.get());
    items.dP = BytesFromBn(dP.get());
    items.dQ = BytesFromBn(dQ.get());
    items.qInv = BytesFromBn(qInv.get());
    return items;
}

PkeyPtr PublicPkey(const Bytes& n, const Bytes& e) {
    BnPtr bnN = BnFromBytes(n);
    BnPtr bnE = BnFromBytes(e);
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, bnN.get());
    OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, bnE.get());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
    CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) <= 0)
        key = nullptr;
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    if (!key) throw std::runtime_error("EVP_PKEY_fromdata");
    return PkeyPtr(key);
}

// Each item is its tag byte, a two-byte big-endian length, then the value. Tag 'e' with 01 00 01
// becomes 65 00 03 01 00 01.
Bytes StdKeyTlv(const std::vector<std::pair<std::uint8_t, Bytes>>& items) {
    Bytes blob;
    for (const auto& [tag, value] : items) {
        blob.push_back(tag);
        blob.push_back(static_cast<std::uint8_t>(value.size() >> 8));
        blob.push_back(static_cast<std::uint8_t>(value.size()));
        blob.insert(blob.end(), value.begin(), value.end());
    }
    return blob;
}

Bytes PublicKeyTlv(const RsaKeyItems& key) { return StdKeyTlv({{'n', key.n}, {'e', key.e}}); }

Bytes PrivateKeyTlv(const RsaKeyItems& key) {
    // The CRT items take the tags 'P', 'Q' and 'I' after n, e, p and q. The private exponent d is
    // not included.
    return StdKeyTlv({{'n', key.n},
                      {'e', key.e},
                      {'p', key.p},
                      {'q', key.q},
                      {'P', key.dP},
                      {'Q', key.dQ},
                      {'I', key.qInv}});
}

Bytes OpenSslPublicRaw(EVP_PKEY* key, const Bytes& input) {
    return Run(key, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, RSA_NO_PADDING, input);
}

Bytes OpenSslPrivateRaw(EVP_PKEY* key, const Bytes& input) {
    return Run(key, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, RSA_NO_PADDING, input);
}

// PKCS#1 type 1 padding is removed after the public operation, so the result is the signed data.
Bytes OpenSslVerifyRecover(EVP_PKEY* key, const Bytes& signature) {
    return Run(key, EVP_PKEY_verify_recover_init, EVP_PKEY_verify_recover, RSA_PKCS1_PADDING,
               signature);
}

bool OpenSslVerifyDigest(EVP_PKEY* key, const EVP_MD* md, const Bytes& hash,
                         const Bytes& signature) {
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // True only when every setup step succeeds and EVP_PKEY_verify returns exactly 1. Its negative
    // error returns count as false.
    return ctx && EVP_PKEY_verify_init(ctx.get()) > 0 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
           EVP_PKEY_CTX_set_signature_md(ctx.get(), md) > 0 &&
           EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), hash.data(),
                           hash.size()) == 1;
}

Bytes OpenSslEncryptPkcs1(EVP_PKEY* key, const Bytes& data) {
    return Run(key, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, RSA_PKCS1_PADDING, data);
}

Bytes OpenSslDecryptPkcs1(EVP_PKEY* key, const Bytes& cipher) {
    return Run(key, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, RSA_PKCS1_PADDING, cipher);
}
