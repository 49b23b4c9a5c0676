// Hashes and MACs of the built library on a served key: SM3 with the SM2 signer's value Z,
// SHA-1 and SHA-256 against OpenSSL's digests and curve, and CBC-MACs against OpenSSL's
// SM4 and the card's SM1.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "skf/crypto/ServedCryptoKey.h"

namespace {

// One-shot OpenSSL digest; the buffer is sized for the largest digest and cut to the length
// OpenSSL reports.
Bytes OpenSSLDigest(const EVP_MD* md, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr), 1);
    out.resize(length);
    return out;
}

// Fixed-width big-endian bytes with leading zeros; the EXPECT fails if the number needs more than
// size bytes.
Bytes BigEndian(const BIGNUM* number, int size) {
    Bytes out(static_cast<std::size_t>(size));
    EXPECT_EQ(BN_bn2binpad(number, out.data(), size), size);
    return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A public point on the SM2 curve and the signer's Z for an ID, computed from OpenSSL's
// curve parameters and SM3.
struct SignerKey {
    ECCPUBLICKEYBLOB blob{};
    Bytes x, y;

    SignerKey() {
        std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(
            EC_GROUP_new_by_curve_name(NID_sm2), EC_GROUP_free);
        std::unique_ptr<BIGNUM, decltype(&BN_free)> k(BN_new(), BN_free);
        // A fixed scalar, so the point and its Z are the same on every run; only the public point
        // is used.
        BN_set_word(k.get(), 0x123456789ABCDEFull);
        std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group.get()),
                                                                  EC_POINT_free);
        // Only the generator term is given, so this computes k·G; the null context lets OpenSSL
        // make its own.
        EC_POINT_mul(group.get(), point.get(), k.get(), nullptr, nullptr, nullptr);
        std::unique_ptr<BIGNUM, decltype(&BN_free)> bx(BN_new(), BN_free), by(BN_new(), BN_free);
        EC_POINT_get_affine_coordinates(group.get(), point.get(), bx.get(), by.get(), nullptr);
        x = BigEndian(bx.get(), 32);
        y = BigEndian(by.get(), 32);
        // SKF blobs hold each coordinate right-aligned in a 64-byte field, so a 256-bit point
        // fills bytes 32 to 63.
        blob.BitLen = 256;
        std::copy(x.begin(), x.end(), blob.XCoordinate + 32);
        std::copy(y.begin(), y.end(), blob.YCoordinate + 32);
    }

    // Z = SM3(ENTL || ID || a || b || xG || yG || x || y), with every curve value taken from
    // OpenSSL's SM2 group.
    Bytes Z(const Bytes& id) const {
        std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(
            EC_GROUP_new_by_curve_name(NID_sm2), EC_GROUP_free);
        std::unique_ptr<BIGNUM, decltype(&BN_free)> p(BN_new(), BN_free), a(BN_new(), BN_free),
            b(BN_new(), BN_free), gx(BN_new(), BN_free), gy(BN_new(), BN_free);
        EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), nullptr);
        EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), gx.get(),
                                        gy.get(), nullptr);
        const std::size_t bits = id.size() * 8;
        // ENTL is the ID's length in bits as two big-endian bytes: the 16-byte kId gives 128 bits,
        // 00 80; only the low 16 bits of bits are kept.
        const Bytes entl = {static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
        return OpenSSLDigest(EVP_sm3(),
                             Concat({entl, id, BigEndian(a.get(), 32), BigEndian(b.get(), 32),
                                     BigEndian(gx.get(), 32), BigEndian(gy.get(), 32), x, y}));
    }
};

const Bytes kId = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
// 100 bytes, not a multiple of any block size, which HashInParts splits 50 and 50.
const Bytes kMessage = Counting(100, 0x21);

class DigestMACTest : public ServedCryptoKey {
protected:
    // A null key or an empty ID is passed through as given; if the library refuses, the EXPECT
    // fails and nullptr comes back.
    HANDLE DigestInit(ULONG ulAlgID, const ECCPUBLICKEYBLOB* publicKey, const Bytes& id) {
        HANDLE hHash = nullptr;
        EXPECT_EQ(SKF_EXPORT(SKF_DigestInit)(
                      m_hDev, ulAlgID, const_cast<ECCPUBLICKEYBLOB*>(publicKey),
                      const_cast<BYTE*>(id.data()), static_cast<ULONG>(id.size()), &hHash),
                  SAR_OK);
        return hHash;
    }

    // Update in two pieces, then Final.
    Bytes HashInParts(HANDLE hHash, const Bytes& data) {
        // half is size / 2, so kMessage goes in as 50 and 50 bytes; 64 bytes of output room cover
        // every digest here.
        const std::size_t half = data.size() / 2;
        EXPECT_EQ(SKF_EXPORT(SKF_DigestUpdate)(hHash, const_cast<BYTE*>(data.data()),
                                               static_cast<ULONG>(half)),
                  SAR_OK);
        EXPECT_EQ(SKF_EXPORT(SKF_DigestUpdate)(hHash, const_cast<BYTE*>(data.data() + half),
                                               static_cast<ULONG>(data.size() - half)),
                  SAR_OK);
        Bytes out(64);
        ULONG length = static_cast<ULONG>(out.size());
        EXPECT_EQ(SKF_EXPORT(SKF_DigestFinal)(hHash, out.data(), &length), SAR_OK);
        out.resize(length);
        return out;
    }

    Bytes HashInOne(HANDLE hHash, const Bytes& data) {
        Bytes out(64);
        ULONG length = static_cast<ULONG>(out.size());
        EXPECT_EQ(SKF_EXPORT(SKF_Digest)(hHash, const_cast<BYTE*>(data.data()),
                                         static_cast<ULONG>(data.size()), out.data(), &length),
                  SAR_OK);
        out.resize(length);
        return out;
    }

    // Returns nullptr, after a failed EXPECT, if the library refuses the key or the parameters.
    HANDLE MacInit(HANDLE hKey, const Bytes& iv) {
        BLOCKCIPHERPARAM param = CipherParam(iv, 1);  // the MAC never pads
        HANDLE hMac = nullptr;
        EXPECT_EQ(SKF_EXPORT(SKF_MacInit)(hKey, &param, &hMac), SAR_OK);
        return hMac;
    }

    Bytes Mac(HANDLE hMac, const Bytes& data) {
        Bytes out(16);
        ULONG length = static_cast<ULONG>(out.size());
        EXPECT_EQ(SKF_EXPORT(SKF_Mac)(hMac, const_cast<BYTE*>(data.data()),
                                      static_cast<ULONG>(data.size()), out.data(), &length),
                  SAR_OK);
        out.resize(length);
        return out;
    }

    ULONG MacUpdate(HANDLE hMac, const Bytes& data) {
        return SKF_EXPORT(SKF_MacUpdate)(hMac, const_cast<BYTE*>(data.data()),
                                         static_cast<ULONG>(data.size()));
    }

    Bytes MacFinal(HANDLE hMac) {
        Bytes out(16);
        ULONG length = static_cast<ULONG>(out.size());
        EXPECT_EQ(SKF_EXPORT(SKF_MacFinal)(hMac, out.data(), &length), SAR_OK);
        out.resize(length);
        return out;
    }
};

// A CBC-MAC equals the last ciphertext block of CBC encryption over the same unpadded data with
// the same IV; cipher must hold at least 16 bytes.
Bytes LastBlock(const Bytes& cipher) { return Bytes(cipher.end() - 16, cipher.end()); }

}  // namespace

// With a public key and an ID, SM3 hashes Z || message, so signed_ is built the same way in
// software.
TEST_F(DigestMACTest, DigestsAgreeWithOpenSSLAndSM3TakesTheSignersZ) {
    ASSERT_NO_FATAL_FAILURE(ConnectKey());
    const SignerKey signer;
    const Bytes signed_ = OpenSSLDigest(EVP_sm3(), Concat({signer.Z(kId), kMessage}));
    EXPECT_EQ(HashInParts(DigestInit(SGD_SM3, &signer.blob, kId), kMessage), signed_);
    EXPECT_EQ(HashInOne(DigestInit(SGD_SM3, &signer.blob, kId), kMessage), signed_);

    struct Case {
        ULONG ulAlgID;
        const EVP_MD* (*md)();
    };
    for (const Case& c :
         {Case{SGD_SM3, EVP_sm3}, Case{SGD_SHA1, EVP_sha1}, Case{SGD_SHA256, EVP_sha256}}) {
        SCOPED_TRACE(c.ulAlgID);
        const Bytes expected = OpenSSLDigest(c.md(), kMessage);
        EXPECT_EQ(HashInParts(DigestInit(c.ulAlgID, nullptr, {}), kMessage), expected);
        EXPECT_EQ(HashInOne(DigestInit(c.ulAlgID, nullptr, {}), kMessage), expected);
        // An ID of length 0 asks for no Z, whatever the key; SHA never takes Z.
        EXPECT_EQ(HashInOne(DigestInit(c.ulAlgID, &signer.blob, {}), kMessage), expected);
        // SM3 with an ID is the Z case already checked above.
        if (c.ulAlgID != SGD_SM3) {
            EXPECT_EQ(HashInOne(DigestInit(c.ulAlgID, &signer.blob, kId), kMessage), expected);
        }
    }
}

TEST_F(DigestMACTest, DigestInitRefusesWhatItCannotHash) {
    ASSERT_NO_FATAL_FAILURE(ConnectKey());
    auto digestInit = SKF_EXPORT(SKF_DigestInit);
    SignerKey signer;
    Bytes id = kId;
    ECCPUBLICKEYBLOB wide = signer.blob;
    // A BitLen over 512 must be refused.
    wide.BitLen = 520;
    const Bytes longId(8192, 'a');
    struct Case {
        const char* name;
        ULONG ulAlgID;
        ECCPUBLICKEYBLOB* publicKey;
        BYTE* id;
        ULONG idLength;
    };
    // Each row breaks one rule: an ID length with no ID, SM3 with an ID but no key, an unknown
    // algorithm, a key wider than 512 bits, and an ID whose 65536 bits overflow the two-byte ENTL;
    // 8191 bytes give 65528 bits, the most that fits.
    for (const Case& c : {Case{"null ID", SGD_SM3, &signer.blob, nullptr, 16},
                          Case{"null key", SGD_SM3, nullptr, id.data(), 16},
                          Case{"algorithm 3", 3, nullptr, nullptr, 0},
                          Case{"key above 512 bits", SGD_SM3, &wide, id.data(), 16},
                          Case{"ID of 8192 bytes", SGD_SM3, &signer.blob,
                               const_cast<BYTE*>(longId.data()), 8192}}) {
        HANDLE hHash = nullptr;
        EXPECT_EQ(digestInit(m_hDev, c.ulAlgID, c.publicKey, c.id, c.idLength, &hHash),
                  SAR_INVALIDPARAMERR)
            << c.name;
        EXPECT_EQ(hHash, nullptr) << c.name;
    }
    // A null out-handle is refused even for a plain SM3 hash.
    EXPECT_EQ(digestInit(m_hDev, SGD_SM3, nullptr, nullptr, 0, nullptr), SAR_INVALIDPARAMERR);
    // The longest ID whose bit length fits ENTL is taken.
    EXPECT_NE(DigestInit(SGD_SM3, &signer.blob, Bytes(8191, 'a')), nullptr);
}

TEST_F(DigestMACTest, AFinishedHashAnswersObjErr) {
    ASSERT_NO_FATAL_FAILURE(ConnectKey());
    auto digest = SKF_EXPORT(SKF_Digest);
    auto digestFinal = SKF_EXPORT(SKF_DigestFinal);
    Bytes data = kMessage;
    Bytes out(32);

    const HANDLE hHash = DigestInit(SGD_SM3, nullptr, {});
    ASSERT_EQ(SKF_EXPORT(SKF_DigestUpdate)(hHash, data.data(), 10), SAR_OK);
    ULONG length = 0;
    // A null output asks only for the length, 32 for SM3, and leaves the hash open.
    EXPECT_EQ(digestFinal(hHash, nullptr, &length), SAR_OK);
    EXPECT_EQ(length, 32u);
    length = 16;
    EXPECT_EQ(digestFinal(hHash, out.data(), &length), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 16u) << "written back on success only";
    // A null length pointer is refused while the hash is still open.
    EXPECT_EQ(digestFinal(hHash, out.data(), nullptr), SAR_INVALIDPARAMERR);
    length = 32;
    // The hash still finishes after the refusals, over only the 10 updated bytes.
    EXPECT_EQ(digestFinal(hHash, out.data(), &length), SAR_OK);
    EXPECT_EQ(out, OpenSSLDigest(EVP_sm3(), Bytes(data.begin(), data.begin() + 10)));
    length = 32;
    // Once finished, the handle still exists but takes no more work.
    EXPECT_EQ(digest(hHash, data.data(), 10, out.data(), &length), SAR_OBJERR);

    // SHA-1 after an update cannot be finished in one part; SM3 can (Z comes that way).
    const HANDLE hSha1 = DigestInit(SGD_SHA1, nullptr, {});
    ASSERT_EQ(SKF_EXPORT(SKF_DigestUpdate)(hSha1, data.data(), 10), SAR_OK);
    length = 32;
    EXPECT_EQ(digest(hSha1, data.data(), 10, out.data(), &length), SAR_OBJERR);
    // Null data with a nonzero length is refused; after CloseHandle the handle is unknown.
    EXPECT_EQ(SKF_EXPORT(SKF_DigestUpdate)(hSha1, nullptr, 10), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_EXPORT(SKF_CloseHandle)(hSha1), SAR_OK);
    EXPECT_EQ(SKF_EXPORT(SKF_DigestUpdate)(hSha1, data.data(), 10), SAR_INVALIDHANDLEERR);
}

TEST_F(DigestMACTest, MacsAreTheLastBlockOfCBC) {
    ASSERT_NO_FATAL_FAILURE(ConnectKey());
    const Bytes key = Counting(16, 0x61);
    const Bytes iv = Counting(16, 0xC0);
    const Bytes data = Counting(48, 0x03);
    // 48 bytes are three SM4 blocks, so no padding is needed and the expected MAC is the third
    // ciphertext block.
    const Bytes expected = LastBlock(OpenSSLCipher(EVP_sm4_cbc(), key, iv, data, true));
    // Keys set for SM4-CBC and for SM4-MAC can both compute a MAC, and they give the same result.
    for (ULONG ulAlgID : {ULONG{SGD_SM4_CBC}, ULONG{SGD_SM4_MAC}}) {
        SCOPED_TRACE(ulAlgID);
        const HANDLE hKey = SetKey(ulAlgID, key);
        EXPECT_EQ(Mac(MacInit(hKey, iv), data), expected);
        const HANDLE hMac = MacInit(hKey, iv);
        for (std::size_t at : {std::size_t{0}, std::size_t{7}, std::size_t{30}}) {
            // The pieces are [0,7), [7,30) and [30,48), that is 7, 23 and 18 bytes, none ending on
            // a block boundary, so the MAC must carry partial blocks between updates.
            const std::size_t end = at == 30 ? data.size() : (at == 0 ? 7 : 30);
            EXPECT_EQ(MacUpdate(hMac, Bytes(data.begin() + at, data.begin() + end)), SAR_OK);
        }
        EXPECT_EQ(MacFinal(hMac), expected);
    }

    // On the card: SM1's MAC is the last block of the card's own SM1-CBC, and of the
    // virtual key's stand-in for it.
    ASSERT_NO_FATAL_FAILURE(OpenApplication());
    // SM1 keys are set after an application is opened, and the MAC is checked against the card's
    // own SM1-CBC output.
    const HANDLE hSM1 = SetKey(SGD_SM1_CBC, key);
    const Bytes cardCipher = Encrypt(hSM1, CipherParam(iv, 0), data);
    ASSERT_EQ(cardCipher.size(), data.size());
    // On this served key, the card's SM1-CBC output equals OpenSSL's Camellia-128-CBC under the
    // same key and IV.
    EXPECT_EQ(cardCipher, OpenSSLCipher(EVP_camellia_128_cbc(), key, iv, data, true));
    EXPECT_EQ(Mac(MacInit(hSM1, iv), data), LastBlock(cardCipher));
    const HANDLE hSM1Mac = SetKey(SGD_SM1_MAC, key);
    EXPECT_EQ(Mac(MacInit(hSM1Mac, iv), data), LastBlock(cardCipher));
}

TEST_F(DigestMACTest, AMacNeedsWholeBlocksAndEndsOnce) {
    ASSERT_NO_FATAL_FAILURE(ConnectKey());
    const Bytes key = Counting(16, 0x61);
    const Bytes iv = Counting(16, 0xC0);
    const Bytes data = Counting(32, 0x03);
    const Bytes expected = LastBlock(OpenSSLCipher(EVP_sm4_cbc(), key, iv, data, true));
    const HANDLE hKey = SetKey(SGD_SM4_CBC, key);
    auto macFinal = SKF_EXPORT(SKF_MacFinal);
    Bytes out(16);

    // 20 bytes are no whole blocks: Final refuses and the MAC goes on; a length query too.
    HANDLE hMac = MacInit(hKey, iv);
    ASSERT_EQ(MacUpdate(hMac, Bytes(data.begin(), data.begin() + 20)), SAR_OK);
    ULONG length = 16;
    // 20 bytes are one block plus 4; the next update brings the total to 32, two whole blocks.
    EXPECT_EQ(macFinal(hMac, out.data(), &length), SAR_INVALIDPARAMERR);
    ASSERT_EQ(MacUpdate(hMac, Bytes(data.begin() + 20, data.end())), SAR_OK);
    length = 0;
    // A length query reports 16 without ending the MAC.
    EXPECT_EQ(macFinal(hMac, nullptr, &length), SAR_OK);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(macFinal(hMac, out.data(), nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(MacFinal(hMac), expected);
    length = 16;
    // After Final the MAC is finished, and any further Final fails.
    EXPECT_EQ(macFinal(hMac, out.data(), &length), SAR_FAIL) << "finished";

    // No data at all.
    hMac = MacInit(hKey, iv);
    length = 16;
    // A single-part MAC over 0 bytes is refused.
    EXPECT_EQ(SKF_EXPORT(SKF_Mac)(hMac, out.data(), 0, out.data(), &length), SAR_INVALIDPARAMERR);
    // An empty update is accepted but adds no data, so Final is still refused.
    ASSERT_EQ(MacUpdate(hMac, {}), SAR_OK);
    EXPECT_EQ(macFinal(hMac, out.data(), &length), SAR_INVALIDPARAMERR);
    length = 16;
    EXPECT_EQ(SKF_EXPORT(SKF_Mac)(hMac, const_cast<BYTE*>(data.data()), 32, out.data(), &length),
              SAR_FAIL)
        << "single part after an update";

    // A MAC outlives its key's handle.
    hMac = MacInit(hKey, iv);
    // Closing the key handle does not end a MAC begun on it, but the closed handle cannot start
    // another.
    EXPECT_EQ(SKF_EXPORT(SKF_CloseHandle)(hKey), SAR_OK);
    ASSERT_EQ(MacUpdate(hMac, data), SAR_OK);
    EXPECT_EQ(MacFinal(hMac), expected);
    BLOCKCIPHERPARAM param = CipherParam(iv, 0);
    HANDLE hOther = nullptr;
    EXPECT_EQ(SKF_EXPORT(SKF_MacInit)(hKey, &param, &hOther), SAR_INVALIDHANDLEERR);
}

// The MAC's chain lives in its key's engine: whatever else runs on the key in between takes
// it, and the MAC answers SAR_NOTINITIALIZEERR instead of a MAC; the other operation goes on.
TEST_F(DigestMACTest, AMacWhoseKeyRanAnotherOperationGivesNoMac) {
    ASSERT_NO_FATAL_FAILURE(ConnectKey());
    const Bytes key = Counting(16, 0x61);
    const Bytes iv = Counting(16, 0xC0);
    const Bytes data = Counting(32, 0x03);
    const Bytes plain = Counting(16, 0x40);
    enum class Between { Encryption, EncryptInit, DecryptInit, AnotherMac };
    const struct {
        Between between;
        const char* name;
    } cases[] = {
        {Between::Encryption, "SKF_EncryptInit and SKF_Encrypt on the key"},
        {Between::EncryptInit, "SKF_EncryptInit on the key"},
        {Between::DecryptInit, "SKF_DecryptInit on the key"},
        {Between::AnotherMac, "another MAC of the key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with a fresh key and MAC, and the MAC already holds one block when the
        // other operation runs.
        const HANDLE hKey = SetKey(SGD_SM4_CBC, key);
        const HANDLE hMac = MacInit(hKey, iv);
        ASSERT_EQ(MacUpdate(hMac, Bytes(data.begin(), data.begin() + 16)), SAR_OK);
        BLOCKCIPHERPARAM param = CipherParam(iv, 0);
        HANDLE hOther = nullptr;
        switch (c.between) {
            case Between::Encryption:
                EXPECT_EQ(Encrypt(hKey, param, plain),
                          OpenSSLCipher(EVP_sm4_cbc(), key, iv, plain, true));
                break;
            case Between::EncryptInit:
                ASSERT_EQ(SKF_EXPORT(SKF_EncryptInit)(hKey, param), SAR_OK);
                break;
            case Between::DecryptInit:
                ASSERT_EQ(SKF_EXPORT(SKF_DecryptInit)(hKey, param), SAR_OK);
                break;
            case Between::AnotherMac:
                ASSERT_EQ(SKF_EXPORT(SKF_MacInit)(hKey, &param, &hOther), SAR_OK);
                break;
        }

        // The output is prefilled with 0xEE so that an unwritten buffer can be told apart.
        Bytes out(16, 0xEE);
        ULONG length = static_cast<ULONG>(out.size());
        EXPECT_EQ(SKF_EXPORT(SKF_MacFinal)(hMac, out.data(), &length), SAR_NOTINITIALIZEERR);
        EXPECT_EQ(out, Bytes(16, 0xEE)) << "no MAC";
        EXPECT_EQ(MacUpdate(hMac, data), SAR_FAIL) << "the MAC has ended";
        // Only the AnotherMac case sets hOther; that MAC starts from the IV and covers all 32
        // bytes by itself.
        if (hOther) {
            ASSERT_EQ(MacUpdate(hOther, data), SAR_OK);
            EXPECT_EQ(MacFinal(hOther),
                      LastBlock(OpenSSLCipher(EVP_sm4_cbc(), key, iv, data, true)))
                << "the later MAC holds the key";
        }
    }
}

TEST_F(DigestMACTest, MacInitRefusesKeysAndParametersItCannotUse) {
    ASSERT_NO_FATAL_FAILURE(ConnectKey());
    ASSERT_NO_FATAL_FAILURE(OpenApplication());
    auto macInit = SKF_EXPORT(SKF_MacInit);
    const Bytes key = Counting(16, 0x61);
    BLOCKCIPHERPARAM param = CipherParam(Counting(16, 0), 0);
    HANDLE hMac = nullptr;
    // ECB, OFB, 3DES-CBC and SM1-ECB keys are refused; only CBC and MAC keys can start a MAC.
    for (ULONG ulAlgID :
         {ULONG{SGD_SM4_ECB}, ULONG{SGD_SM4_OFB}, ULONG{SGD_3DES_16_CBC}, ULONG{SGD_SM1_ECB}}) {
        EXPECT_EQ(macInit(SetKey(ulAlgID, key), &param, &hMac), SAR_INVALIDPARAMERR) << ulAlgID;
        EXPECT_EQ(hMac, nullptr);
    }
    const HANDLE hKey = SetKey(SGD_SM4_CBC, key);
    BLOCKCIPHERPARAM longIV = param;
    // An IV length of 33, a null parameter block and a null out-handle are each refused, and hMac
    // is never set.
    longIV.IVLen = 33;
    EXPECT_EQ(macInit(hKey, &longIV, &hMac), SAR_INVALIDPARAMERR);
    EXPECT_EQ(macInit(hKey, nullptr, &hMac), SAR_INVALIDPARAMERR);
    EXPECT_EQ(macInit(hKey, &param, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(hMac, nullptr);
}
