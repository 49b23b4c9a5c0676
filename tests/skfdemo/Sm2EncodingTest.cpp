// The demo's public key and signature files as OpenSSL reads them: the key it loads must be
// the key the blob holds, and the DER must be what OpenSSL itself writes for r and s.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>
#include <vector>

#include "skfdemo/Sm2Encoding.h"

namespace {

// Calls an OpenSSL free function as a unique_ptr deleter, so each handle below is freed when its
// owner goes out of scope.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* object) const { Free(object); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Signature = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// A 256-bit value in the last 32 bytes of a 64-byte blob field.
void PutValue(const BIGNUM* value, unsigned char* field) {
    // BN_bn2binpad writes the value big-endian, left-padded with zeros to exactly 32 bytes, and
    // returns -1 if it needs more; the first 32 bytes of the field keep whatever the caller put
    // there.
    ASSERT_EQ(BN_bn2binpad(value, field + 32, 32), 32);
}

Bignum Hex(const char* text) {
    BIGNUM* value = nullptr;
    BN_hex2bn(&value, text);
    return Bignum(value);
}

}  // namespace

TEST(Sm2Encoding, OpenSslLoadsThePemAsTheKeyOfTheBlob) {
    PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    ASSERT_TRUE(key);
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    ASSERT_TRUE(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x));
    ASSERT_TRUE(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y));
    // EVP_PKEY_get_bn_param allocated x and y for the caller, so these holders free them; the raw
    // pointers stay usable for PutValue below.
    const Bignum ownX(x), ownY(y);
    // Value-initialized, so the leading 32 bytes of each 64-byte coordinate stay zero.
    ECCPUBLICKEYBLOB blob{};
    blob.BitLen = 256;
    PutValue(x, blob.XCoordinate);
    PutValue(y, blob.YCoordinate);

    const std::string pem = Sm2PublicKeyPem(blob);
    Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    PKey loaded(PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(loaded) << pem;
    EXPECT_TRUE(EVP_PKEY_is_a(loaded.get(), "SM2"));
    // EVP_PKEY_eq gives 1 for the same key and 0 or a negative value otherwise.
    EXPECT_EQ(EVP_PKEY_eq(loaded.get(), key.get()), 1);

    Bio out(BIO_new(BIO_s_mem()));
    ASSERT_TRUE(PEM_write_bio_PUBKEY(out.get(), key.get()));
    char* written = nullptr;
    const long length = BIO_get_mem_data(out.get(), &written);
    // Beyond loading as the same key, the PEM must match OpenSSL's own encoding of it byte for
    // byte.
    EXPECT_EQ(pem, std::string(written, static_cast<std::size_t>(length)));
}

TEST(Sm2Encoding, SignatureDerIsOpenSslsForEveryShapeOfRAndS) {
    // Shapes that change the DER: a one-byte r, values whose top bit is set so DER adds a 0x00
    // byte, the short values 0xFF and 0x80, and a 63-digit r whose top byte is 0x01.
    const struct {
        const char* r;
        const char* s;
    } cases[] = {
        {"1", "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54122"},
        {"80000000000000000000000000000000000000000000000000000000000000FF",
         "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
        {"00FF", "0080"},
        {"123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF",
         "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.r) + ", " + c.s);
        Bignum r = Hex(c.r), s = Hex(c.s);
        ECCSIGNATUREBLOB blob{};
        PutValue(r.get(), blob.r);
        PutValue(s.get(), blob.s);

        Signature expected(ECDSA_SIG_new());
        // ECDSA_SIG_set0 takes ownership of r and s, so they are released from their holders only
        // after PutValue has copied them.
        ASSERT_EQ(ECDSA_SIG_set0(expected.get(), r.release(), s.release()), 1);
        unsigned char* der = nullptr;
        // With der null, i2d_ECDSA_SIG allocates the output, which is freed with OPENSSL_free once
        // copied.
        const int length = i2d_ECDSA_SIG(expected.get(), &der);
        ASSERT_GT(length, 0);
        const std::vector<std::uint8_t> openssl(der, der + length);
        OPENSSL_free(der);
        EXPECT_EQ(Sm2SignatureDer(blob), openssl);
    }
}
