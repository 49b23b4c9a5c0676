// Asymmetric operations through the device layer against the virtual key, checked with
// OpenSSL: signatures made on the card verify, what OpenSSL enciphers the card deciphers
// and the reverse, the raw operations agree, and both sides of an SM2 key agreement meet.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "AsymmetricOracle.h"
#include "FormattedKey.h"
#include "RsaSignatureBlock.h"

namespace {

using asym::Bytes;

// File identifiers of the two public key files, indexed by pair number k (0 or 1); every helper
// below picks its file from k.
constexpr std::uint16_t kPublicFile[2] = {0x2F31, 0x2F32};
// Private key files paired one to one with kPublicFile, so pair k is kPublicFile[k] and
// kPrivateFile[k].
constexpr std::uint16_t kPrivateFile[2] = {0x2F11, 0x2F12};
// A key file that is never created; calls naming it must report QXR_KEY_NOT_FOUND.
constexpr std::uint16_t kMissingFile = 0x2F1F;

// Gives fixed, repeatable bytes rather than random ones, so every run sends the same messages.
Bytes Random(std::size_t length) {
    Bytes bytes(length);
    // Byte i is (i * 37 + 11) mod 256: i = 0 gives 11, i = 1 gives 48, and i = 7 gives 270, which
    // wraps to 14.
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return bytes;
}

// Hashes data with an OpenSSL digest, in the way the card's signatures are later checked.
Bytes Digest(const EVP_MD* md, const Bytes& data) {
    // Allocates the largest digest any EVP method can produce, then trims it to the length
    // EVP_Digest reports, e.g. 20 bytes for SHA-1.
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, md, nullptr);
    digest.resize(length);
    return digest;
}

// The fixture runs once for each key setup. A formatted key gets container key files and a
// logged-in user, so operations on private keys are allowed.
class DeviceAsymmetric : public FormattedKey {
protected:
    void SetUp() override {
        // The base setup formats the key; stop at once if it failed, since the container files
        // below need it.
        ASSERT_NO_FATAL_FAILURE(FormattedKey::SetUp());
        // Creates the container key files in container 0 that the pair file identifiers above
        // refer to.
        ASSERT_EQ(m_pDevice->CreateContainerKeyFiles(0, true, true, false), QXR_OK);
        // Logs in the user. The test on refusals clears this state again with ClearSecureState to
        // show that private keys then answer with an error.
        ASSERT_EQ(m_pDevice->VerifyPIN(kUserPin, PIN_TYPE_USER), QXR_OK);
    }

    // An OpenSSL key into pair k: the private key file through secure messaging, the
    // public key file in plain.
    void Import(int k, const Bytes& privateFile, const Bytes& publicFile) {
        // Uses ASSERT inside a void helper, so callers wrap Import in ASSERT_NO_FATAL_FAILURE to
        // stop when a write fails.
        ASSERT_EQ(m_pDevice->WriteFile(kPrivateFile[k], 0, privateFile.data(),
                                       static_cast<std::uint32_t>(privateFile.size()), 2),
                  QXR_OK);
        ASSERT_EQ(m_pDevice->WriteFile(kPublicFile[k], 0, publicFile.data(),
                                       static_cast<std::uint32_t>(publicFile.size()), 1),
                  QXR_OK);
    }

    // Reads pair k's public key back through the device in its TLV form.
    Bytes Export(int k) {
        // 266 bytes holds the largest TLV in these tests: a 2048-bit modulus of 256 bytes plus the
        // 10 bytes the RSA test measures around it.
        Bytes key(266);
        auto length = static_cast<std::uint32_t>(key.size());
        EXPECT_EQ(m_pDevice->ExportPublicKey(kPublicFile[k], key.data(), &length), QXR_OK);
        // The length is in/out: it goes in as the room given and comes back as the bytes written.
        key.resize(length);
        return key;
    }

    // Has the card make a key pair into pair k and returns the public key TLV it hands back.
    Bytes Generate(int k, STDALGID algId) {
        // The device allocates the output buffer. It is copied out, then released with FreeBuffer,
        // which must set the pointer back to null.
        std::uint8_t* key = nullptr;
        std::uint32_t length = 0;
        EXPECT_EQ(m_pDevice->GenAsymKeyPair(algId, kPublicFile[k], kPrivateFile[k], &key, &length),
                  QXR_OK);
        Bytes copy(key, key + length);
        m_pDevice->FreeBuffer(&key);
        EXPECT_EQ(key, nullptr);
        return copy;
    }

    // Signs a block that is already padded. The signature buffer takes the block's size because
    // the block is as long as the modulus.
    Bytes Sign(int k, const Bytes& block) {
        Bytes signature(block.size());
        std::uint32_t length = static_cast<std::uint32_t>(signature.size());
        EXPECT_EQ(m_pDevice->RSASignData(kPrivateFile[k], block.data(),
                                         static_cast<std::uint32_t>(block.size()), signature.data(),
                                         &length),
                  QXR_OK);
        signature.resize(length);
        return signature;
    }

    // SM2 signature of a 32-byte hash with pair k's private key file; only the first 32 bytes of
    // hash are passed, and the signature takes 64 bytes.
    Bytes SignHash(int k, const Bytes& hash) {
        Bytes signature(64);
        EXPECT_EQ(m_pDevice->EccSignData(kPrivateFile[k], hash.data(), 32, signature.data()),
                  QXR_OK);
        return signature;
    }

    // X || Y of an SM2 StdKeyTLV ('x' 00 20 X 'y' 00 20 Y).
    static Bytes PointOf(const Bytes& tlv) {
        // X lies at bytes 3 to 35 and Y at bytes 38 to 70, after a 3-byte header each, so a
        // 70-byte TLV gives a 64-byte point.
        return asym::Cat(
            {Bytes(tlv.begin() + 3, tlv.begin() + 35), Bytes(tlv.begin() + 38, tlv.end())});
    }

    // Counts the commands the transport has recorded; comparing counts shows whether a call
    // reached the card at all.
    std::size_t Sent() const { return m_pTransport->Exchanges().size(); }
};

// ---- RSA ----

struct DigestCase {
    // The device layer's identifier of the digest whose DigestInfo is padded into the signature
    // block.
    STDALGID algId;
    // The matching OpenSSL digest, called anew for each use.
    const EVP_MD* (*md)();
};

// Keys made on the card sign blocks built for each digest, and OpenSSL verifies them with the
// public key the card handed out.
TEST_P(DeviceAsymmetric, CardMadeRsaKeysSignEachDigestInfo) {
    // SSL3_SHAMD5 pairs with EVP_md5_sha1, OpenSSL's 36-byte concatenation of MD5 and SHA-1.
    const DigestCase digests[] = {{STD_ALG_MD5, EVP_md5},
                                  {STD_ALG_SHA1, EVP_sha1},
                                  {STD_ALG_SHA256, EVP_sha256},
                                  {STD_ALG_SHA512, EVP_sha512},
                                  {STD_ALG_SSL3_SHAMD5, EVP_md5_sha1}};
    const Bytes message = Random(100);
    // Pair 0 gets a 1024-bit key and pair 1 a 2048-bit key, so both key files are tried.
    for (int k : {0, 1}) {
        const STDALGID algId = k == 0 ? STD_ALG_RSA_1024 : STD_ALG_RSA_2048;
        const Bytes tlv = Generate(k, algId);
        // Modulus length in bytes, which also sizes the signature block and the signature.
        const std::uint32_t modulus = k == 0 ? 128 : 256;
        // The TLV is the modulus plus 10 bytes: a 3-byte 'n' header, then 7 more, e.g. 138 bytes
        // for RSA-1024.
        ASSERT_EQ(tlv.size(), modulus + 10);
        // The header is 'n' followed by the big-endian modulus length: 00 80 for 128 bytes and 01
        // 00 for 256.
        EXPECT_EQ(Bytes(tlv.begin(), tlv.begin() + 3),
                  (Bytes{'n', static_cast<std::uint8_t>(modulus >> 8),
                         static_cast<std::uint8_t>(modulus)}));
        // Reading the public key file back gives exactly what generation handed out.
        EXPECT_EQ(Export(k), tlv);
        const asym::PKey key = asym::RsaPublicKeyOfTlv(tlv);
        for (const DigestCase& digest : digests) {
            const Bytes hash = Digest(digest.md(), message);
            // The signature block is built to the modulus length from the digest identifier and
            // hash, then signed with the private key file.
            const Bytes signature = Sign(k, SignatureBlock(digest.algId, hash, modulus));
            EXPECT_TRUE(asym::RsaVerifies(key.get(), digest.md(), hash, signature))
                << "RSA-" << modulus * 8 << " hash " << digest.algId;
        }
    }
}

// Private key file and public key file each agree with OpenSSL in both directions, both with
// padding and raw.
TEST_P(DeviceAsymmetric, RsaCiphersAgreeWithOpenSSLBothWays) {
    // A fresh OpenSSL 1024-bit key is imported into pair 0, so the card works with a key OpenSSL
    // knows.
    const asym::PKey key = asym::NewRsa(1024);
    const asym::RsaParts parts = asym::PartsOf(key.get());
    ASSERT_NO_FATAL_FAILURE(
        Import(0, asym::RsaPrivateKeyFile(parts), asym::RsaPublicKeyFile(parts)));
    // Export must give back the same TLV that RsaStdTlv builds from the imported parts.
    EXPECT_EQ(Export(0), asym::RsaStdTlv(parts));
    const Bytes message = Random(40);

    // OpenSSL enciphers, the card deciphers; the device layer leaves the padding on.
    const Bytes cipher = asym::RsaPkcs1(key.get(), message, true);
    // Output room of 256 bytes, more than the 128 the block needs, to show that the reported
    // length, not the room, gives the result size.
    Bytes block(256);
    std::uint32_t length = static_cast<std::uint32_t>(block.size());
    // Mode 1 is accepted here; the test on bad arguments shows mode 2 refused.
    ASSERT_EQ(m_pDevice->AsymDecrypt(kPrivateFile[0], cipher.data(), 128, block.data(), &length, 1),
              QXR_OK);
    // A full 128-byte block comes back, padding and all.
    ASSERT_EQ(length, 128u);
    std::uint8_t plain[128];
    std::uint32_t plainLength = sizeof plain;
    // Takes the type 2 padding off the block, leaving only the message OpenSSL enciphered.
    ASSERT_EQ(
        Pkcs1V15Decode(block.data(), 128, kPkcs1BlockTypeEncryption, 128, plain, &plainLength),
        QXR_OK);
    EXPECT_EQ(Bytes(plain, plain + plainLength), message);

    // The card enciphers a type 2 block with the public key file, OpenSSL deciphers.
    Bytes padded(128);
    // Builds a 128-byte type 2 block around the 40-byte message, which the card then enciphers raw
    // with the public key file.
    ASSERT_EQ(Pkcs1V15Encode(message.data(), static_cast<std::uint32_t>(message.size()),
                             kPkcs1BlockTypeEncryption, 128, padded.data()),
              QXR_OK);
    Bytes enciphered(128);
    length = 128;
    // The last flag is true here for an RSA key file and false in the SM2 test of the same call.
    ASSERT_EQ(m_pDevice->PublicKeyEncrypt(kPublicFile[0], padded.data(), 128, enciphered.data(),
                                          &length, true),
              QXR_OK);
    // OpenSSL's PKCS#1 decipherment strips the padding the test added, giving back the message.
    EXPECT_EQ(asym::RsaPkcs1(key.get(), enciphered, false), message);

    // Raw operations with the key file and with the key passed in.
    const Bytes input = asym::RsaRaw(key.get(), Random(128), false);
    // The expected result of the raw private operation. The input is itself a public-key result,
    // so it is a value below the modulus that both sides accept.
    const Bytes privateResult = asym::RsaRaw(key.get(), input, true);
    Bytes out(128);
    length = 128;
    // Raw private operation with the key file must match OpenSSL's.
    ASSERT_EQ(
        m_pDevice->PrivateKeyOperation(kPrivateFile[0], input.data(), 128, out.data(), &length),
        QXR_OK);
    EXPECT_EQ(out, privateResult);
    // The same private key, in the form passed in to the device rather than written to a file.
    const Bytes externalKey = asym::RsaPrivateKeyFile(parts, false);
    // Clears the output so a match proves this call wrote it, not the one before.
    std::fill(out.begin(), out.end(), 0);
    ASSERT_EQ(m_pDevice->ExtRSAPriKeyOperation(externalKey.data(),
                                               static_cast<std::uint32_t>(externalKey.size()),
                                               input.data(), 128, out.data(), 128),
              QXR_OK);
    EXPECT_EQ(out, privateResult);
    const Bytes tlv = asym::RsaStdTlv(parts);
    std::fill(out.begin(), out.end(), 0);
    // The public operation with the key passed as a TLV undoes the private one, giving back the
    // input.
    ASSERT_EQ(m_pDevice->ExtRSAPubKeyOperation(tlv.data(), static_cast<std::uint32_t>(tlv.size()),
                                               privateResult.data(), 128, out.data(), 128),
              QXR_OK);
    EXPECT_EQ(out, input);
    // A null output with length 0 asks for the size only; 128 comes back.
    length = 0;
    EXPECT_EQ(m_pDevice->RSAVerify(tlv.data(), static_cast<std::uint32_t>(tlv.size()),
                                   privateResult.data(), 128, nullptr, &length),
              QXR_OK);
    EXPECT_EQ(length, 128u);
    // One byte short of the 128 needed: the call fails and reports the needed length.
    length = 127;
    EXPECT_EQ(m_pDevice->RSAVerify(tlv.data(), static_cast<std::uint32_t>(tlv.size()),
                                   privateResult.data(), 128, out.data(), &length),
              QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 128u);
    length = 128;
    // With enough room the public operation gives back the original input.
    ASSERT_EQ(m_pDevice->RSAVerify(tlv.data(), static_cast<std::uint32_t>(tlv.size()),
                                   privateResult.data(), 128, out.data(), &length),
              QXR_OK);
    EXPECT_EQ(out, input);
}

// The verification takes the expected data behind the least padding of 11 bytes.
TEST_P(DeviceAsymmetric, RsaVerificationWithKeyAndKeyFile) {
    // Imports an OpenSSL key into pair 0 so the card can verify with both the TLV and the key
    // file.
    const asym::PKey key = asym::NewRsa(1024);
    const asym::RsaParts parts = asym::PartsOf(key.get());
    ASSERT_NO_FATAL_FAILURE(
        Import(0, asym::RsaPrivateKeyFile(parts), asym::RsaPublicKeyFile(parts)));
    // 117 bytes, the most a 128-byte type 1 block can carry behind 11 bytes of padding.
    const Bytes data = Random(128 - 11);
    Bytes block(128);
    ASSERT_EQ(Pkcs1V15Encode(data.data(), static_cast<std::uint32_t>(data.size()),
                             kPkcs1BlockTypeSignature, 128, block.data()),
              QXR_OK);
    // OpenSSL's raw private operation on the padded block gives the signature.
    const Bytes signature = asym::RsaRaw(key.get(), block, true);
    const Bytes tlv = asym::RsaStdTlv(parts);
    const auto tlvLength = static_cast<std::uint32_t>(tlv.size());
    const auto dataLength = static_cast<std::uint32_t>(data.size());
    // Verification with the key passed in as a TLV.
    EXPECT_EQ(m_pDevice->VerifySign(tlv.data(), tlvLength, data.data(), dataLength,
                                    signature.data(), 128),
              QXR_OK);
    // The same verification with the public key file.
    EXPECT_EQ(
        m_pDevice->VerifyByKeyFile(kPublicFile[0], data.data(), dataLength, signature.data(), 128),
        QXR_OK);
    // One flipped bit in the last byte of the expected data must give QXR_DATA_MISMATCH both ways.
    Bytes other = data;
    other.back() ^= 1;
    EXPECT_EQ(m_pDevice->VerifySign(tlv.data(), tlvLength, other.data(), dataLength,
                                    signature.data(), 128),
              QXR_DATA_MISMATCH);
    EXPECT_EQ(
        m_pDevice->VerifyByKeyFile(kPublicFile[0], other.data(), dataLength, signature.data(), 128),
        QXR_DATA_MISMATCH);
    // More expected data than the block holds behind the padding never matches.
    const Bytes longer = Random(120);
    // 120 bytes is 3 more than the 117 the block can carry, so the comparison fails with no chance
    // of a match.
    EXPECT_EQ(
        m_pDevice->VerifySign(tlv.data(), tlvLength, longer.data(), 120, signature.data(), 128),
        QXR_DATA_MISMATCH);
}

// Each item of a pair handed out belongs to one key: n = p q and d inverts e. A
// first-generation COS keeps d back; the device layer then computes it.
TEST_P(DeviceAsymmetric, HandedOutRsaPairsAreWhole) {
    // Key pairs handed out to the caller at both sizes the device layer accepts; 1536 is refused
    // in the test on bad arguments.
    for (std::uint32_t bits : {1024u, 2048u}) {
        std::uint32_t length = 0;
        // A null buffer asks for the size. For 1024 bits: n and d take 128 bytes each, five items
        // take 64 each, and e takes 4, giving 580 plus 8 two-byte headers, which is 596; for 2048
        // bits this gives 1172.
        ASSERT_EQ(m_pDevice->GenExtRSAKey(bits, nullptr, &length), QXR_OK);
        EXPECT_EQ(length, bits == 1024 ? 596u : 1172u);
        Bytes pair(length);
        // 100 bytes is too little room: the call fails and reports the full size.
        length = 100;
        // Clears the record so the counts below cover only the two calls that follow.
        m_pTransport->ForgetExchanges();
        EXPECT_EQ(m_pDevice->GenExtRSAKey(bits, pair.data(), &length), QXR_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, pair.size());
        ASSERT_EQ(m_pDevice->GenExtRSAKey(bits, pair.data(), &length), QXR_OK);
        ASSERT_EQ(length, pair.size());
        // Only the G1 profile is expected to keep d back.
        const bool withheld = GetParam().profile == CardProfile::G1;
        ASSERT_EQ(SentWith(0x80, 0xCE).size(), 16u);
        int refused = 0;
        // Counts answers with that status word: two on G1 and none on other profiles.
        for (const CardExchange& exchange : m_pTransport->Exchanges())
            if (exchange.sw == 0x6A86) ++refused;
        EXPECT_EQ(refused, withheld ? 2 : 0);

        // Modulus length n in bytes; the five CRT items take half of it each.
        const std::size_t n = bits / 8;
        const std::size_t half = n / 2;
        // Items follow in this order, each as tag, one length byte, then the value.
        const char tags[] = {'n', 'd', 'p', 'q', 'P', 'Q', 'I', 'e'};
        const std::size_t lengths[] = {n, n, half, half, half, half, half, 4};
        std::vector<Bytes> items;
        std::size_t at = 0;
        for (int i = 0; i < 8; ++i) {
            ASSERT_EQ(pair[at], tags[i]);
            // The length is kept in one byte: for 2048 bits, n and d are 256 bytes, which casts to
            // 0, so 0 is expected there.
            ASSERT_EQ(pair[at + 1], static_cast<std::uint8_t>(lengths[i]));
            items.emplace_back(pair.begin() + static_cast<long>(at + 2),
                               pair.begin() + static_cast<long>(at + 2 + lengths[i]));
            at += 2 + lengths[i];
        }
        // The eight items must fill the buffer exactly, with nothing left over.
        ASSERT_EQ(at, pair.size());
        asym::BigNum bn(BN_new()), bp(BN_new()), bq(BN_new()), be(BN_new()), bd(BN_new()),
            phi(BN_new()), check(BN_new());
        // BIGNUM values go through the asym::BigNum wrapper; the context is freed by hand at the
        // end of each loop pass.
        BN_CTX* context = BN_CTX_new();
        BN_bin2bn(items[0].data(), static_cast<int>(n), bn.get());
        BN_bin2bn(items[1].data(), static_cast<int>(n), bd.get());
        BN_bin2bn(items[2].data(), static_cast<int>(half), bp.get());
        BN_bin2bn(items[3].data(), static_cast<int>(half), bq.get());
        // The public exponent e is the last item and 4 bytes long.
        BN_bin2bn(items[7].data(), 4, be.get());
        // The modulus must equal p times q.
        BN_mul(check.get(), bp.get(), bq.get(), context);
        EXPECT_EQ(BN_cmp(check.get(), bn.get()), 0);
        // m^(e d) = m mod n
        asym::BigNum m(BN_new()), c(BN_new());
        // A small test value m; raising it to e and then to d modulo n must give m back.
        BN_set_word(m.get(), 0x1234567);
        BN_mod_exp(c.get(), m.get(), be.get(), bn.get(), context);
        BN_mod_exp(c.get(), c.get(), bd.get(), bn.get(), context);
        EXPECT_EQ(BN_cmp(c.get(), m.get()), 0);
        // Only when the device layer computed d is it compared with the inverse of e modulo
        // (p-1)(q-1).
        if (withheld) {
            // The computed d is e^-1 mod (p-1)(q-1).
            BN_sub_word(bp.get(), 1);
            // p and q are lowered in place; both were already used above.
            BN_sub_word(bq.get(), 1);
            BN_mul(phi.get(), bp.get(), bq.get(), context);
            BN_mod_inverse(check.get(), be.get(), phi.get(), context);
            EXPECT_EQ(BN_cmp(check.get(), bd.get()), 0);
        }
        BN_CTX_free(context);
    }
}

// ---- SM2 ----

TEST_P(DeviceAsymmetric, CardMadeSm2KeysSignWithTheZValue) {
    // A key made on the card, returned as an SM2 TLV for pair 0.
    const Bytes tlv = Generate(0, STD_ALG_SM2);
    // 70 bytes: two items of a 3-byte header and a 32-byte coordinate each.
    ASSERT_EQ(tlv.size(), 70u);
    EXPECT_EQ(Bytes(tlv.begin(), tlv.begin() + 3), (Bytes{'x', 0x00, 0x20}));
    EXPECT_EQ(Bytes(tlv.begin() + 35, tlv.begin() + 38), (Bytes{'y', 0x00, 0x20}));
    EXPECT_EQ(Export(0), tlv);
    // The 64-byte point X || Y, from which OpenSSL builds the public key.
    const Bytes point = PointOf(tlv);
    const asym::PKey key = asym::Sm2PublicKey(point);
    // A short message and one longer than a hash block are both tried.
    for (const Bytes& message : {Random(10), Random(300)}) {
        // The hash passed to the card already includes the Z value of the point, so the card signs
        // only the 32-byte hash.
        const Bytes signature = SignHash(0, asym::Sm2MessageHash(point, message));
        EXPECT_TRUE(asym::Sm2MessageVerifies(key.get(), message, signature));
        // Checking the same signature under another identifier must fail, showing the identifier
        // enters the signed hash.
        EXPECT_FALSE(asym::Sm2MessageVerifies(key.get(), message, signature, "another id"));
    }
    // A COS without the one-shot signature answers 6D 00 once; later signatures go the
    // three-step way at once.
    const auto oneShots = SentWith(0x00, 0xCB);
    // Commands sent with this header; on G1 six of them are spread over the two signatures.
    const auto selections = SentWith(0x80, 0xCA);
    // Only the G1 profile lacks the one-shot signature: it sends one one-shot command and then
    // goes the other way. Other profiles send two one-shot commands and none of these.
    if (GetParam().profile == CardProfile::G1) {
        EXPECT_EQ(oneShots.size(), 1u);
        EXPECT_EQ(selections.size(), 6u);
    } else {
        EXPECT_EQ(oneShots.size(), 2u);
        EXPECT_TRUE(selections.empty());
    }
}

// An OpenSSL SM2 key imported into pair 0; each size is enciphered and deciphered across both
// sides.
TEST_P(DeviceAsymmetric, Sm2CiphersAgreeWithOpenSSLBothWays) {
    const asym::PKey key = asym::NewSm2();
    const Bytes point = asym::Sm2Point(key.get());
    const Bytes d = asym::Sm2PrivateScalar(key.get());
    // The private key file holds a single 'd' item of the 32-byte scalar; the public key file
    // takes the SM2 key form of the point.
    ASSERT_NO_FATAL_FAILURE(Import(0, asym::Item1('d', d), asym::Sm2KeyForm(point)));
    EXPECT_EQ(PointOf(Export(0)), point);

    // Sizes from 1 up to 256 bytes; the test on bad arguments shows 257 refused.
    for (std::size_t size : {1u, 2u, 16u, 128u, 200u, 256u}) {
        const Bytes message = Random(size);
        // OpenSSL enciphers; the blob takes C1 C3 C2; the card deciphers with its key file
        // and with the key passed in.
        const Bytes c1c3c2 = asym::Sm2Encrypt(key.get(), message);
        // The blob takes room sized from the plain length.
        Bytes blobBytes(EccCipherBlobSize(size));
        auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(blobBytes.data());
        // Converts OpenSSL's C1 C3 C2 output into the blob for a 256-bit curve, naming the plain
        // size and the order the input uses.
        ASSERT_EQ(ECCCipherBlobI2O(256, blob, blobBytes.size(), c1c3c2.data(),
                                   static_cast<std::uint32_t>(c1c3c2.size()),
                                   static_cast<std::uint32_t>(size), ECC_CIPHER_C1C3C2),
                  QXR_OK);
        Bytes plain(size);
        std::uint32_t length = static_cast<std::uint32_t>(size);
        // Deciphers with the private key file; length goes in as the room given and comes out as
        // the plain length.
        ASSERT_EQ(m_pDevice->EccDecrypt(kPrivateFile[0], blob, plain.data(), &length), QXR_OK);
        EXPECT_EQ(plain, message) << size;
        std::fill(plain.begin(), plain.end(), 0);
        // The same cipher text split by hand: C1 is the first 64 bytes, C3 the 32 after it, and C2
        // starts at byte 96 and is size bytes long.
        ASSERT_EQ(m_pDevice->ExtECCDecrypt(d.data(), 32, c1c3c2.data(), 64, c1c3c2.data() + 96,
                                           static_cast<std::uint32_t>(size), c1c3c2.data() + 64, 32,
                                           plain.data(), &length),
                  QXR_OK);
        EXPECT_EQ(plain, message) << size;

        // The card enciphers with the key passed in and with the public key file.
        ECCPUBLICKEYBLOB publicKey{256, {}, {}};
        // Coordinate fields are wider than 32 bytes; each coordinate is copied to the back half,
        // leaving the front zero.
        std::memcpy(publicKey.XCoordinate + 32, point.data(), 32);
        std::memcpy(publicKey.YCoordinate + 32, point.data() + 32, 32);
        // Cipher text is 96 bytes of C1 and C3 plus one byte per plain byte, e.g. 112 for 16.
        Bytes cipher(96 + size);
        length = static_cast<std::uint32_t>(cipher.size());
        ASSERT_EQ(
            m_pDevice->ExtECCEncrypt(&publicKey, message.data(), static_cast<std::uint32_t>(size),
                                     cipher.data(), &length),
            QXR_OK);
        // OpenSSL must decipher what the card enciphered with the key passed in.
        EXPECT_EQ(asym::Sm2Decrypt(key.get(), cipher), message) << size;
        // Clears the buffer so the check below shows the key-file path wrote it.
        std::fill(cipher.begin(), cipher.end(), 0);
        ASSERT_EQ(m_pDevice->PublicKeyEncrypt(kPublicFile[0], message.data(),
                                              static_cast<std::uint32_t>(size), cipher.data(),
                                              &length, false),
                  QXR_OK);
        // The key-file path also reports 96 plus the plain length.
        EXPECT_EQ(length, 96 + size);
        EXPECT_EQ(asym::Sm2Decrypt(key.get(), cipher), message) << size;
    }
}

// Signing with a private scalar passed in, and verifying OpenSSL's signatures on the card.
TEST_P(DeviceAsymmetric, Sm2SignaturesWithKeysPassedInAndVerificationOnTheCard) {
    const asym::PKey key = asym::NewSm2();
    const Bytes point = asym::Sm2Point(key.get());
    const Bytes d = asym::Sm2PrivateScalar(key.get());
    ASSERT_NO_FATAL_FAILURE(Import(0, asym::Item1('d', d), asym::Sm2KeyForm(point)));
    const Bytes message = Random(77);
    // The 32-byte hash with the Z value, the input both signing and verification take.
    const Bytes hash = asym::Sm2MessageHash(point, message);

    Bytes signature(64);
    // Sign with d passed in: 32-byte scalar, 32-byte hash, 64-byte signature.
    ASSERT_EQ(m_pDevice->ExtEccSign(d.data(), 32, hash.data(), 32, signature.data()), QXR_OK);
    EXPECT_TRUE(asym::Sm2MessageVerifies(key.get(), message, signature));

    const Bytes openSslSignature = asym::Sm2SignMessage(key.get(), message);
    // The public key in the 68-byte form VerifySign takes for SM2.
    const Bytes keyForm = asym::Sm2KeyForm(point);
    EXPECT_EQ(
        m_pDevice->VerifySign(keyForm.data(), 68, hash.data(), 32, openSslSignature.data(), 64),
        QXR_OK);
    EXPECT_EQ(
        m_pDevice->VerifyByKeyFile(kPublicFile[0], hash.data(), 32, openSslSignature.data(), 64),
        QXR_OK);
    // Flipping a bit in the second half of the signature must make both verifications fail with
    // QXR_SW_INCORRECT_DATA.
    Bytes bad = openSslSignature;
    bad[40] ^= 0x01;
    EXPECT_EQ(m_pDevice->VerifySign(keyForm.data(), 68, hash.data(), 32, bad.data(), 64),
              QXR_SW_INCORRECT_DATA);
    EXPECT_EQ(m_pDevice->VerifyByKeyFile(kPublicFile[0], hash.data(), 32, bad.data(), 64),
              QXR_SW_INCORRECT_DATA);
}

// Pair 0 and pair 1 play the initiator and the responder of one SM2 agreement on the same card,
// and both must reach the same key.
TEST_P(DeviceAsymmetric, BothSidesOfAnSm2AgreementReachTheSameKey) {
    // Pair 0 is the initiator's static key, pair 1 the responder's.
    const Bytes initiator = PointOf(Generate(0, STD_ALG_SM2));
    // Static public points are taken from generation, so each side can name the other's key.
    const Bytes responder = PointOf(Generate(1, STD_ALG_SM2));
    const std::string idA = "initiator@example";
    // The initiator's identifier, distinct in length and content from the responder's, so their
    // order matters.
    const std::string idB = "1234567812345678";
    const auto* a = reinterpret_cast<const std::uint8_t*>(idA.data());
    const auto* b = reinterpret_cast<const std::uint8_t*>(idB.data());
    const auto aLength = static_cast<std::uint32_t>(idA.size());
    const auto bLength = static_cast<std::uint32_t>(idB.size());

    // Two key lengths, 16 and 48 bytes, each in a fresh agreement.
    for (std::uint32_t wanted : {16u, 48u}) {
        Bytes value(32), initiatorTemp(64);
        // The initiator makes a 32-byte value that names its temporary key and returns that key's
        // 64-byte public part.
        ASSERT_EQ(m_pDevice->GenerateAgreementDataWithECC(value.data(), 32, initiatorTemp.data()),
                  QXR_OK);
        // Pre-filled with 0xEE, and the initiator's buffer with 0xDD, so equal keys cannot come
        // from untouched buffers.
        Bytes responderKey(64, 0xEE), responderTemp(64);
        std::uint32_t responderLength = 64;
        // The responder uses pair 1, the initiator's static and temporary points, and returns its
        // own temporary point. Identifiers go responder first, then initiator.
        ASSERT_EQ(m_pDevice->GenerateAgreementDataAndKeyWithECC(
                      responderKey.data(), &responderLength, wanted, kPublicFile[1],
                      kPrivateFile[1], initiator.data(), initiatorTemp.data(), responderTemp.data(),
                      b, bLength, a, aLength),
                  QXR_OK);
        // The reported length equals the length asked for, not the 64 bytes of room.
        ASSERT_EQ(responderLength, wanted);
        Bytes initiatorKey(64, 0xDD);
        std::uint32_t initiatorLength = 64;
        // The initiator uses its value, pair 0, and the responder's points, with the identifiers
        // in the same order as the responder.
        ASSERT_EQ(m_pDevice->GenerateKeyWithECC(initiatorKey.data(), &initiatorLength, wanted,
                                                kPublicFile[0], kPrivateFile[0], value.data(), 32,
                                                responder.data(), responderTemp.data(), b, bLength,
                                                a, aLength),
                  QXR_OK);
        ASSERT_EQ(initiatorLength, wanted);
        // Only the first wanted bytes are compared; the rest of each buffer keeps its fill.
        EXPECT_EQ(Bytes(initiatorKey.begin(), initiatorKey.begin() + wanted),
                  Bytes(responderKey.begin(), responderKey.begin() + wanted));
        // The value names one temporary key once.
        EXPECT_EQ(m_pDevice->GenerateKeyWithECC(initiatorKey.data(), &initiatorLength, wanted,
                                                kPublicFile[0], kPrivateFile[0], value.data(), 32,
                                                responder.data(), responderTemp.data(), b, bLength,
                                                a, aLength),
                  QXR_SW_INCORRECT_DATA);
    }

    // Identifiers in the other order give another key.
    Bytes value(32), initiatorTemp(64), responderTemp(64), keyB(16), keyA(16);
    // A fresh agreement, since a value is spent after one key.
    std::uint32_t lengthB = 16, lengthA = 16;
    ASSERT_EQ(m_pDevice->GenerateAgreementDataWithECC(value.data(), 32, initiatorTemp.data()),
              QXR_OK);
    ASSERT_EQ(m_pDevice->GenerateAgreementDataAndKeyWithECC(
                  keyB.data(), &lengthB, 16, kPublicFile[1], kPrivateFile[1], initiator.data(),
                  initiatorTemp.data(), responderTemp.data(), b, bLength, a, aLength),
              QXR_OK);
    // Swapping the identifier order on the initiator's side must change the key.
    ASSERT_EQ(m_pDevice->GenerateKeyWithECC(keyA.data(), &lengthA, 16, kPublicFile[0],
                                            kPrivateFile[0], value.data(), 32, responder.data(),
                                            responderTemp.data(), a, aLength, b, bLength),
              QXR_OK);
    EXPECT_NE(keyA, keyB);
}

// A key room below the agreed key's length is an error that names the length, and the
// caller's buffer keeps what it held: a pre-filled buffer never passes for a key.
TEST_P(DeviceAsymmetric, AgreementIntoTooSmallARoomFails) {
    // The responder's side is tried with too small a room for a 16-byte key.
    const Bytes initiator = PointOf(Generate(0, STD_ALG_SM2));
    // Stops if generation failed, since Generate only uses EXPECT.
    ASSERT_FALSE(::testing::Test::HasFailure());
    Generate(1, STD_ALG_SM2);
    const std::uint8_t id[] = {'I', 'D'};
    Bytes value(32), initiatorTemp(64);
    ASSERT_EQ(m_pDevice->GenerateAgreementDataWithECC(value.data(), 32, initiatorTemp.data()),
              QXR_OK);
    Bytes key(16, 0xFF), temp(64, 0x00);
    // 8 bytes of room for a 16-byte key.
    std::uint32_t length = 8;
    EXPECT_EQ(m_pDevice->GenerateAgreementDataAndKeyWithECC(
                  key.data(), &length, 16, kPublicFile[1], kPrivateFile[1], initiator.data(),
                  initiatorTemp.data(), temp.data(), id, 2, id, 2),
              QXR_BUFFER_TOO_SMALL);
    // The needed length, 16, is reported back.
    EXPECT_EQ(length, 16u);
    // The buffer still holds its 0xFF fill.
    EXPECT_EQ(key, Bytes(16, 0xFF));
}

// ---- What the card refuses ----

TEST_P(DeviceAsymmetric, PrivateKeysNeedTheUserPinAndAnExistingKeyFile) {
    // Both pairs exist, so only kMissingFile is absent below.
    Generate(0, STD_ALG_RSA_1024);
    Generate(1, STD_ALG_SM2);
    const Bytes block = SignatureBlock(STD_ALG_SHA1, Random(20), 128);
    Bytes out(128);
    std::uint32_t length = 128;
    EXPECT_EQ(m_pDevice->RSASignData(kMissingFile, block.data(), 128, out.data(), &length),
              QXR_KEY_NOT_FOUND);
    EXPECT_EQ(m_pDevice->PrivateKeyOperation(kMissingFile, block.data(), 128, out.data(), &length),
              QXR_KEY_NOT_FOUND);
    EXPECT_EQ(m_pDevice->AsymDecrypt(kMissingFile, block.data(), 128, out.data(), &length, 1),
              QXR_KEY_NOT_FOUND);
    // A cipher length of 1 passes the size check, so what is reported is the missing key file.
    ECCCIPHERBLOB blob{};
    blob.CipherLen = 1;
    EXPECT_EQ(m_pDevice->EccDecrypt(kMissingFile, &blob, out.data(), &length), QXR_KEY_NOT_FOUND);

    // Logs the user out; the key files exist, so the errors below come from the login state.
    ASSERT_EQ(m_pDevice->ClearSecureState(), QXR_OK);
    // The status every call below must give without a login, checked as this exact value.
    const QXR notLoggedIn = 0xC0006982;
    EXPECT_EQ(m_pDevice->RSASignData(kPrivateFile[0], block.data(), 128, out.data(), &length),
              notLoggedIn);
    EXPECT_EQ(m_pDevice->AsymDecrypt(kPrivateFile[0], block.data(), 128, out.data(), &length, 1),
              notLoggedIn);
    EXPECT_EQ(m_pDevice->EccSignData(kPrivateFile[1], out.data(), 32, out.data()), notLoggedIn);
    std::uint8_t* key = nullptr;
    EXPECT_EQ(
        m_pDevice->GenAsymKeyPair(STD_ALG_SM2, kPublicFile[1], kPrivateFile[1], &key, &length),
        notLoggedIn);
    // A refused generation hands back no buffer.
    EXPECT_EQ(key, nullptr);
    const std::uint8_t id[] = {'I', 'D'};
    // A key agreement on the card also needs the login.
    EXPECT_EQ(m_pDevice->GenerateAgreementDataAndKeyWithECC(out.data(), &length, 16, kPublicFile[1],
                                                            kPrivateFile[1], out.data(), out.data(),
                                                            out.data(), id, 2, id, 2),
              notLoggedIn);
}

// Wrong lengths and missing arguments are refused before anything is sent.
TEST_P(DeviceAsymmetric, BadArgumentsSendNothing) {
    // One 600-byte buffer serves as every input and output, so no case fails for want of room.
    Bytes buffer(600, 0x11);
    std::uint8_t* data = buffer.data();
    std::uint32_t length = 256;
    std::uint8_t* none = nullptr;
    // A 255-bit key, one bit from the 256 the SM2 calls take.
    ECCPUBLICKEYBLOB publicKey{255, {}, {}};
    ECCCIPHERBLOB blob{};
    // One byte over the 256 a cipher may hold.
    blob.CipherLen = 257;
    // A 200-byte identifier, which together with 100 more is too long for one command.
    const std::string longId(200, 'i');
    const auto* id = reinterpret_cast<const std::uint8_t*>(longId.data());
    struct Case {
        const char* name;
        QXR expected;
        // Each case is run as a closure over the shared buffers and lengths.
        std::function<QXR()> call;
    };
    // Each case breaks one rule: a length outside its range, a null or empty input, an unknown
    // mode or algorithm, or a bit length not offered.
    const Case cases[] = {
        {"sign 100 bytes", QXR_INVALID_PARAM,
         [&] { return m_pDevice->RSASignData(kPrivateFile[0], data, 100, data, &length); }},
        {"decrypt mode 2", QXR_INVALID_PARAM,
         [&] { return m_pDevice->AsymDecrypt(kPrivateFile[0], data, 128, data, &length, 2); }},
        {"decrypt no data", QXR_INVALID_HANDLE,
         [&] { return m_pDevice->AsymDecrypt(kPrivateFile[0], none, 128, data, &length, 1); }},
        {"encrypt nothing", QXR_INVALID_HANDLE,
         [&] { return m_pDevice->PublicKeyEncrypt(kPublicFile[0], data, 0, data, &length, true); }},
        {"raw 100 bytes", QXR_INVALID_PARAM,
         [&] { return m_pDevice->PrivateKeyOperation(kPrivateFile[0], data, 100, data, &length); }},
        {"verify 200 bytes", QXR_INVALID_PARAM,
         [&] { return m_pDevice->VerifySign(data, 138, data, 20, data, 200); }},
        {"SM2 verify 33-byte hash", QXR_INVALID_PARAM,
         [&] { return m_pDevice->VerifySign(data, 68, data, 33, data, 64); }},
        {"key file verify 200 bytes", QXR_NOT_SUPPORTED,
         [&] { return m_pDevice->VerifyByKeyFile(kPublicFile[0], data, 20, data, 200); }},
        {"SM2 sign 20-byte hash", QXR_INVALID_PARAM,
         [&] { return m_pDevice->EccSignData(kPrivateFile[0], data, 20, data); }},
        {"SM2 sign 31-byte key", QXR_INVALID_PARAM,
         [&] { return m_pDevice->ExtEccSign(data, 31, data, 32, data); }},
        {"SM2 decrypt 257 bytes", QXR_INVALID_PARAM,
         [&] { return m_pDevice->EccDecrypt(kPrivateFile[0], &blob, data, &length); }},
        {"SM2 encrypt 255-bit key", QXR_INVALID_PARAM,
         [&] { return m_pDevice->ExtECCEncrypt(&publicKey, data, 16, data, &length); }},
        {"SM2 encrypt 257 bytes", QXR_INVALID_PARAM,
         [&] {
             ECCPUBLICKEYBLOB key{256, {}, {}};
             return m_pDevice->ExtECCEncrypt(&key, data, 257, data, &length);
         }},
        {"SM2 external decrypt into too small", QXR_BUFFER_TOO_SMALL,
         [&] {
             std::uint32_t small = 10;
             // A 20-byte plain text does not fit 10 bytes of room.
             return m_pDevice->ExtECCDecrypt(data, 32, data, 64, data, 20, data, 32, data, &small);
         }},
        {"agreement value of 31", QXR_INVALID_PARAM,
         [&] { return m_pDevice->GenerateAgreementDataWithECC(data, 31, data); }},
        {"agreement identifiers over the command", QXR_INVALID_PARAM,
         [&] {
             return m_pDevice->GenerateAgreementDataAndKeyWithECC(data, &length, 16, kPublicFile[1],
                                                                  kPrivateFile[1], data, data, data,
                                                                  id, 200, id, 100);
         }},
        {"agreement identifier of 256", QXR_INVALID_PARAM,
         [&] {
             // A 256-byte identifier is refused even though the other is 1 byte.
             return m_pDevice->GenerateKeyWithECC(data, &length, 16, kPublicFile[0],
                                                  kPrivateFile[0], data, 32, data, data, data, 256,
                                                  data, 1);
         }},
        {"agreement without identifier", QXR_INVALID_PARAM,
         [&] {
             // A zero-length identifier is refused.
             return m_pDevice->GenerateKeyWithECC(data, &length, 16, kPublicFile[0],
                                                  kPrivateFile[0], data, 32, data, data, data, 0,
                                                  data, 1);
         }},
        {"key pair of DES", QXR_INVALID_PARAM,
         [&] {
             return m_pDevice->GenAsymKeyPair(STD_ALG_DES, kPublicFile[0], kPrivateFile[0], &none,
                                              &length);
         }},
        {"handed-out pair of 1536 bits", QXR_INVALID_PARAM,
         [&] { return m_pDevice->GenExtRSAKey(1536, data, &length); }},
    };
    // The exchange count before and after shows every refusal happened before sending.
    const std::size_t before = Sent();
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
    EXPECT_EQ(Sent(), before);
}

// What a device object read of the key is answered again after another object's commands
// that changed no file, and read again, as the card has it now, after the other object
// replaced the key; the login it sees follows the other object's logout, verification and
// selection of the application.
TEST_P(DeviceAsymmetric, WhatAnObjectKnowsFollowsTheCardAfterAnotherObjectsCommands) {
    // Pair 0 gets a key that a second device object on the same card later uses and replaces.
    Generate(0, STD_ALG_RSA_1024);
    std::uint16_t dfId = 0;
    ASSERT_EQ(m_pDevice->GetCurrentDFFid(&dfId), QXR_OK);
    const Bytes first = Export(0);
    CVirtualCardDevice* otherTransport = nullptr;
    // A second device object with its own transport on the same virtual card.
    IDevice* other = Open(m_card, &otherTransport);
    ASSERT_NE(other, nullptr);

    const Bytes block = SignatureBlock(STD_ALG_SHA1, Random(20), 128);
    Bytes signature(128);
    std::uint32_t length = 128;
    ASSERT_EQ(other->RSASignData(kPrivateFile[0], block.data(), 128, signature.data(), &length),
              QXR_OK);
    // Clears the record so the check below covers only the next Export.
    m_pTransport->ForgetExchanges();
    // A signature by the other object changes no file, so this object answers from what it read
    // before, sending nothing.
    EXPECT_EQ(Export(0), first);
    EXPECT_TRUE(m_pTransport->Exchanges().empty()) << "a signature changes no file";

    std::uint8_t* replaced = nullptr;
    std::uint32_t replacedLength = 0;
    // The other object replaces pair 0's key, changing both key files.
    ASSERT_EQ(other->GenAsymKeyPair(STD_ALG_RSA_1024, kPublicFile[0], kPrivateFile[0], &replaced,
                                    &replacedLength),
              QXR_OK);
    other->FreeBuffer(&replaced);
    Bytes fromOther(266);
    auto otherLength = static_cast<std::uint32_t>(fromOther.size());
    ASSERT_EQ(other->ExportPublicKey(kPublicFile[0], fromOther.data(), &otherLength), QXR_OK);
    fromOther.resize(otherLength);
    // Now this object must read the key again and get the key the other object sees.
    const Bytes second = Export(0);
    EXPECT_NE(second, first);
    EXPECT_EQ(second, fromOther);

    // The login state this object reports follows each security change the other object makes.
    EXPECT_EQ(m_pDevice->IsPINCached(), 1);
    ASSERT_EQ(other->ClearSecureState(), QXR_OK);
    EXPECT_EQ(m_pDevice->IsPINCached(), 0);
    ASSERT_EQ(other->VerifyPIN(kUserPin, PIN_TYPE_USER), QXR_OK);
    EXPECT_EQ(m_pDevice->IsPINCached(), 1);
    ASSERT_EQ(other->SelectFile(kAppId), QXR_OK);
    EXPECT_EQ(m_pDevice->IsPINCached(), 0) << "selecting a DF resets the security state";
    other->Release();
}

// Runs every test once for each key setup, named by KeySetupName; GetParam().profile tells G1 from
// the others.
INSTANTIATE_TEST_SUITE_P(Profiles, DeviceAsymmetric, AllKeySetups(), KeySetupName);

}  // namespace
