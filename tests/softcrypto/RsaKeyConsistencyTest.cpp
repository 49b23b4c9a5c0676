// OpenSSL's RSA keys agree; the same keys with one value changed, as a careless or hostile
// caller would bring them, do not.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "softcrypto/OpenSslOracle.h"
#include "softcrypto/RsaKeyConsistency.h"

namespace {

using CtxPtr = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

// A key's values padded to the widths the check reads.
struct PaddedKey {
    // Key size in bits, passed on to the check, which reads each buffer below at the width this
    // size implies.
    std::uint32_t bits;
    Bytes n, e, d, p, q, dP, dQ, qInv;
};

// Re-encodes value at exactly length bytes by way of a BIGNUM.
Bytes Pad(const Bytes& value, std::size_t length) {
    return BytesFromBn(BnFromBytes(value).get(), length);
}

// For 1024 bits, n and d become 128 bytes, p, q, dP, dQ and qInv 64 bytes, and e is always 4 bytes
// whatever the size.
PaddedKey PaddedOf(const RsaKeyItems& key, std::uint32_t bits) {
    const std::size_t half = bits / 16;
    return {bits,
            Pad(key.n, bits / 8),
            Pad(key.e, 4),
            Pad(key.d, bits / 8),
            Pad(key.p, half),
            Pad(key.q, half),
            Pad(key.dP, half),
            Pad(key.dQ, half),
            Pad(key.qInv, half)};
}

// The check gets bare pointers into the padded buffers, so key must outlive the call; the inner
// braces pair p with q and dP with dQ.
bool Agrees(const PaddedKey& key) {
    return RsaPrivateKeyValuesAgree({key.bits,
                                     key.n.data(),
                                     key.e.data(),
                                     key.d.data(),
                                     {key.p.data(), key.q.data()},
                                     {key.dP.data(), key.dQ.data()},
                                     key.qInv.data()});
}

// value + delta in the value's width.
Bytes Changed(const Bytes& value, int delta) {
    // A negative delta is subtracted as a positive word, because BN_add_word takes only unsigned
    // amounts; the result keeps the input's width.
    BnPtr bn = BnFromBytes(value);
    if (delta >= 0)
        BN_add_word(bn.get(), static_cast<BN_ULONG>(delta));
    else
        BN_sub_word(bn.get(), static_cast<BN_ULONG>(-delta));
    return BytesFromBn(bn.get(), value.size());
}

// Gives value mod modulus at length bytes; the test uses it to build dP from the wrong prime.
Bytes Mod(const Bytes& value, const Bytes& modulus, std::size_t length) {
    CtxPtr ctx(BN_CTX_new(), BN_CTX_free);
    BnPtr remainder(BN_new());
    BN_mod(remainder.get(), BnFromBytes(value).get(), BnFromBytes(modulus).get(), ctx.get());
    return BytesFromBn(remainder.get(), length);
}

// d + lcm(p - 1, q - 1), or d less it when d is not below it: another private exponent of
// the same key.
Bytes OtherPrivateExponent(const PaddedKey& key) {
    CtxPtr ctx(BN_CTX_new(), BN_CTX_free);
    BnPtr p = BnFromBytes(Changed(key.p, -1));
    BnPtr q = BnFromBytes(Changed(key.q, -1));
    BnPtr gcd(BN_new()), product(BN_new()), lcm(BN_new()), sum(BN_new());
    BN_gcd(gcd.get(), p.get(), q.get(), ctx.get());
    BN_mul(product.get(), p.get(), q.get(), ctx.get());
    // lcm(p − 1, q − 1) is their product divided by their gcd.
    BN_div(lcm.get(), nullptr, product.get(), gcd.get(), ctx.get());
    BnPtr d = BnFromBytes(key.d);
    // Either branch stays congruent to d modulo the lcm, so the result still inverts e. As p − 1
    // and q − 1 are both even, their gcd is at least 2, so a d below the lcm gives a sum below (p
    // − 1)(q − 1), which is below n and fits d's width.
    if (BN_cmp(d.get(), lcm.get()) < 0)
        BN_add(sum.get(), d.get(), lcm.get());
    else
        BN_sub(sum.get(), d.get(), lcm.get());
    return BytesFromBn(sum.get(), key.d.size());
}

class RsaKeyConsistency : public testing::TestWithParam<std::uint32_t> {};

TEST_P(RsaKeyConsistency, OnlyValuesOfOneKeyAgree) {
    const std::uint32_t bits = GetParam();
    const PaddedKey key = PaddedOf(GenerateOpenSslKey(static_cast<int>(bits)), bits);
    // A second, independent key whose values are well formed but belong to another modulus.
    const PaddedKey other = PaddedOf(GenerateOpenSslKey(static_cast<int>(bits)), bits);
    const std::size_t half = bits / 16;
    struct {
        const char* name;
        std::function<void(PaddedKey&)> change;
        bool agrees;
    } const cases[] = {
        {"OpenSSL's key", [](PaddedKey&) {}, true},
        {"another private exponent of the key", [&](PaddedKey& k) { k.d = OtherPrivateExponent(k); },
         true},
        {"the coefficient off by one", [](PaddedKey& k) { k.qInv = Changed(k.qInv, 1); }, false},
        {"dP of the other prime", [&](PaddedKey& k) { k.dP = Mod(k.d, Changed(k.q, -1), half); },
         false},
        {"dQ off by two", [](PaddedKey& k) { k.dQ = Changed(k.dQ, 2); }, false},
        {"another key's modulus", [&](PaddedKey& k) { k.n = other.n; }, false},
        {"the modulus off by two", [](PaddedKey& k) { k.n = Changed(k.n, 2); }, false},
        {"another key's primes for the modulus",
         [&](PaddedKey& k) {
             // n is kept, so these are real primes whose product is not n.
             k.p = other.p;
             k.q = other.q;
         },
         false},
        {"the primes swapped",
         [](PaddedKey& k) {
             // dP and dQ move with their primes, so what no longer fits is the coefficient, which
             // was computed for the first order.
             std::swap(k.p, k.q);
             std::swap(k.dP, k.dQ);
         },
         false},
        {"a public exponent of 3",
         [](PaddedKey& k) {
             k.e = {0, 0, 0, 3};
         },
         false},
        {"a private exponent off by two", [](PaddedKey& k) { k.d = Changed(k.d, 2); }, false},
        {"all values zero",
         [](PaddedKey& k) {
             for (Bytes* value : {&k.n, &k.e, &k.d, &k.p, &k.q, &k.dP, &k.dQ, &k.qInv})
                 std::fill(value->begin(), value->end(), 0);
         },
         false},
        {"a size the check does not know", [](PaddedKey& k) { k.bits = 1536; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an unchanged copy, so no change carries into the next case.
        PaddedKey changed = key;
        c.change(changed);
        EXPECT_EQ(Agrees(changed), c.agrees);
    }
}

// Runs every case at both sizes.
INSTANTIATE_TEST_SUITE_P(Sizes, RsaKeyConsistency, testing::Values(1024u, 2048u));

}  // namespace
