// The SM2 exports on a device handle against a served virtual key, OpenSSL the oracle:
// signature checks, signatures, encryption and decryption with the caller's keys.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <memory>
#include <vector>

#include "device/EccBlob.h"
#include "skf/exports/ConnectedSKFKey.h"
#include "skf/exports/GMBlobOracle.h"

namespace {

using asym::Bytes;
using namespace gmblob;

// Width of each coordinate and signature field in the GM/T 0016 ECC blobs. The 256-bit values sit
// right-aligned in it, so index kField - 1 is the lowest byte of r or s.
constexpr std::size_t kField = 64;

// A key of OpenSSL's and its GM/T 0016 blobs.
struct Sm2Key {
    // Members are initialised in declaration order: point reads key, and the blobs read point and
    // key. Moving key below them would hand them an unset key.
    asym::PKey key = asym::NewSm2();
    Bytes point = asym::Sm2Point(key.get());
    ECCPUBLICKEYBLOB publicBlob = Sm2PublicBlob(point);
    ECCPRIVATEKEYBLOB privateBlob = Sm2PrivateBlob(key.get());
};

// A cipher blob with room for length bytes of C2.
struct CipherBuffer {
    // EccCipherBlobSize(length) sizes the storage so the blob's Cipher array really has length
    // bytes behind it.
    explicit CipherBuffer(std::size_t length) : bytes(EccCipherBlobSize(length)) {}
    // Computed from the vector's current storage on each call, so it stays right after the buffer
    // is returned by value.
    ECCCIPHERBLOB* Blob() { return reinterpret_cast<ECCCIPHERBLOB*>(bytes.data()); }
    std::vector<std::uint8_t> bytes;
};

// OpenSSL's raw C1 || C3 || C2 as a cipher blob.
CipherBuffer BlobOfOpenSSLCipher(const Bytes& c1c3c2) {
    // The input is laid out as 32 bytes X, 32 bytes Y, 32 bytes C3, then C2, and must hold at
    // least 96 bytes. For 200 bytes of plaintext OpenSSL gives 296 bytes, so length is 200.
    const std::size_t length = c1c3c2.size() - 96;
    CipherBuffer buffer(length);
    ECCCIPHERBLOB* blob = buffer.Blob();
    // PutRight puts each 32-byte coordinate at the end of its 64-byte field, so the front half is
    // zero as the blob format wants.
    PutRight(blob->XCoordinate, Bytes(c1c3c2.begin(), c1c3c2.begin() + 32));
    PutRight(blob->YCoordinate, Bytes(c1c3c2.begin() + 32, c1c3c2.begin() + 64));
    // C3 goes into HASH as it is; the blob keeps it apart from C2 rather than in OpenSSL's middle
    // position.
    std::memcpy(blob->HASH, c1c3c2.data() + 64, 32);
    blob->CipherLen = static_cast<ULONG>(length);
    std::memcpy(blob->Cipher, c1c3c2.data() + 96, length);
    return buffer;
}

// The order of the SM2 curve's base point, as OpenSSL has it.
Bytes Sm2Order() {
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_sm2),
                                                              EC_GROUP_free);
    Bytes order(32);
    // BN_bn2binpad writes the order big-endian, padded to exactly 32 bytes. Any other return means
    // the order did not fit the scalar width the tests use.
    EXPECT_EQ(BN_bn2binpad(EC_GROUP_get0_order(group.get()), order.data(), 32), 32);
    return order;
}

// The 32-byte big-endian value plus a small signed number.
Bytes ScalarPlus(Bytes value, int addend) {
    int carry = addend;
    // Runs from the lowest byte upwards and stops once no carry or borrow is left. A carry or
    // borrow out of the top byte is dropped.
    for (std::size_t i = value.size(); i-- > 0 && carry != 0;) {
        // Example: 0x00 + (-1) gives sum -1, which stores 0xFF and keeps carry -1 for the next
        // byte. 0xFF + 1 gives 256, which stores 0x00 and carries 1.
        const int sum = value[i] + carry;
        value[i] = static_cast<std::uint8_t>(sum & 0xFF);
        carry = sum >> 8;  // arithmetic: -1 borrows
    }
    return value;
}

// OpenSSL's SM2 key of the private value d (taken modulo the order, so that its public point
// exists for every d), with the public point d G.
asym::PKey Sm2KeyOfScalar(const Bytes& d) {
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_sm2),
                                                              EC_GROUP_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> scalar(BN_bin2bn(d.data(), 32, nullptr), BN_free);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
    // BN_nnmod reduces d into [0, n): "n" becomes 0, "n + 1" becomes 1, and all ones becomes some
    // value below n. OpenSSL can then always compute d G, while the blob under test still holds
    // the unreduced d.
    BN_nnmod(scalar.get(), scalar.get(), EC_GROUP_get0_order(group.get()), context.get());
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group.get()),
                                                              EC_POINT_free);
    // With only the generator scalar given, EC_POINT_mul computes d times the base point.
    EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, context.get());
    Bytes encoded(65);
    // d that is 0 modulo n (the rows "zero" and "n") gives the point at infinity, which has no
    // 65-byte encoding. The fresh key returned there is only used on rows the export must refuse,
    // so it is never checked against a signature.
    if (EC_POINT_is_at_infinity(group.get(), point.get()) ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded.data(),
                           encoded.size(), context.get()) != 65)
        return asym::NewSm2();  // d = 0 modulo n has no point: any key stands in
    // Drops the leading 0x04 of the uncompressed encoding and builds the key from the 64
    // coordinate bytes alone.
    return asym::Sm2PublicKey(Bytes(encoded.begin() + 1, encoded.end()));
}

using ExtECCKeysTest = ConnectedSKFKey;

TEST_F(ExtECCKeysTest, OpenSSLsSignaturesVerifyAndAFlippedByteIsRefused) {
    Sm2Key key;
    const Bytes message = RandomBytes(70);
    // The verify exports take the 32-byte SM2 hash of the message under the public point, not the
    // message itself, so this is what is passed.
    Bytes digest = asym::Sm2MessageHash(key.point, message);
    ECCSIGNATUREBLOB signature = SignatureBlob(asym::Sm2SignMessage(key.key.get(), message));
    auto eccVerify = SKF_EXPORT(SKF_ECCVerify);
    auto extEccVerify = SKF_EXPORT(SKF_ExtECCVerify);
    EXPECT_EQ(eccVerify(m_hDev, &key.publicBlob, digest.data(), 32, &signature), SAR_OK);
    EXPECT_EQ(extEccVerify(m_hDev, &key.publicBlob, digest.data(), 32, &signature), SAR_OK);

    // The key answers 6A 80; one export says so, the other maps it.
    signature.s[kField - 1] ^= 0x01;
    EXPECT_EQ(eccVerify(m_hDev, &key.publicBlob, digest.data(), 32, &signature), SAR_INDATAERR);
    EXPECT_EQ(extEccVerify(m_hDev, &key.publicBlob, digest.data(), 32, &signature), SAR_UNKNOWNERR);

    // Every call in the loop breaks a parameter: digest length 33, a null blob, a null digest, a
    // null signature, or a 512-bit key. Each must be turned away by both exports.
    const std::size_t before = Commands();
    for (auto verify : {eccVerify, extEccVerify}) {
        EXPECT_EQ(verify(m_hDev, &key.publicBlob, digest.data(), 33, &signature),
                  SAR_INVALIDPARAMERR);
        EXPECT_EQ(verify(m_hDev, nullptr, digest.data(), 32, &signature), SAR_INVALIDPARAMERR);
        EXPECT_EQ(verify(m_hDev, &key.publicBlob, nullptr, 32, &signature), SAR_INVALIDPARAMERR);
        EXPECT_EQ(verify(m_hDev, &key.publicBlob, digest.data(), 32, nullptr), SAR_INVALIDPARAMERR);
        ECCPUBLICKEYBLOB wide = key.publicBlob;
        wide.BitLen = 512;
        EXPECT_EQ(verify(m_hDev, &wide, digest.data(), 32, &signature), SAR_INVALIDPARAMERR);
    }
    EXPECT_EQ(Commands(), before);
}

TEST_F(ExtECCKeysTest, ExtECCSignMakesSignaturesOpenSSLVerifies) {
    Sm2Key key;
    const Bytes message = RandomBytes(33);
    Bytes digest = asym::Sm2MessageHash(key.point, message);
    ECCSIGNATUREBLOB signature{};
    // The 0xEE fill makes ValuesRightAligned fail unless the export itself writes the zero padding
    // in front of r and s. A zeroed blob would pass without it.
    std::memset(&signature, 0xEE, sizeof signature);
    ASSERT_EQ(SKF_EXPORT(SKF_ExtECCSign)(m_hDev, &key.privateBlob, digest.data(), 32, &signature),
              SAR_OK);
    EXPECT_TRUE(ValuesRightAligned(signature));
    EXPECT_TRUE(asym::Sm2MessageVerifies(key.key.get(), message, RawSignatureOf(signature)));

    const std::size_t before = Commands();
    // A digest of 31 bytes is refused like one of 33. Only exactly 32 is taken.
    EXPECT_EQ(SKF_EXPORT(SKF_ExtECCSign)(m_hDev, &key.privateBlob, digest.data(), 31, &signature),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_EXPORT(SKF_ExtECCSign)(m_hDev, nullptr, digest.data(), 32, &signature),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_EXPORT(SKF_ExtECCSign)(m_hDev, &key.privateBlob, digest.data(), 32, nullptr),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(Commands(), before);
}

// A private key signs only in 1..n-2, n the order of the curve's base point (OpenSSL's): the
// signature divides by 1 + d. Keys outside are refused before the key hears of them; the
// keys at both ends make signatures OpenSSL verifies.
TEST_F(ExtECCKeysTest, ExtECCSignTakesOnlyPrivateKeysOfTheCurve) {
    const Bytes order = Sm2Order();
    const struct {
        const char* name;
        Bytes d;
        ULONG answer;
    } rows[] = {
        {"zero", Bytes(32, 0), SAR_INVALIDPARAMERR},
        {"one", ScalarPlus(Bytes(32, 0), 1), SAR_OK},
        {"n - 2", ScalarPlus(order, -2), SAR_OK},
        {"n - 1", ScalarPlus(order, -1), SAR_INVALIDPARAMERR},
        {"n", order, SAR_INVALIDPARAMERR},
        {"n + 1", ScalarPlus(order, 1), SAR_INVALIDPARAMERR},
        {"all ones", Bytes(32, 0xFF), SAR_INVALIDPARAMERR},
    };
    const Bytes message = RandomBytes(40);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The key is rebuilt from the row's own d, so a signature made from the blob can be
        // checked against the matching public point.
        const asym::PKey key = Sm2KeyOfScalar(row.d);
        const Bytes point = asym::Sm2Point(key.get());
        ECCPRIVATEKEYBLOB blob{};
        blob.BitLen = 256;
        // The blob gets the raw row value, not the reduced one, so n, n + 1 and all ones reach the
        // export as they are.
        PutRight(blob.PrivateKey, row.d);
        Bytes digest = asym::Sm2MessageHash(point, message);
        ECCSIGNATUREBLOB signature{};
        const std::size_t before = Commands();
        EXPECT_EQ(SKF_EXPORT(SKF_ExtECCSign)(m_hDev, &blob, digest.data(), 32, &signature),
                  row.answer);
        // Accepted rows must give a signature OpenSSL verifies. Refused rows must not have sent
        // any command.
        if (row.answer == SAR_OK)
            EXPECT_TRUE(asym::Sm2MessageVerifies(key.get(), message, RawSignatureOf(signature)));
        else
            EXPECT_EQ(Commands(), before);
    }
}

TEST_F(ExtECCKeysTest, ExtECCEncryptOutputDecryptsInOpenSSL) {
    Sm2Key key;
    auto encrypt = SKF_EXPORT(SKF_ExtECCEncrypt);
    // Covers the shortest plaintext, one past a 128-byte boundary, and 256, the largest the export
    // takes (257 is refused below).
    for (const std::size_t length : {std::size_t{1}, std::size_t{129}, std::size_t{256}}) {
        SCOPED_TRACE(length);
        Bytes plain = RandomBytes(length);
        CipherBuffer cipher(length);
        ASSERT_EQ(encrypt(m_hDev, &key.publicBlob, plain.data(), static_cast<ULONG>(length),
                          cipher.Blob()),
                  SAR_OK);
        const ECCCIPHERBLOB* blob = cipher.Blob();
        ASSERT_EQ(blob->CipherLen, length);
        // With right alignment the first 32 bytes of the 64-byte X field stay zero.
        EXPECT_EQ(Bytes(blob->XCoordinate, blob->XCoordinate + 32), Bytes(32, 0));
        // asym::Sm2Decrypt is fed X, Y, C2 and then C3, so the blob's HASH goes last here.
        const Bytes c1c2c3 = asym::Cat(
            {TakeRight(blob->XCoordinate, 32), TakeRight(blob->YCoordinate, 32),
             Bytes(blob->Cipher, blob->Cipher + length), Bytes(blob->HASH, blob->HASH + 32)});
        EXPECT_EQ(asym::Sm2Decrypt(key.key.get(), c1c2c3), plain);
    }

    const std::size_t before = Commands();
    Bytes plain(257, 0x5A);
    CipherBuffer cipher(257);
    EXPECT_EQ(encrypt(m_hDev, &key.publicBlob, plain.data(), 257, cipher.Blob()),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(encrypt(m_hDev, &key.publicBlob, plain.data(), 16, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(encrypt(m_hDev, nullptr, plain.data(), 16, cipher.Blob()), SAR_INVALIDPARAMERR);
    EXPECT_EQ(encrypt(m_hDev, &key.publicBlob, nullptr, 16, cipher.Blob()), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Commands(), before);
}

TEST_F(ExtECCKeysTest, ExtECCDecryptOpensOpenSSLsCipherText) {
    Sm2Key key;
    const Bytes plain = RandomBytes(200);
    CipherBuffer cipher = BlobOfOpenSSLCipher(asym::Sm2Encrypt(key.key.get(), plain));
    auto decrypt = SKF_EXPORT(SKF_ExtECCDecrypt);

    // The count spans the size query, the short buffer and both null-parameter calls. Answering
    // these from the blob alone must not send any command.
    const std::size_t before = Commands();
    ULONG length = 0;
    // A null output asks only for the plaintext length, which comes back through length.
    ASSERT_EQ(decrypt(m_hDev, &key.privateBlob, cipher.Blob(), nullptr, &length), SAR_OK);
    EXPECT_EQ(length, plain.size());
    Bytes out(plain.size());
    // One byte short of the 200 needed, so SAR_BUFFER_TOO_SMALL is expected.
    length = static_cast<ULONG>(out.size() - 1);
    EXPECT_EQ(decrypt(m_hDev, &key.privateBlob, cipher.Blob(), out.data(), &length),
              SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(decrypt(m_hDev, &key.privateBlob, cipher.Blob(), out.data(), nullptr),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(decrypt(m_hDev, nullptr, cipher.Blob(), out.data(), &length), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Commands(), before);

    length = static_cast<ULONG>(out.size());
    ASSERT_EQ(decrypt(m_hDev, &key.privateBlob, cipher.Blob(), out.data(), &length), SAR_OK);
    EXPECT_EQ(length, plain.size());
    EXPECT_EQ(out, plain);

    // C3 no longer matches: the key answers 6A 80.
    cipher.Blob()->HASH[0] ^= 0x01;
    length = static_cast<ULONG>(out.size());
    EXPECT_EQ(decrypt(m_hDev, &key.privateBlob, cipher.Blob(), out.data(), &length), SAR_INDATAERR);
}

}  // namespace
