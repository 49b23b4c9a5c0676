// The SM2 exports on a device handle against a served virtual key, OpenSSL the oracle:
// signature checks, signatures, encryption and decryption with the caller's keys.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "device/EccBlob.h"
#include "skf/exports/ConnectedSKFKey.h"
#include "skf/exports/GMBlobOracle.h"

namespace {

using asym::Bytes;
using namespace gmblob;

constexpr std::size_t kField = 64;

// A key of OpenSSL's and its GM/T 0016 blobs.
struct Sm2Key {
    asym::PKey key = asym::NewSm2();
    Bytes point = asym::Sm2Point(key.get());
    ECCPUBLICKEYBLOB publicBlob = Sm2PublicBlob(point);
    ECCPRIVATEKEYBLOB privateBlob = Sm2PrivateBlob(key.get());
};

// A cipher blob with room for length bytes of C2.
struct CipherBuffer {
    explicit CipherBuffer(std::size_t length) : bytes(EccCipherBlobSize(length)) {}
    ECCCIPHERBLOB* Blob() { return reinterpret_cast<ECCCIPHERBLOB*>(bytes.data()); }
    std::vector<std::uint8_t> bytes;
};

// OpenSSL's raw C1 || C3 || C2 as a cipher blob.
CipherBuffer BlobOfOpenSSLCipher(const Bytes& c1c3c2) {
    const std::size_t length = c1c3c2.size() - 96;
    CipherBuffer buffer(length);
    ECCCIPHERBLOB* blob = buffer.Blob();
    PutRight(blob->XCoordinate, Bytes(c1c3c2.begin(), c1c3c2.begin() + 32));
    PutRight(blob->YCoordinate, Bytes(c1c3c2.begin() + 32, c1c3c2.begin() + 64));
    std::memcpy(blob->HASH, c1c3c2.data() + 64, 32);
    blob->CipherLen = static_cast<ULONG>(length);
    std::memcpy(blob->Cipher, c1c3c2.data() + 96, length);
    return buffer;
}

using ExtECCKeysTest = ConnectedSKFKey;

TEST_F(ExtECCKeysTest, OpenSSLsSignaturesVerifyAndAFlippedByteIsRefused) {
    Sm2Key key;
    const Bytes message = RandomBytes(70);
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
    std::memset(&signature, 0xEE, sizeof signature);
    ASSERT_EQ(SKF_EXPORT(SKF_ExtECCSign)(m_hDev, &key.privateBlob, digest.data(), 32, &signature),
              SAR_OK);
    EXPECT_TRUE(ValuesRightAligned(signature));
    EXPECT_TRUE(asym::Sm2MessageVerifies(key.key.get(), message, RawSignatureOf(signature)));

    const std::size_t before = Commands();
    EXPECT_EQ(SKF_EXPORT(SKF_ExtECCSign)(m_hDev, &key.privateBlob, digest.data(), 31, &signature),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_EXPORT(SKF_ExtECCSign)(m_hDev, nullptr, digest.data(), 32, &signature),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_EXPORT(SKF_ExtECCSign)(m_hDev, &key.privateBlob, digest.data(), 32, nullptr),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(Commands(), before);
}

TEST_F(ExtECCKeysTest, ExtECCEncryptOutputDecryptsInOpenSSL) {
    Sm2Key key;
    auto encrypt = SKF_EXPORT(SKF_ExtECCEncrypt);
    for (const std::size_t length : {std::size_t{1}, std::size_t{129}, std::size_t{256}}) {
        SCOPED_TRACE(length);
        Bytes plain = RandomBytes(length);
        CipherBuffer cipher(length);
        ASSERT_EQ(encrypt(m_hDev, &key.publicBlob, plain.data(), static_cast<ULONG>(length),
                          cipher.Blob()),
                  SAR_OK);
        const ECCCIPHERBLOB* blob = cipher.Blob();
        ASSERT_EQ(blob->CipherLen, length);
        EXPECT_EQ(Bytes(blob->XCoordinate, blob->XCoordinate + 32), Bytes(32, 0));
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

    const std::size_t before = Commands();
    ULONG length = 0;
    ASSERT_EQ(decrypt(m_hDev, &key.privateBlob, cipher.Blob(), nullptr, &length), SAR_OK);
    EXPECT_EQ(length, plain.size());
    Bytes out(plain.size());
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
