// The RSA private key reader against OpenSSL's PKCS#1 and PKCS#8 DER, variants of it built
// here element by element, and damaged or arbitrary input.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "skf/RsaPriKeyInput.h"
#include "skf/container/KeyBlobAsn1.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The eight names are in RSAPrivateKey order (n, e, d, p, q, dP, dQ, qInv), so KeyContents emits
// them as the DER sequence expects and ExpectBlobHolds can take v[0] as the modulus through v[7]
// as the coefficient.
const char* const kParams[] = {
    OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
    OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
    OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
    OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
};

EVP_PKEY* OpenSSLKey(int bits) {
    // Function-local statics generate each key once, on first call, so every case and every later
    // Integers call sees the same key; any size other than 1024 gives the 2048-bit one.
    static PKey keys[2] = {PKey(EVP_RSA_gen(1024), EVP_PKEY_free),
                           PKey(EVP_RSA_gen(2048), EVP_PKEY_free)};
    return keys[bits == 1024 ? 0 : 1].get();
}

// The key's eight integers, minimal big-endian (no sign octet).
std::vector<Bytes> Integers(EVP_PKEY* key) {
    std::vector<Bytes> values;
    for (const char* name : kParams) {
        BIGNUM* value = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &value), 1) << name;
        // BN_num_bytes gives the minimal length, so the exponent 65537 becomes {01 00 01} and a
        // 1024-bit modulus becomes 128 octets, one fewer than its DER INTEGER.
        Bytes bytes(BN_num_bytes(value));
        BN_bn2bin(value, bytes.data());
        BN_free(value);
        values.push_back(bytes);
    }
    return values;
}

Bytes Tlv(std::uint8_t tag, const Bytes& value) {
    Bytes out{tag};
    const std::size_t size = value.size();
    // Short form below 0x80, then 0x81 with one length octet, then 0x82 with two; e.g. a 300-octet
    // value gets 82 01 2C.
    if (size < 0x80) {
        out.push_back(static_cast<std::uint8_t>(size));
    } else if (size < 0x100) {
        out.insert(out.end(), {0x81, static_cast<std::uint8_t>(size)});
    } else {
        out.insert(out.end(),
                   {0x82, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// A DER INTEGER of a non-negative value: a zero octet in front of a set top bit.
Bytes Integer(Bytes value) {
    // An empty value encodes as 02 01 00, and 200 octets of 0xC5 grow to 201, giving the header 02
    // 81 C9.
    if (value.empty() || value[0] & 0x80) value.insert(value.begin(), 0);
    return Tlv(0x02, value);
}

// RSAPrivateKey: version 0 and the eight integers, with extra elements after them.
Bytes KeyContents(const std::vector<Bytes>& integers, const Bytes& extra = {}) {
    // Only the contents are returned, so callers wrap them with Tlv(0x30, ...) or, for the
    // indefinite case, with their own header.
    Bytes contents = Integer({0});
    for (const Bytes& value : integers) {
        const Bytes element = Integer(value);
        contents.insert(contents.end(), element.begin(), element.end());
    }
    contents.insert(contents.end(), extra.begin(), extra.end());
    return contents;
}

Bytes OpenSSLDer(EVP_PKEY* key, const char* structure) {
    // "type-specific" yields PKCS#1 RSAPrivateKey and "PrivateKeyInfo" the PKCS#8 wrapping; the
    // encoder allocates the buffer, hence OPENSSL_free below.
    std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> encoder(
        OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", structure, nullptr),
        OSSL_ENCODER_CTX_free);
    unsigned char* data = nullptr;
    std::size_t length = 0;
    EXPECT_EQ(OSSL_ENCODER_to_data(encoder.get(), &data, &length), 1);
    Bytes der(data, data + length);
    OPENSSL_free(data);
    return der;
}

template <std::size_t N>
Bytes Field(const std::uint8_t (&field)[N]) {
    return Bytes(field, field + N);
}

Bytes RightAligned(const Bytes& value, std::size_t size) {
    // The value must be no longer than size; e.g. {01 00 01} into 4 gives {00 01 00 01}.
    Bytes field(size - value.size(), 0);
    field.insert(field.end(), value.begin(), value.end());
    return field;
}

// The blob holds the integers, each right-aligned in its field.
void ExpectBlobHolds(const RSAPRIVATEKEYBLOB& blob, const std::vector<Bytes>& v) {
    EXPECT_EQ(blob.AlgID, 0x00010000u);
    // The fields have fixed widths whatever the key size, so a 1024-bit key's 128-octet modulus
    // must follow 128 zero octets.
    EXPECT_EQ(Field(blob.Modulus), RightAligned(v[0], 256));
    EXPECT_EQ(Field(blob.PublicExponent), RightAligned(v[1], 4));
    EXPECT_EQ(Field(blob.PrivateExponent), RightAligned(v[2], 256));
    EXPECT_EQ(Field(blob.Prime1), RightAligned(v[3], 128));
    EXPECT_EQ(Field(blob.Prime2), RightAligned(v[4], 128));
    EXPECT_EQ(Field(blob.Prime1Exponent), RightAligned(v[5], 128));
    EXPECT_EQ(Field(blob.Prime2Exponent), RightAligned(v[6], 128));
    EXPECT_EQ(Field(blob.Coefficient), RightAligned(v[7], 128));
}

struct DerCase {
    std::string name;
    Bytes der;
    ULONG result;
    // Only compared when result is SAR_OK.
    ULONG bits;  // for an accepted key
};

std::vector<DerCase> DerCases() {
    const std::vector<Bytes> key1024 = Integers(OpenSSLKey(1024));
    const std::vector<Bytes> key2048 = Integers(OpenSSLKey(2048));
    std::vector<DerCase> cases;
    cases.push_back({"OpenSSL's 1024-bit key, 129-octet modulus",
                     OpenSSLDer(OpenSSLKey(1024), "type-specific"), SAR_OK, 1024});
    cases.push_back({"OpenSSL's 2048-bit key, 257-octet modulus",
                     OpenSSLDer(OpenSSLKey(2048), "type-specific"), SAR_OK, 2048});
    cases.push_back({"indefinite length",
                     [&] {
                         // Header 30 80, the contents, then the end-of-contents octets 00 00.
                         Bytes der{0x30, 0x80};
                         const Bytes contents = KeyContents(key1024);
                         der.insert(der.end(), contents.begin(), contents.end());
                         der.insert(der.end(), {0, 0});
                         return der;
                     }(),
                     SAR_OK, 1024});
    Bytes extra;
    // Eight INTEGERs 0 to 7 after the coefficient; with the version and the eight key integers
    // that makes 17 elements.
    for (std::uint8_t i = 0; i < 8; ++i) {
        const Bytes element = Integer({i});
        extra.insert(extra.end(), element.begin(), element.end());
    }
    cases.push_back(
        {"more than 15 elements", Tlv(0x30, KeyContents(key2048, extra)), SAR_OK, 2048});
    // A well-formed structure that is not an RSAPrivateKey is expected to give SAR_INDATAERR, not
    // SAR_FAIL.
    cases.push_back({"PKCS#8", OpenSSLDer(OpenSSLKey(1024), "PrivateKeyInfo"), SAR_INDATAERR, 0});
    std::vector<Bytes> wide = key1024;
    wide[0] = Bytes(200, 0xC5);
    // 200 octets of 0xC5 still fit the 256-octet Modulus field, yet the key is refused.
    cases.push_back({"200-octet modulus", Tlv(0x30, KeyContents(wide)), SAR_INDATAERR, 0});
    wide = key1024;
    wide[3] = Bytes(130, 0x7B);
    // 130 octets exceed the 128-octet Prime1 field.
    cases.push_back({"130-byte prime", Tlv(0x30, KeyContents(wide)), SAR_INDATAERR, 0});
    // Wider than the key's size, though the blob's field would hold it.
    wide = key1024;
    // 129 × 8 = 1032 significant bits; the top bit of 0xC5 also adds a sign octet.
    wide[0] = Bytes(129, 0xC5);
    cases.push_back(
        {"129 significant modulus octets", Tlv(0x30, KeyContents(wide)), SAR_INDATAERR, 0});
    wide = key1024;
    wide[2] = Bytes(129, 0x3D);
    // One octet longer than the 128-octet modulus it belongs to.
    cases.push_back({"129-octet private exponent", Tlv(0x30, KeyContents(wide)), SAR_INDATAERR, 0});
    wide = key1024;
    wide[7] = Bytes(65, 0x6E);
    // One octet more than the 64 of a 1024-bit key's half, though the 128-octet field would hold
    // it.
    cases.push_back({"65-octet coefficient", Tlv(0x30, KeyContents(wide)), SAR_INDATAERR, 0});
    wide = key1024;
    // Five octets cannot fit the 4-octet PublicExponent field.
    wide[1] = {0x01, 0x00, 0x00, 0x00, 0x01};
    cases.push_back({"5-byte exponent", Tlv(0x30, KeyContents(wide)), SAR_INDATAERR, 0});
    Bytes cut = Tlv(0x30, KeyContents(key1024));
    // The last element is the coefficient, so cutting ten octets ends the input inside it while
    // the SEQUENCE length still claims the full size.
    cut.resize(cut.size() - 10);
    cases.push_back({"truncated coefficient", cut, SAR_INDATAERR, 0});
    std::vector<Bytes> noCoefficient = key1024;
    noCoefficient.pop_back();
    cases.push_back({"no coefficient", Tlv(0x30, KeyContents(noCoefficient)), SAR_INDATAERR, 0});
    // A tag without a length, a long-form length missing its octet, and a length of 64 with no
    // content, each standing in the coefficient's place.
    for (const Bytes& header : {Bytes{0x02}, Bytes{0x02, 0x81}, Bytes{0x02, 0x40}}) {
        cases.push_back({"coefficient's header cut short",
                         Tlv(0x30, KeyContents(noCoefficient, header)), SAR_INDATAERR, 0});
    }
    // Input that is not a SEQUENCE, or has no length, is expected to give SAR_FAIL.
    cases.push_back({"a primitive element", Integer({5}), SAR_FAIL, 0});
    cases.push_back({"an identifier octet alone", {0x30}, SAR_FAIL, 0});
    return cases;
}

TEST(RsaPriKeyDerTest, KeysAreReadAndBadOnesRefused) {
    for (const DerCase& c : DerCases()) {
        SCOPED_TRACE(c.name);
        RSAPRIVATEKEYBLOB blob{};
        ULONG bits = 0;
        ASSERT_EQ(GetRsaPriKeyFromAsn1(c.der.data(), c.der.size(), &blob, &bits), c.result);
        if (c.result != SAR_OK) continue;
        EXPECT_EQ(bits, c.bits);
        EXPECT_EQ(blob.BitLen, c.bits);
        // The blob is checked against the same static key that OpenSSLDer encoded.
        ExpectBlobHolds(blob, Integers(OpenSSLKey(static_cast<int>(c.bits))));
    }
}

TEST(RsaPriKeyDerTest, AThreeByteExponentFillsItsFieldFromTheRight) {
    RSAPRIVATEKEYBLOB blob{};
    ULONG bits = 0;
    const Bytes der = OpenSSLDer(OpenSSLKey(1024), "type-specific");
    ASSERT_EQ(GetRsaPriKeyFromAsn1(der.data(), der.size(), &blob, &bits), SAR_OK);
    // 65537's three octets take the right of the 4-octet field, leaving one zero in front.
    EXPECT_EQ(Field(blob.PublicExponent), (Bytes{0x00, 0x01, 0x00, 0x01}));
    // A null pointer or a zero length is expected to give SAR_FAIL before any decoding.
    EXPECT_EQ(GetRsaPriKeyFromAsn1(nullptr, 10, &blob, &bits), ULONG{SAR_FAIL});
    EXPECT_EQ(GetRsaPriKeyFromAsn1(der.data(), 0, &blob, &bits), ULONG{SAR_FAIL});
}

TEST(BerDecodeTreeTest, IndefiniteLengthsCloseAtTheirTerminator) {
    // SEQUENCE (indefinite) { SEQUENCE (indefinite) { INTEGER 7 } INTEGER 9 }
    const Bytes der{0x30, 0x80, 0x30, 0x80, 0x02, 0x01, 0x07,
                    0x00, 0x00, 0x02, 0x01, 0x09, 0x00, 0x00};
    CBerNodePool pool;
    BerNode* root = nullptr;
    ASSERT_EQ(BerDecodeTree(&pool, der.data(), der.size(), &root), BER_OK);
    ASSERT_NE(root, nullptr);
    // Root contents are the inner element's 7 octets plus 02 01 09, so 10; the root's own
    // terminator is not counted, and the inner length of 3 likewise leaves out the inner 00 00.
    EXPECT_EQ(root->length, 10u);
    EXPECT_EQ(root->next, nullptr);
    const BerNode* inner = root->child;
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->length, 3u);
    ASSERT_NE(inner->child, nullptr);
    EXPECT_EQ(inner->child->value[0], 7);
    EXPECT_EQ(inner->child->next, nullptr);
    ASSERT_NE(inner->next, nullptr);
    EXPECT_EQ(inner->next->value[0], 9);
    EXPECT_EQ(inner->next->next, nullptr);
}

// The oversized tag is 1F followed by base-128 octets carrying 4 + 5 × 7 = 39 bits; the five-octet
// length uses 0x85, beyond four length octets; the cut content promises 4 octets and gives 2.
TEST(BerDecodeTreeTest, DecoderErrorsAreReported) {
    struct {
        const char* name;
        Bytes der;
        int status;
    } const cases[] = {
        {"empty", {}, BER_EMPTY},
        {"primitive indefinite", {0x04, 0x80, 0x00, 0x00}, BER_INDEFINITE_PRIMITIVE},
        {"length of five octets",
         {0x04, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00},
         BER_LENGTH_OVERFLOW},
        {"tag number beyond 32 bits",
         {0x1F, 0x8F, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00},
         BER_TAG_OVERFLOW},
        {"content cut short", {0x02, 0x04, 0x01, 0x02}, BER_TRUNCATED},
        {"sixteen elements",
         [] {
             Bytes nulls;
             // Sixteen NULL children plus the SEQUENCE itself are expected to exhaust a fresh
             // pool.
             for (int i = 0; i < 16; ++i) nulls.insert(nulls.end(), {0x05, 0x00});
             return Tlv(0x30, nulls);
         }(),
         BER_POOL_EXHAUSTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pool for each case, so exhaustion in one case cannot affect the next.
        CBerNodePool pool;
        BerNode* root = nullptr;
        EXPECT_EQ(BerDecodeTree(&pool, c.der.data(), c.der.size(), &root), c.status);
    }
}

// The fuzz target's seeds, then OpenSSL's keys cut, damaged and replaced by noise.
TEST(RsaPriKeyDerTest, ReaderHoldsOnSeedsDamagedAndArbitraryInput) {
    std::vector<Bytes> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(QXK_RSA_KEY_CORPUS)) {
        std::ifstream file(entry.path(), std::ios::binary);
        inputs.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        // Every seed file must be read with a true result before any mutation starts.
        ASSERT_TRUE(ReadRsaPriKeyInput(inputs.back().data(), inputs.back().size())) << entry.path();
    }
    // Fails when the corpus directory holds no seeds.
    ASSERT_FALSE(inputs.empty());
    inputs.push_back(OpenSSLDer(OpenSSLKey(2048), "type-specific"));
    // A fixed seed makes each round's input repeatable, so a reported round number can be
    // replayed.
    std::mt19937 random(20261213);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 20000; ++round) {
        Bytes der = inputs[round % inputs.size()];
        // The length runs from 1 to 8 past the original, so inputs are cut or padded with zero
        // octets; at least one octet keeps der.size() - 1 below from wrapping.
        der.resize(std::uniform_int_distribution<std::size_t>(1, der.size() + 8)(random));
        // Rounds cycle through zero to four overwritten octets.
        for (int flips = round % 5; flips > 0; --flips) {
            der[std::uniform_int_distribution<std::size_t>(0, der.size() - 1)(random)] =
                static_cast<std::uint8_t>(byte(random));
        }
        ASSERT_TRUE(ReadRsaPriKeyInput(der.data(), der.size())) << "round " << round;
        // The same buffer is then cut to 1 to 64 octets and filled entirely with noise.
        der.resize(std::uniform_int_distribution<std::size_t>(1, 64)(random));
        for (std::uint8_t& b : der) b = static_cast<std::uint8_t>(byte(random));
        ASSERT_TRUE(ReadRsaPriKeyInput(der.data(), der.size())) << "random, round " << round;
    }
}

}  // namespace
