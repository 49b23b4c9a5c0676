// RSA keys checked against OpenSSL: an imported public key works in software alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "softcrypto/OpenSslOracle.h"
#include "token/KeyTestSupport.h"

namespace {

// The PKCS#1 v1.5 signature block of the data: 00 01 FF..FF 00 data.
Bytes SignatureBlock(const Bytes& data, std::size_t modulusLength) {
    // Take 35 data bytes and a 128-byte modulus. The block is 00 01 at bytes 0 and 1, FF at 2 to
    // 91, the 00 separator at 92 = 128 - 35 - 1, and the data at 93 to 127.
    Bytes block(modulusLength, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[modulusLength - data.size() - 1] = 0x00;
    std::copy(data.begin(), data.end(), block.end() - static_cast<std::ptrdiff_t>(data.size()));
    return block;
}

struct RsaSize {
    STDALGID algId;
    int bits;
};

// Each test gets a fresh OpenSSL key pair of the parameter's size, and a key with no token that
// holds only its public half. There is no device, so every operation that succeeds here ran in
// software.
class ExternalRsaKey : public testing::TestWithParam<RsaSize> {
protected:
    void SetUp() override {
        m_openSsl = GenerateOpenSslKey(GetParam().bits);
        m_key = MakeKey(nullptr, GetParam().algId, kNoContainer, 0, KEY_SPEC_EXCHANGE);
        const Bytes blob = PublicKeyTlv(m_openSsl);
        ASSERT_EQ(m_key->Import(KEY_BLOB_PUBLIC, blob.data(), Size(blob), 0), QXR_OK);
    }

    // 1024 bits give 128 bytes, and 2048 bits give 256.
    std::size_t ModulusLength() const { return static_cast<std::size_t>(GetParam().bits / 8); }

    RsaKeyItems m_openSsl;
    KeyPtr m_key;
};

TEST_P(ExternalRsaKey, EncryptsForOpenSslInBothPaddings) {
    const std::size_t modulusLength = ModulusLength();
    const Bytes data = RandomBytes(modulusLength - 11);
    Bytes cipher(modulusLength);
    std::uint32_t length = 0;
    // A null output returns the ciphertext size, the modulus length. A buffer one byte short is
    // refused and length is set to that size, which the next call then uses.
    ASSERT_EQ(m_key->AsymEncrypt(data.data(), Size(data), nullptr, &length, 1), QXR_OK);
    EXPECT_EQ(length, modulusLength);
    length = Size(cipher) - 1;
    EXPECT_EQ(m_key->AsymEncrypt(data.data(), Size(data), cipher.data(), &length, 1),
              QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, modulusLength);
    ASSERT_EQ(m_key->AsymEncrypt(data.data(), Size(data), cipher.data(), &length, 1), QXR_OK);
    // Only OpenSSL's private key opens it, which shows the key enciphered with the imported public
    // key.
    EXPECT_EQ(OpenSslDecryptPkcs1(m_openSsl.pkey.get(), cipher), data);

    Bytes raw = RandomBytes(modulusLength);
    raw[0] = 0;
    // A last argument of 0 means no padding, so the whole modulus-length block is enciphered. Its
    // leading zero keeps it below the modulus.
    ASSERT_EQ(m_key->AsymEncrypt(raw.data(), Size(raw), cipher.data(), &length, 0), QXR_OK);
    EXPECT_EQ(OpenSslPrivateRaw(m_openSsl.pkey.get(), cipher), raw);

    // Raw input must fill the modulus exactly, while padded input may be at most modulus - 11
    // bytes. The two are refused with different codes.
    EXPECT_EQ(m_key->AsymEncrypt(raw.data(), Size(raw) - 1, cipher.data(), &length, 0),
              QXR_INVALID_PARAM);
    const Bytes tooLong(modulusLength - 10, 1);
    EXPECT_EQ(m_key->AsymEncrypt(tooLong.data(), Size(tooLong), cipher.data(), &length, 1),
              QXR_INVALID_DATA);
}

TEST_P(ExternalRsaKey, VerifiesAndRecoversOpenSslSignaturesButCannotSign) {
    const std::size_t modulusLength = ModulusLength();
    const Bytes data = RandomBytes(35);
    const Bytes block = SignatureBlock(data, modulusLength);
    // OpenSSL's raw private operation signs the hand-built block, so the key must find and strip
    // the padding itself.
    const Bytes signature = OpenSslPrivateRaw(m_openSsl.pkey.get(), block);
    ASSERT_EQ(signature.size(), modulusLength);

    EXPECT_EQ(m_key->Verify(data.data(), Size(data), signature.data(), Size(signature)), QXR_OK);
    Bytes other = data;
    // One changed bit in the data is a failed check, not an argument error.
    other[0] ^= 1;
    EXPECT_EQ(m_key->Verify(other.data(), Size(other), signature.data(), Size(signature)),
              QXR_SIGNATURE_INVALID);

    // Padding off: the block itself is what the signature opens to.
    const std::uint32_t off = 0;
    ASSERT_EQ(m_key->SetParam(STD_KP_PADDING, reinterpret_cast<const std::uint8_t*>(&off)), QXR_OK);
    EXPECT_EQ(m_key->Verify(block.data(), Size(block), signature.data(), Size(signature)), QXR_OK);
    // With padding off, Verify takes only a full-length block, so the 35 bytes of data are now a
    // parameter error.
    EXPECT_EQ(m_key->Verify(data.data(), Size(data), signature.data(), Size(signature)),
              QXR_INVALID_PARAM);

    Bytes recovered(512);
    std::uint32_t length = Size(recovered);
    // VerifyRecover's last argument picks the padding per call, whatever the padding parameter set
    // above says. A 1 strips it and returns the 35 data bytes; a 0 returns the whole block.
    ASSERT_EQ(m_key->VerifyRecover(signature.data(), Size(signature), recovered.data(), &length, 1),
              QXR_OK);
    EXPECT_EQ(Bytes(recovered.begin(), recovered.begin() + length), data);
    length = Size(recovered);
    ASSERT_EQ(m_key->VerifyRecover(signature.data(), Size(signature), recovered.data(), &length, 0),
              QXR_OK);
    EXPECT_EQ(Bytes(recovered.begin(), recovered.begin() + length), block);
    // The PKCS#11 values of a wrong signature length and a short buffer.
    EXPECT_EQ(
        m_key->VerifyRecover(signature.data(), Size(signature) - 1, recovered.data(), &length, 1),
        CKR_SIGNATURE_LEN_RANGE);
    // The short-buffer code depends on what comes back. modulus - 1 bytes is too small for the
    // whole block, and 34 bytes is too small for the 35 stripped ones.
    length = Size(signature) - 1;
    EXPECT_EQ(m_key->VerifyRecover(signature.data(), Size(signature), recovered.data(), &length, 0),
              CKR_BUFFER_TOO_SMALL);
    length = Size(data) - 1;
    EXPECT_EQ(m_key->VerifyRecover(signature.data(), Size(signature), recovered.data(), &length, 1),
              CKR_BUFFER_TOO_SMALL);
    // A null output is refused here, rather than answered with a size.
    EXPECT_EQ(m_key->VerifyRecover(signature.data(), Size(signature), nullptr, &length, 1),
              QXR_INVALID_PARAM);

    length = Size(recovered);
    // With no private half the key can neither sign nor decrypt. Export still returns exactly the
    // TLV it was given.
    EXPECT_EQ(m_key->Sign(data.data(), Size(data), recovered.data(), &length), QXR_KEY_NOT_FOUND);
    EXPECT_EQ(m_key->AsymDecrypt(signature.data(), Size(signature), recovered.data(), &length, 1),
              QXR_KEY_NOT_FOUND);
    EXPECT_EQ(ExportPublicKey(m_key.get()), PublicKeyTlv(m_openSsl));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ExternalRsaKey,
                         testing::Values(RsaSize{STD_ALG_RSA_1024, 1024},
                                         RsaSize{STD_ALG_RSA_2048, 2048}),
                         [](const testing::TestParamInfo<RsaSize>& info) {
                             // Names the instances RSA1024 and RSA2048.
                             return "RSA" + std::to_string(info.param.bits);
                         });

// A public key of another size than the key's algorithm would make the software operation
// write past the caller's modulus-length buffer: it is refused instead.
TEST(ExternalRsaKeyOfWrongSize, IsRefusedBeforeAnyOutputIsWritten) {
    // Import of the 2048-bit key into an RSA-1024 key succeeds, so the size is checked in each
    // operation. Each one answers QXR_KEY_INVALID, even with 128-byte buffers.
    const RsaKeyItems openSsl = GenerateOpenSslKey(2048);
    KeyPtr key = MakeKey(nullptr, STD_ALG_RSA_1024, kNoContainer, 0, KEY_SPEC_EXCHANGE);
    const Bytes blob = PublicKeyTlv(openSsl);
    ASSERT_EQ(key->Import(KEY_BLOB_PUBLIC, blob.data(), Size(blob), 0), QXR_OK);
    std::vector<std::uint8_t> out(128);
    std::uint32_t length = 128;
    const Bytes data(20, 7);
    EXPECT_EQ(key->AsymEncrypt(data.data(), Size(data), out.data(), &length, 1), QXR_KEY_INVALID);
    const Bytes signature(128, 3);
    EXPECT_EQ(key->Verify(data.data(), Size(data), signature.data(), 128), QXR_KEY_INVALID);
    Bytes recovered(512);
    length = 512;
    EXPECT_EQ(key->VerifyRecover(signature.data(), 128, recovered.data(), &length, 1),
              QXR_KEY_INVALID);
}

}  // namespace
