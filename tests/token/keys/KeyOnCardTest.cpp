// Container keys on the virtual key in this process, checked with OpenSSL: what the card
// signs OpenSSL verifies, what either side enciphers the other deciphers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "device/AsymmetricOracle.h"
#include "device/FormattedKey.h"
#include "softcrypto/DigestInfo.h"
#include "softcrypto/OpenSslOracle.h"
#include "token/KeyTestSupport.h"
#include "token/MockToken.h"

namespace {

// A formatted key with container 0's key files and the user logged in, as the token of
// the keys; container 1 has no key files yet.
class KeyOnCard : public FormattedKey {
protected:
    // Each step is asserted, so a broken setup stops the test before the token exists. The token
    // is made last, around a device that already has container 0's key files and a verified user
    // PIN.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(FormattedKey::SetUp());
        ASSERT_EQ(m_pDevice->CreateContainerKeyFiles(0, true, true, false), QXR_OK);
        ASSERT_EQ(m_pDevice->VerifyPIN(kUserPin, PIN_TYPE_USER), QXR_OK);
        m_token = std::make_unique<testing::NiceMock<MockToken>>("", m_pDevice);
    }
    void TearDown() override {
        m_token.reset();      // releases the device
        m_pDevice = nullptr;  // which the base would release again
        FormattedKey::TearDown();
    }

    // Keys made here share the fixture's token, so they reach the same device and the same card
    // files. kNoContainer as the container gives a key with no card files, used for imported
    // public keys.
    KeyPtr Key(STDALGID algId, std::int16_t containerIndex, std::int16_t pairIndex,
               std::uint32_t keySpec) {
        return MakeKey(m_token.get(), algId, containerIndex, pairIndex, keySpec);
    }

    std::unique_ptr<testing::NiceMock<MockToken>> m_token;
};

// C1 || C3 || C2 as C1 || C2 || C3, and back.
Bytes SwapHashAndCipher(const Bytes& cipher) {
    // For the 112-byte SM2 ciphertexts here (C1 64, C3 32, C2 16 bytes), bytes 0 to 63 stay in
    // place, the 16 bytes from 96 follow them, and the 32 bytes at 64 to 95 go last.
    Bytes swapped(cipher.begin(), cipher.begin() + 64);
    swapped.insert(swapped.end(), cipher.begin() + 96, cipher.end());
    swapped.insert(swapped.end(), cipher.begin() + 64, cipher.begin() + 96);
    return swapped;
}

// r and s each in reversed byte order: how the key gives and takes signatures.
Bytes ReverseHalves(const Bytes& signature) {
    // Only the first 64 bytes are read. Each 32-byte half is reversed in its own place, so r stays
    // first and s second.
    Bytes reversed(64);
    std::reverse_copy(signature.begin(), signature.begin() + 32, reversed.begin());
    std::reverse_copy(signature.begin() + 32, signature.begin() + 64, reversed.begin() + 32);
    return reversed;
}

struct RsaSize {
    STDALGID algId;
    std::uint32_t modulusLength;
};
// The modulus in bytes, 1024/8 and 2048/8. The RSA tests loop over both sizes inside one test, so
// later passes reuse what earlier passes left on the card.
const RsaSize kRsaSizes[] = {{STD_ALG_RSA_1024, 128}, {STD_ALG_RSA_2048, 256}};

// The OpenSSL key of an exported StdKeyTLV ('n' then 'e').
PkeyPtr OpenSslPublicKey(const Bytes& tlv) {
    // The TLV is 'n', a 2-byte big-endian length and the modulus, then 'e' with its own 2-byte
    // length and the exponent. For 1024 bits n = 128, the exponent's length sits at tlv[132] and
    // tlv[133], and the exponent is taken from the end of the blob.
    const std::size_t n = static_cast<std::size_t>(tlv[1] << 8 | tlv[2]);
    const std::size_t e = static_cast<std::size_t>(tlv[3 + n + 1] << 8 | tlv[3 + n + 2]);
    return PublicPkey(Bytes(tlv.begin() + 3, tlv.begin() + 3 + static_cast<std::ptrdiff_t>(n)),
                      Bytes(tlv.end() - static_cast<std::ptrdiff_t>(e), tlv.end()));
}

Bytes Sha256DigestInfo(const Bytes& hash) {
    // BuildDigestInfo writes into a buffer of kMaxDigestInfoLength bytes and sets length to what
    // it wrote. A failure is recorded without ending the test.
    std::uint8_t info[kMaxDigestInfoLength];
    std::uint32_t length = sizeof info;
    EXPECT_EQ(BuildDigestInfo(STD_ALG_SHA256, hash.data(), Size(hash), info, &length), QXR_OK);
    return Bytes(info, info + length);
}

using RsaKeyOnCard = KeyOnCard;

// Container 1 has no key files: the first generation creates them.
TEST_P(RsaKeyOnCard, GeneratedPairSignsForOpenSsl) {
    for (const RsaSize& size : kRsaSizes) {
        SCOPED_TRACE(size.modulusLength);
        KeyPtr key = Key(size.algId, 1, 1, KEY_SPEC_SIGNATURE);
        if (size.algId == STD_ALG_RSA_1024) {
            // The file can only be missing before the first pass. The 2048-bit pass regenerates
            // into the files the 1024-bit pass created.
            ASSERT_EQ(CardFile(kAppId, 0x2F14), nullptr);
        }
        ASSERT_EQ(key->GenKey(0), QXR_OK);
        EXPECT_NE(CardFile(kAppId, 0x2F14), nullptr);  // container 1's signature pair
        EXPECT_NE(CardFile(kAppId, 0x2F34), nullptr);
        const Bytes tlv = ExportPublicKey(key.get());
        // The TLV is the modulus plus 10 bytes: two 3-byte headers and a 4-byte exponent. That
        // gives 138 bytes for RSA-1024 and 266 for RSA-2048.
        ASSERT_EQ(tlv.size(), size.modulusLength + 10);
        const PkeyPtr openSsl = OpenSslPublicKey(tlv);

        // A hash's DigestInfo, padded on the card's way in: OpenSSL's own check.
        const Bytes hash = OpenSslDigest("SHA256", RandomBytes(100));
        const Bytes info = Sha256DigestInfo(hash);
        Bytes signature(size.modulusLength);
        // The buffer is one byte short of the modulus. Sign refuses and writes the needed length,
        // which the next call then reuses as the buffer size.
        std::uint32_t length = size.modulusLength - 1;
        EXPECT_EQ(key->Sign(info.data(), Size(info), signature.data(), &length),
                  QXR_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, size.modulusLength);
        ASSERT_EQ(key->Sign(info.data(), Size(info), signature.data(), &length), QXR_OK);
        EXPECT_EQ(length, size.modulusLength);
        // OpenSSL checks against the bare hash, which shows the card signed the full DigestInfo
        // built around it.
        EXPECT_TRUE(OpenSslVerifyDigest(openSsl.get(), EVP_sha256(), hash, signature));
        EXPECT_EQ(key->Verify(info.data(), Size(info), signature.data(), length), QXR_OK);
        Bytes recovered(512);
        length = Size(recovered);
        // A last argument of 1 makes VerifyRecover strip the padding, so only the DigestInfo comes
        // back. length is reset first because Sign left the modulus length in it.
        ASSERT_EQ(
            key->VerifyRecover(signature.data(), Size(signature), recovered.data(), &length, 1),
            QXR_OK);
        EXPECT_EQ(Bytes(recovered.begin(), recovered.begin() + length), info);

        // The most a padded block holds, one byte more, and a raw block.
        const Bytes longest = RandomBytes(size.modulusLength - 11);
        length = size.modulusLength;
        ASSERT_EQ(key->Sign(longest.data(), Size(longest), signature.data(), &length), QXR_OK);
        // OpenSSL's public operation, with the padding removed, gives back the signed bytes
        // unchanged.
        EXPECT_EQ(OpenSslVerifyRecover(openSsl.get(), signature), longest);
        const Bytes tooLong = RandomBytes(size.modulusLength - 10);
        EXPECT_EQ(key->Sign(tooLong.data(), Size(tooLong), signature.data(), &length),
                  QXR_INVALID_DATA);

        // From here this pass's key signs without padding. SetParam takes a pointer to a 32-bit
        // value, and 0 turns padding off.
        const std::uint32_t off = 0;
        ASSERT_EQ(key->SetParam(STD_KP_PADDING, reinterpret_cast<const std::uint8_t*>(&off)),
                  QXR_OK);
        // A raw block must be exactly the modulus length, and one byte less is QXR_INVALID_PARAM.
        // The leading zero keeps its value below the modulus.
        Bytes block = RandomBytes(size.modulusLength);
        block[0] = 0;
        ASSERT_EQ(key->Sign(block.data(), Size(block), signature.data(), &length), QXR_OK);
        EXPECT_EQ(OpenSslPublicRaw(openSsl.get(), signature), block);
        EXPECT_EQ(key->Sign(block.data(), Size(block) - 1, signature.data(), &length),
                  QXR_INVALID_PARAM);

        // An external key of the exported public key verifies the card's signature.
        KeyPtr external = Key(size.algId, kNoContainer, 0, KEY_SPEC_EXCHANGE);
        // The exported TLV goes straight back in as a public blob, so export and import share one
        // format. Padding is turned off on the external key too, so it checks the same raw block.
        ASSERT_EQ(external->Import(KEY_BLOB_PUBLIC, tlv.data(), Size(tlv), 0), QXR_OK);
        ASSERT_EQ(external->SetParam(STD_KP_PADDING, reinterpret_cast<const std::uint8_t*>(&off)),
                  QXR_OK);
        EXPECT_EQ(external->Verify(block.data(), Size(block), signature.data(), length), QXR_OK);
    }
}

TEST_P(RsaKeyOnCard, CardDecryptsWhatOpenSslAndTheKeyEncrypt) {
    for (const RsaSize& size : kRsaSizes) {
        SCOPED_TRACE(size.modulusLength);
        // Each pass regenerates container 0's exchange pair, so the 2048-bit key replaces the
        // 1024-bit one.
        KeyPtr key = Key(size.algId, 0, 0, KEY_SPEC_EXCHANGE);
        ASSERT_EQ(key->GenKey(0), QXR_OK);
        const PkeyPtr openSsl = OpenSslPublicKey(ExportPublicKey(key.get()));
        const Bytes data = RandomBytes(48);

        Bytes cipher(size.modulusLength);
        std::uint32_t length = Size(cipher);
        ASSERT_EQ(key->AsymEncrypt(data.data(), Size(data), cipher.data(), &length, 1), QXR_OK);
        const Bytes openSslCipher = OpenSslEncryptPkcs1(openSsl.get(), data);
        // Both the key's own ciphertext and OpenSSL's PKCS#1 one must decrypt to the same 48
        // bytes.
        for (const Bytes& given : {cipher, openSslCipher}) {
            Bytes plain(size.modulusLength);
            // A null output asks for the size. The answer is the modulus length, not the 48
            // plaintext bytes, so a caller must allocate a full block.
            length = 0;
            ASSERT_EQ(key->AsymDecrypt(given.data(), Size(given), nullptr, &length, 1), QXR_OK);
            EXPECT_EQ(length, size.modulusLength);
            ASSERT_EQ(key->AsymDecrypt(given.data(), Size(given), plain.data(), &length, 1),
                      QXR_OK);
            EXPECT_EQ(Bytes(plain.begin(), plain.begin() + length), data);
        }

        // Without padding the whole block comes back, exactly the modulus length.
        Bytes block = RandomBytes(size.modulusLength);
        // The leading zero keeps the block below the modulus, so OpenSSL's raw public operation
        // accepts it.
        block[0] = 0;
        const Bytes rawCipher = OpenSslPublicRaw(openSsl.get(), block);
        // The eight spare bytes show that the length written back is the block's, not the
        // buffer's.
        Bytes plain(size.modulusLength + 8);
        length = Size(plain);
        ASSERT_EQ(key->AsymDecrypt(rawCipher.data(), Size(rawCipher), plain.data(), &length, 0),
                  QXR_OK);
        EXPECT_EQ(length, size.modulusLength);
        EXPECT_EQ(Bytes(plain.begin(), plain.begin() + length), block);
        // Room for modulus - 1 bytes is too small, even though the same data came back in full
        // above. A ciphertext one byte short is refused as a parameter error instead.
        length = size.modulusLength - 1;
        EXPECT_EQ(key->AsymDecrypt(rawCipher.data(), Size(rawCipher), plain.data(), &length, 0),
                  QXR_BUFFER_TOO_SMALL);
        EXPECT_EQ(key->AsymDecrypt(rawCipher.data(), Size(rawCipher) - 1, plain.data(), &length, 0),
                  QXR_INVALID_PARAM);
    }
    // A key without key files never reaches the card.
    KeyPtr noFiles = Key(STD_ALG_RSA_1024, 0, 0, 4);
    std::uint8_t out[128];
    std::uint32_t length = sizeof out;
    // Sign, Export and AsymDecrypt all fail with the same code, whatever the buffers hold.
    EXPECT_EQ(noFiles->Sign(out, 20, out, &length), QXR_INVALID_KEY_BLOB);
    EXPECT_EQ(noFiles->Export(KEY_BLOB_PUBLIC, out, &length), QXR_INVALID_KEY_BLOB);
    EXPECT_EQ(noFiles->AsymDecrypt(out, 128, out, &length, 1), QXR_INVALID_KEY_BLOB);
}

using Sm2KeyOnCard = KeyOnCard;

TEST_P(Sm2KeyOnCard, GeneratedPairSignsForOpenSslAndVerifies) {
    // Pair 1 is container 0's signature pair. In the file numbering the rules tests use, its files
    // are 0x2F12 and 0x2F32.
    KeyPtr key = Key(STD_ALG_SM2, 0, 1, KEY_SPEC_SIGNATURE);
    ASSERT_EQ(key->GenKey(0), QXR_OK);
    const Bytes blob = ExportPublicKey(key.get());
    ASSERT_EQ(blob.size(), sizeof(ECCPUBLICKEYBLOB));
    // X and Y right-aligned in their 64-byte fields behind the 4-byte bit length.
    Bytes point(blob.begin() + 4 + 32, blob.begin() + 4 + 64);
    // point is X || Y, 64 bytes, the form the OpenSSL helpers take.
    point.insert(point.end(), blob.begin() + 4 + 64 + 32, blob.end());
    const asym::PKey openSsl = asym::Sm2PublicKey(point);

    const Bytes message = RandomBytes(77);
    const Bytes hash = asym::Sm2MessageHash(point, message);
    Bytes signature(64);
    std::uint32_t length = 64;
    // Sign takes the 32-byte hash, not the message. The hash is built from the public point and
    // the message, so it is what OpenSSL's message verification checks against.
    ASSERT_EQ(key->Sign(hash.data(), 32, signature.data(), &length), QXR_OK);
    EXPECT_EQ(length, 64u);
    // The key hands out r and s reversed per half, so they are turned back before OpenSSL sees
    // them.
    EXPECT_TRUE(asym::Sm2MessageVerifies(openSsl.get(), message, ReverseHalves(signature)));

    EXPECT_EQ(key->Verify(hash.data(), 32, signature.data(), 64), QXR_OK);
    Bytes other = hash;
    // One flipped bit in the hash fails as a bad signature. A 20-byte hash is refused as a bad
    // argument.
    other[5] ^= 0x20;
    EXPECT_EQ(key->Verify(other.data(), 32, signature.data(), 64), QXR_SIGNATURE_INVALID);
    EXPECT_EQ(key->Verify(hash.data(), 20, signature.data(), 64), QXR_INVALID_PARAM);
}

// An imported public key (coordinates least significant byte first) verifies OpenSSL's
// signature on the card.
TEST_P(Sm2KeyOnCard, ExternalKeyVerifiesOpenSslSignatures) {
    const asym::PKey openSsl = asym::NewSm2();
    const Bytes point = asym::Sm2Point(openSsl.get());
    // BitLen is 256 and the fields are zeroed. Each coordinate is written reversed into the first
    // 32 bytes of its 64-byte field.
    ECCPUBLICKEYBLOB blob{256, {}, {}};
    std::reverse_copy(point.begin(), point.begin() + 32, blob.XCoordinate);
    std::reverse_copy(point.begin() + 32, point.end(), blob.YCoordinate);
    KeyPtr key = Key(STD_ALG_SM2, kNoContainer, 0, KEY_SPEC_SIGNATURE);
    ASSERT_EQ(
        key->Import(KEY_BLOB_PUBLIC, reinterpret_cast<const std::uint8_t*>(&blob), sizeof blob, 0),
        QXR_OK);
    const Bytes message = RandomBytes(40);
    const Bytes hash = asym::Sm2MessageHash(point, message);
    // OpenSSL's r and s are reversed per half into the order the key takes.
    const Bytes signature = ReverseHalves(asym::Sm2SignMessage(openSsl.get(), message));
    EXPECT_EQ(key->Verify(hash.data(), 32, signature.data(), 64), QXR_OK);
    std::uint8_t out[64];
    std::uint32_t length = sizeof out;
    // An imported key holds only the public half, so signing is QXR_KEY_NOT_FOUND.
    EXPECT_EQ(key->Sign(hash.data(), 32, out, &length), QXR_KEY_NOT_FOUND);
}

TEST_P(Sm2KeyOnCard, CiphertextsTravelBothWaysInBothOrders) {
    const asym::PKey openSsl = asym::NewSm2();
    const Bytes point = asym::Sm2Point(openSsl.get());
    // OpenSSL's key pair becomes container 0's exchange pair. The private scalar goes as a 'd'
    // item into 0x2F11 and the public key in the card's form into 0x2F31, so the card and OpenSSL
    // hold the same pair without any generation.
    const Bytes d = asym::Sm2PrivateScalar(openSsl.get());
    const Bytes privateFile = asym::Item1('d', d);
    const Bytes publicFile = asym::Sm2KeyForm(point);
    ASSERT_EQ(m_pDevice->WriteFile(0x2F11, 0, privateFile.data(), Size(privateFile), 2), QXR_OK);
    ASSERT_EQ(m_pDevice->WriteFile(0x2F31, 0, publicFile.data(), Size(publicFile), 1), QXR_OK);
    KeyPtr key = Key(STD_ALG_SM2, 0, 0, KEY_SPEC_EXCHANGE);

    const Bytes message = RandomBytes(16);
    // A 16-byte message gives a 112-byte ciphertext: 64 bytes of C1, 32 of C3 and 16 of C2.
    Bytes cipher(112);
    std::uint32_t length = Size(cipher);
    ASSERT_EQ(key->AsymEncrypt(message.data(), 16, cipher.data(), &length, 0), QXR_OK);
    ASSERT_EQ(length, 112u);
    // OpenSSL reads C1 || C2 || C3: C3 stood at bytes 64 to 95.
    EXPECT_EQ(asym::Sm2Decrypt(openSsl.get(), SwapHashAndCipher(cipher)), message);

    const Bytes openSslCipher = asym::Sm2Encrypt(openSsl.get(), message);  // C1 || C3 || C2
    // The key must decrypt its own output and OpenSSL's, each in both orders, so AsymDecrypt
    // accepts C1 C3 C2 as well as C1 C2 C3.
    for (const Bytes& given :
         {cipher, SwapHashAndCipher(cipher), openSslCipher, SwapHashAndCipher(openSslCipher)}) {
        Bytes plain(16);
        length = 16;
        ASSERT_EQ(key->AsymDecrypt(given.data(), Size(given), plain.data(), &length, 0), QXR_OK);
        EXPECT_EQ(plain, message);
    }
}

// An SM2 key whose pair holds an RSA-2048 key: the card hands out all 266 bytes of it,
// which the key takes into room enough and refuses.
TEST_P(Sm2KeyOnCard, RsaKeyFileUnderAnSm2KeyIsRefused) {
    // Container 0's exchange pair now holds an RSA-2048 key. The SM2 key of the same container and
    // pair reads those 266 bytes (3 + 256 + 3 + 4) and refuses them, in Export and in Verify
    // alike.
    KeyPtr rsa = Key(STD_ALG_RSA_2048, 0, 0, KEY_SPEC_EXCHANGE);
    ASSERT_EQ(rsa->GenKey(0), QXR_OK);
    KeyPtr sm2 = Key(STD_ALG_SM2, 0, 0, KEY_SPEC_EXCHANGE);
    std::uint32_t length = 0;
    EXPECT_EQ(sm2->Export(KEY_BLOB_PUBLIC, nullptr, &length), QXR_KEY_INVALID);
    const std::uint8_t hash[32] = {};
    std::uint8_t signature[64] = {};
    EXPECT_EQ(sm2->Verify(hash, 32, signature, 64), QXR_KEY_INVALID);
}

// Each fixture runs once for every value AllProfiles() yields, and each instance is named by
// KeySetupName.
INSTANTIATE_TEST_SUITE_P(Profiles, RsaKeyOnCard, AllProfiles(), KeySetupName);
INSTANTIATE_TEST_SUITE_P(Profiles, Sm2KeyOnCard, AllProfiles(), KeySetupName);

}  // namespace
