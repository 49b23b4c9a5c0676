/*
 * Raw RSA on big-endian byte strings through OpenSSL BIGNUMs. The public and private operations
 * read the key's items, check that the block is below the modulus and write the result zero-padded
 * to the modulus length. Key generation asks OpenSSL's EVP layer for a pair and copies each item
 * out at a fixed width.
 */
#include "virtualkey/card/CardRsa.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "virtualkey/card/CardBigNum.h"

namespace {

// Deleter so the generated EVP_PKEY is freed on every return path.
struct PKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

BigNum ModulusOf(const RsaKey& key, BN_CTX* context) {
    // When n is absent it is rebuilt as p * q, so a key holding only CRT items still gets its
    // range check.
    if (!key.n.empty()) return BigNumFrom(key.n);
    BigNum n = NewBigNum();
    BigNum p = BigNumFrom(key.p);
    BigNum q = BigNumFrom(key.q);
    if (!n || !p || !q || !BN_mul(n.get(), p.get(), q.get(), context)) return nullptr;
    return n;
}

bool IsBelow(const BIGNUM* value, const BIGNUM* modulus) { return BN_cmp(value, modulus) < 0; }

// out is sized to length and zero-filled before the write, so each item comes out at a fixed width
// with leading zeros.
bool ReadFactor(EVP_PKEY* pkey, const char* name, std::size_t length, SecretBytes& out) {
    BIGNUM* raw = nullptr;
    if (!EVP_PKEY_get_bn_param(pkey, name, &raw)) return false;
    BigNum value(raw);
    out.assign(length, 0);
    return BigNumTo(value.get(), out);
}

// Public items take the same fixed-width path and are then copied into a plain vector.
bool ReadPublic(EVP_PKEY* pkey, const char* name, std::size_t length,
                std::vector<std::uint8_t>& out) {
    SecretBytes bytes;
    if (!ReadFactor(pkey, name, length, bytes)) return false;
    out.assign(bytes.begin(), bytes.end());
    return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> RsaPublicOperation(const RsaKey& key,
                                                            std::span<const std::uint8_t> block) {
    if (key.n.empty() || key.e.empty()) return std::nullopt;
    BigNumContext context(BN_CTX_new());
    BigNum n = BigNumFrom(key.n);
    BigNum e = BigNumFrom(key.e);
    BigNum input = BigNumFrom(block);
    BigNum output = NewBigNum();
    // Rejects a block equal to or above n before exponentiating.
    if (!context || !n || !e || !input || !output || !IsBelow(input.get(), n.get()) ||
        !BN_mod_exp(output.get(), input.get(), e.get(), n.get(), context.get()))
        return std::nullopt;
    // Sized by the stored modulus, so a 256-byte n always yields 256 bytes, leading zeros
    // included.
    std::vector<std::uint8_t> result(key.n.size());
    if (!BigNumTo(output.get(), result)) return std::nullopt;
    return result;
}

// m1 = c^dP mod p, m2 = c^dQ mod q, m = m2 + q * (qInv * (m1 - m2) mod p).
std::optional<SecretBytes> RsaPrivateOperation(const RsaKey& key,
                                               std::span<const std::uint8_t> block) {
    if (!key.HasPrivate()) return std::nullopt;
    BigNumContext context(BN_CTX_new());
    if (!context) return std::nullopt;
    BigNum n = ModulusOf(key, context.get());
    BigNum p = BigNumFrom(key.p);
    BigNum q = BigNumFrom(key.q);
    BigNum dP = BigNumFrom(key.dP);
    BigNum dQ = BigNumFrom(key.dQ);
    BigNum qInv = BigNumFrom(key.qInv);
    BigNum c = BigNumFrom(block);
    BigNum m1 = NewBigNum();
    BigNum m2 = NewBigNum();
    BigNum h = NewBigNum();
    if (!n || !p || !q || !dP || !dQ || !qInv || !c || !m1 || !m2 || !h ||
        !IsBelow(c.get(), n.get()) || BN_is_zero(p.get()) || BN_is_zero(q.get()))
        return std::nullopt;
    // Marks the private exponents for OpenSSL's constant-time exponentiation.
    BN_set_flags(dP.get(), BN_FLG_CONSTTIME);
    BN_set_flags(dQ.get(), BN_FLG_CONSTTIME);
    BN_CTX* ctx = context.get();
    // Each half is reduced before exponentiation. BN_mod_sub leaves h in [0, p), so m = m2 + q * h
    // is the CRT result below p * q.
    if (!BN_mod(m1.get(), c.get(), p.get(), ctx) ||
        !BN_mod_exp(m1.get(), m1.get(), dP.get(), p.get(), ctx) ||
        !BN_mod(m2.get(), c.get(), q.get(), ctx) ||
        !BN_mod_exp(m2.get(), m2.get(), dQ.get(), q.get(), ctx) ||
        !BN_mod_sub(h.get(), m1.get(), m2.get(), p.get(), ctx) ||
        !BN_mod_mul(h.get(), h.get(), qInv.get(), p.get(), ctx) ||
        !BN_mul(m1.get(), h.get(), q.get(), ctx) || !BN_add(m1.get(), m1.get(), m2.get()))
        return std::nullopt;
    // Sized from the key rather than from n's bytes, so the result is padded to the modulus
    // length.
    SecretBytes result(key.ModulusLength());
    if (!BigNumTo(m1.get(), result)) return std::nullopt;
    return result;
}

std::optional<RsaKey> GenerateRsaKey(std::size_t bits) {
    // Any other size is refused before OpenSSL is called.
    if (bits != 1024 && bits != 2048) return std::nullopt;
    std::unique_ptr<EVP_PKEY, PKeyFree> pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits));
    if (!pkey) return std::nullopt;
    // For 2048 bits: n and d are 256 bytes, e is 4, and each prime and CRT value is 128 bytes.
    const std::size_t half = bits / 16;
    RsaKey key;
    if (!ReadPublic(pkey.get(), OSSL_PKEY_PARAM_RSA_N, bits / 8, key.n) ||
        !ReadPublic(pkey.get(), OSSL_PKEY_PARAM_RSA_E, 4, key.e) ||
        !ReadFactor(pkey.get(), OSSL_PKEY_PARAM_RSA_D, bits / 8, key.d) ||
        !ReadFactor(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, half, key.p) ||
        !ReadFactor(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, half, key.q) ||
        !ReadFactor(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, half, key.dP) ||
        !ReadFactor(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, half, key.dQ) ||
        !ReadFactor(pkey.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half, key.qInv))
        return std::nullopt;
    return key;
}
