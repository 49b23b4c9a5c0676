// The GM conversions: RSA key texts against keys made by OpenSSL, the device information,
// the rights and algorithm checks, and input that would lead outside the fields.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "skf/KeyTextInput.h"
#include "skf/frame/QXK310GMUtil.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The values of an RSA key made by OpenSSL, big-endian in their sizes: n and d of BitLen / 8
// bytes, the CRT values of BitLen / 16, e of 4.
struct RsaKey {
    // bits is the key size the key was made with, and each Bytes field below is sized from it.
    int bits = 0;
    Bytes n, e, d, p, q, dp, dq, qinv;
};

// Reads one named RSA value of key into exactly size big-endian bytes. BN_bn2binpad zero-pads on
// the left and fails if the value needs more than size bytes. EXPECT is used rather than ASSERT
// because this helper returns a value, so a failure is recorded and the test goes on with what was
// read.
Bytes Param(EVP_PKEY* key, const char* name, int size) {
    BIGNUM* value = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &value), 1) << name;
    Bytes bytes(size);
    EXPECT_EQ(BN_bn2binpad(value, bytes.data(), size), size) << name;
    BN_free(value);
    return bytes;
}

// Each key size is generated once and kept in the static map, so every test of the binary that
// asks for the same size gets the same key. References stay valid because std::map never moves its
// nodes on insertion.
const RsaKey& OpenSSLKey(int bits) {
    static std::map<int, RsaKey> keys;
    auto found = keys.find(bits);
    if (found != keys.end()) return found->second;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(bits), EVP_PKEY_free);
    EXPECT_NE(key, nullptr);
    RsaKey& made = keys[bits];
    made.bits = bits;
    made.n = Param(key.get(), OSSL_PKEY_PARAM_RSA_N, bits / 8);
    // e gets a fixed 4-byte field, so a short exponent comes back with leading zero bytes.
    made.e = Param(key.get(), OSSL_PKEY_PARAM_RSA_E, 4);
    made.d = Param(key.get(), OSSL_PKEY_PARAM_RSA_D, bits / 8);
    // Primes and CRT values are half the modulus size: 64 bytes for 1024 bits, 128 for 2048.
    made.p = Param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, bits / 16);
    made.q = Param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, bits / 16);
    made.dp = Param(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, bits / 16);
    made.dq = Param(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, bits / 16);
    made.qinv = Param(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, bits / 16);
    return made;
}

// Any size other than 1024 maps to the 2048-bit algorithm.
STDALGID AlgorithmOf(int bits) { return bits == 1024 ? STD_ALG_RSA_1024 : STD_ALG_RSA_2048; }

// value right-aligned in a field of size bytes.
template <std::size_t N>
Bytes Field(const std::uint8_t (&field)[N]) {
    // Copies the whole array, leading zero bytes included, so a comparison checks the full field.
    return Bytes(field, field + N);
}
// value must not be longer than size, or size - value.size() wraps around.
Bytes RightAligned(const Bytes& value, std::size_t size) {
    Bytes field(size - value.size(), 0);
    field.insert(field.end(), value.begin(), value.end());
    return field;
}

template <std::size_t N>
void Put(std::uint8_t (&field)[N], const Bytes& value) {
    // Writes value into the last value.size() bytes of field; the bytes before it keep what they
    // held. value must not be longer than N.
    std::memcpy(field + N - value.size(), value.data(), value.size());
}

RSAPUBLICKEYBLOB PublicBlob(const RsaKey& key) {
    // Zero-initialised, so every field's leading bytes are zero, as RightAligned expects.
    RSAPUBLICKEYBLOB blob{};
    blob.AlgID = SGD_RSA;
    blob.BitLen = key.bits;
    Put(blob.Modulus, key.n);
    Put(blob.PublicExponent, key.e);
    return blob;
}

RSAPRIVATEKEYBLOB PrivateBlob(const RsaKey& key) {
    RSAPRIVATEKEYBLOB blob{};
    blob.AlgID = SGD_RSA;
    blob.BitLen = key.bits;
    Put(blob.Modulus, key.n);
    Put(blob.PublicExponent, key.e);
    Put(blob.PrivateExponent, key.d);
    Put(blob.Prime1, key.p);
    Put(blob.Prime2, key.q);
    Put(blob.Prime1Exponent, key.dp);
    Put(blob.Prime2Exponent, key.dq);
    Put(blob.Coefficient, key.qinv);
    return blob;
}

// Appends tag, then the length big-endian in lengthSize bytes (only 1 or 2), then the value. With
// lengthSize 1 only the low byte of the size is written, so the 256-byte n and d of a 2048-bit key
// carry a length byte of 0.
void AppendItem(Bytes* text, char tag, const Bytes& value, std::size_t lengthSize) {
    text->push_back(static_cast<std::uint8_t>(tag));
    if (lengthSize == 2) text->push_back(static_cast<std::uint8_t>(value.size() >> 8));
    text->push_back(static_cast<std::uint8_t>(value.size()));
    text->insert(text->end(), value.begin(), value.end());
}

// 'n' and 'e' with 2-byte lengths, as the device layer hands public keys back.
Bytes PublicText(const RsaKey& key) {
    Bytes text;
    AppendItem(&text, 'n', key.n, 2);
    AppendItem(&text, 'e', key.e, 2);
    return text;
}

// The key pair as the key generates it, each item with a 1-byte length.
Bytes GeneratedPairText(const RsaKey& key) {
    Bytes text;
    // The order is n, d, p, q, P, Q, I, e; the refusal tests below count offsets from it.
    for (auto [tag, value] : {std::pair{'n', &key.n},
                              {'d', &key.d},
                              {'p', &key.p},
                              {'q', &key.q},
                              {'P', &key.dp},
                              {'Q', &key.dq},
                              {'I', &key.qinv},
                              {'e', &key.e}})
        AppendItem(&text, tag, *value, 1);
    return text;
}

class GMKeyTextTest : public testing::TestWithParam<int> {
protected:
    // Every test of the fixture works with the cached key of the size that
    // INSTANTIATE_TEST_SUITE_P gives it.
    const RsaKey& Key() const { return OpenSSLKey(GetParam()); }
};

}  // namespace

TEST_P(GMKeyTextTest, PublicKeyTextCarriesNAndE) {
    const RSAPUBLICKEYBLOB blob = PublicBlob(Key());
    std::uint32_t length = 0;
    // A null buffer asks only for the length.
    ASSERT_EQ(GetTLVDataFromPubKey(AlgorithmOf(Key().bits), &blob, nullptr, &length), QXR_OK);
    // For 1024 bits: 'n', a 2-byte length and 128 bytes make 131; 'e', a 2-byte length and 4 bytes
    // make 7; 138 in all. For 2048 the modulus is 256 bytes, so 266.
    EXPECT_EQ(length, Key().bits == 1024 ? 138u : 266u);

    // The vector is exactly as long as the length passed in, so a write past it lands outside the
    // vector.
    Bytes text(length - 1);
    std::uint32_t shortLength = length - 1;
    EXPECT_EQ(GetTLVDataFromPubKey(AlgorithmOf(Key().bits), &blob, text.data(), &shortLength),
              QXR_BUFFER_TOO_SMALL);
    // A refused call leaves the caller's length as passed.
    EXPECT_EQ(shortLength, length - 1);

    text.resize(length);
    ASSERT_EQ(GetTLVDataFromPubKey(AlgorithmOf(Key().bits), &blob, text.data(), &length), QXR_OK);
    EXPECT_EQ(text, PublicText(Key()));
}

TEST_P(GMKeyTextTest, PublicKeyTextReadsBackIntoABlob) {
    const Bytes text = PublicText(Key());
    RSAPUBLICKEYBLOB blob;
    // Every byte the reader does not write stays 0xAB, so the right-aligned compare also checks
    // that the leading zeros of Modulus are written.
    std::memset(&blob, 0xAB, sizeof blob);
    ASSERT_EQ(_GetPubKeyFromTVLData(AlgorithmOf(Key().bits), text.data(), text.size(), &blob),
              QXR_OK);
    // Packed fields are compared as copies.
    EXPECT_EQ(ULONG{blob.AlgID}, static_cast<ULONG>(SGD_RSA));
    EXPECT_EQ(ULONG{blob.BitLen}, static_cast<ULONG>(Key().bits));
    EXPECT_EQ(Field(blob.Modulus), RightAligned(Key().n, MAX_RSA_MODULUS_LEN));
    EXPECT_EQ(Field(blob.PublicExponent), Key().e);

    // The bit length comes from the algorithm, whatever the text carries.
    const STDALGID other = Key().bits == 1024 ? STD_ALG_RSA_2048 : STD_ALG_RSA_1024;
    // The same blob and text are read again with the other RSA algorithm.
    ASSERT_EQ(_GetPubKeyFromTVLData(other, text.data(), text.size(), &blob), QXR_OK);
    EXPECT_EQ(ULONG{blob.BitLen}, Key().bits == 1024 ? 2048u : 1024u);
}

TEST_P(GMKeyTextTest, PrivateKeyTextCarriesTheCRTValues) {
    const RSAPRIVATEKEYBLOB blob = PrivateBlob(Key());
    std::uint32_t length = 0;
    ASSERT_EQ(GetTLVDataFromPriKey(AlgorithmOf(Key().bits), &blob, nullptr, &length), QXR_OK);
    // Five items of tag, 1-byte length and a half-size value: 5 × (2 + 64) = 330 for 1024 bits, 5
    // × (2 + 128) = 650 for 2048.
    EXPECT_EQ(length, Key().bits == 1024 ? 330u : 650u);

    // The buffer is full size, but the length passed in is one short.
    Bytes text(length);
    std::uint32_t shortLength = length - 1;
    EXPECT_EQ(GetTLVDataFromPriKey(AlgorithmOf(Key().bits), &blob, text.data(), &shortLength),
              QXR_BUFFER_TOO_SMALL);
    ASSERT_EQ(GetTLVDataFromPriKey(AlgorithmOf(Key().bits), &blob, text.data(), &length), QXR_OK);
    // The private text holds only p, q, dp, dq and qinv with 1-byte lengths; n, e and d are not
    // written.
    Bytes expected;
    for (auto [tag, value] : {std::pair{'p', &Key().p},
                              {'q', &Key().q},
                              {'P', &Key().dp},
                              {'Q', &Key().dq},
                              {'I', &Key().qinv}})
        AppendItem(&expected, tag, *value, 1);
    EXPECT_EQ(text, expected);
}

TEST_P(GMKeyTextTest, AGeneratedPairTextFillsTheWholePrivateBlob) {
    const Bytes text = GeneratedPairText(Key());
    RSAPRIVATEKEYBLOB blob;
    std::memset(&blob, 0xAB, sizeof blob);
    ASSERT_EQ(GetRSAPriKeyFromTVLData(AlgorithmOf(Key().bits), text.data(), text.size(), &blob),
              QXR_OK);
    const RSAPRIVATEKEYBLOB expected = PrivateBlob(Key());
    // The whole blob, filled with 0xAB before the call, must equal the zero-initialised
    // PrivateBlob byte for byte, so every field and every leading zero must be written.
    EXPECT_EQ(std::memcmp(&blob, &expected, sizeof blob), 0);
}

INSTANTIATE_TEST_SUITE_P(RSA, GMKeyTextTest, testing::Values(1024, 2048));

TEST(GMKeyTextRefusalTest, InputThatWouldLeadOutsideTheFieldsIsRefused) {
    const RsaKey& key = OpenSSLKey(1024);

    // Every text cut short, in a buffer of exactly its length (ASan sees any read beyond).
    const Bytes publicText = PublicText(key);
    const Bytes pairText = GeneratedPairText(key);
    // Every proper prefix, from one byte up to all but the last, must be refused.
    for (std::size_t cut = 1; cut < publicText.size(); ++cut) {
        const Bytes shorter(publicText.begin(), publicText.begin() + cut);
        RSAPUBLICKEYBLOB blob;
        std::memset(&blob, 0xAB, sizeof blob);
        ASSERT_EQ(_GetPubKeyFromTVLData(STD_ALG_RSA_1024, shorter.data(), shorter.size(), &blob),
                  QXR_INVALID_KEY_BLOB)
            << cut;
        // The refusal comes before anything is written into the blob.
        EXPECT_EQ(ULONG{blob.BitLen}, 0xABABABABu) << "the blob stays untouched";
    }
    // These blobs are not checked for being untouched, because the pair reader fills items as it
    // goes.
    for (std::size_t cut = 1; cut < pairText.size(); ++cut) {
        const Bytes shorter(pairText.begin(), pairText.begin() + cut);
        RSAPRIVATEKEYBLOB blob{};
        ASSERT_EQ(GetRSAPriKeyFromTVLData(STD_ALG_RSA_1024, shorter.data(), shorter.size(), &blob),
                  QXR_INVALID_KEY_BLOB)
            << cut;
    }

    // A modulus longer than its field.
    Bytes longModulus;
    // 257 bytes is one more than the 256-byte modulus of a 2048-bit key.
    AppendItem(&longModulus, 'n', Bytes(257, 0x5A), 2);
    AppendItem(&longModulus, 'e', key.e, 2);
    RSAPUBLICKEYBLOB publicBlob{};
    EXPECT_EQ(_GetPubKeyFromTVLData(STD_ALG_RSA_2048, longModulus.data(), longModulus.size(),
                                    &publicBlob),
              QXR_INVALID_KEY_BLOB);

    // Bit lengths the fields cannot hold.
    for (ULONG bits : {0u, 1000u, 4096u, 0xFFFFFFF8u}) {
        RSAPUBLICKEYBLOB blob = PublicBlob(key);
        blob.BitLen = bits;
        std::uint32_t length = 0;
        EXPECT_EQ(GetTLVDataFromPubKey(STD_ALG_RSA_1024, &blob, nullptr, &length),
                  QXR_INVALID_KEY_BLOB)
            << bits;
        RSAPRIVATEKEYBLOB privateBlob = PrivateBlob(key);
        privateBlob.BitLen = bits;
        EXPECT_EQ(GetTLVDataFromPriKey(STD_ALG_RSA_1024, &privateBlob, nullptr, &length),
                  QXR_INVALID_PARAM)
            << bits;
    }

    // Algorithms and blobs these functions do not take.
    const RSAPUBLICKEYBLOB blob = PublicBlob(key);
    const RSAPRIVATEKEYBLOB privateBlob = PrivateBlob(key);
    std::uint32_t length = 0;
    EXPECT_EQ(GetTLVDataFromPubKey(STD_ALG_SM2, &blob, nullptr, &length), QXR_ALG_NOT_SUPPORTED);
    // A null blob gets the same answer as an unsupported algorithm.
    EXPECT_EQ(GetTLVDataFromPubKey(STD_ALG_RSA_1024, nullptr, nullptr, &length),
              QXR_ALG_NOT_SUPPORTED);
    EXPECT_EQ(GetTLVDataFromPriKey(STD_ALG_SM2, &privateBlob, nullptr, &length),
              QXR_ALG_NOT_SUPPORTED);
    EXPECT_EQ(GetTLVDataFromPriKey(STD_ALG_RSA_1024, nullptr, nullptr, &length),
              QXR_ALG_NOT_SUPPORTED);
    RSAPRIVATEKEYBLOB out{};
    // Here the pair reader answers QXR_INVALID_PARAM, while the public reader below answers
    // QXR_ALG_NOT_SUPPORTED for an algorithm it does not take.
    EXPECT_EQ(GetRSAPriKeyFromTVLData(STD_ALG_SM2, pairText.data(), pairText.size(), &out),
              QXR_INVALID_PARAM);
    RSAPUBLICKEYBLOB publicOut{};
    EXPECT_EQ(_GetPubKeyFromTVLData(STD_ALG_SHA1, publicText.data(), publicText.size(), &publicOut),
              QXR_ALG_NOT_SUPPORTED);
}

TEST(GMKeyTextRefusalTest, WrongTagsAreRefusedAndAPairTextLeavesWhatItFilled) {
    const RsaKey& key = OpenSSLKey(1024);
    // Offset 0 is the 'n' tag. The 'e' tag follows the tag, the 2-byte length and the modulus, at
    // 3 + 128 = 131 for a 1024-bit key.
    for (std::size_t at : {std::size_t{0}, 3 + key.n.size()}) {
        Bytes text = PublicText(key);
        text[at] = 'x';
        RSAPUBLICKEYBLOB blob{};
        EXPECT_EQ(_GetPubKeyFromTVLData(STD_ALG_RSA_1024, text.data(), text.size(), &blob),
                  QXR_INVALID_KEY_BLOB)
            << at;
    }

    Bytes text = GeneratedPairText(key);
    // With 1-byte lengths: 2 + 128 bytes of n, then 2 + 128 bytes of d, put 'p' at offset 260.
    text[2 + key.n.size() + 2 + key.d.size()] = 'x';  // the 'p'
    RSAPRIVATEKEYBLOB blob{};
    EXPECT_EQ(GetRSAPriKeyFromTVLData(STD_ALG_RSA_1024, text.data(), text.size(), &blob),
              QXR_INVALID_KEY_BLOB);
    // n and d were written before the bad tag was met and stay in the blob; Prime1 keeps the zeros
    // of blob{}.
    EXPECT_EQ(Field(blob.Modulus), RightAligned(key.n, MAX_RSA_MODULUS_LEN));
    EXPECT_EQ(Field(blob.PrivateExponent), RightAligned(key.d, MAX_RSA_MODULUS_LEN));
    EXPECT_EQ(Field(blob.Prime1), Bytes(MAX_RSA_MODULUS_LEN / 2, 0));
}

TEST(GMKeyTextRefusalTest, ReadersHoldOnDamagedAndArbitraryTexts) {
    Bytes sm2;
    AppendItem(&sm2, 'x', Bytes(32, 0x11), 2);
    AppendItem(&sm2, 'y', Bytes(32, 0x22), 2);
    const std::vector<Bytes> texts = {PublicText(OpenSSLKey(1024)), PublicText(OpenSSLKey(2048)),
                                      GeneratedPairText(OpenSSLKey(1024)),
                                      GeneratedPairText(OpenSSLKey(2048)), sm2};
    // A fixed seed makes a failing round repeat the same way on every run.
    std::mt19937 random(20260116);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 20000; ++round) {
        Bytes text = texts[round % texts.size()];
        // The new size runs from 1 to 8 bytes past the original, so texts are cut short or get
        // zero bytes appended.
        text.resize(std::uniform_int_distribution<std::size_t>(1, text.size() + 8)(random));
        // Rounds overwrite 0, 1, 2 or 3 bytes in turn.
        for (int flips = round % 4; flips > 0; --flips) {
            text[std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(random)] =
                static_cast<std::uint8_t>(byte(random));
        }
        ASSERT_TRUE(ReadKeyTextInput(text.data(), text.size())) << "round " << round;
        // After the damaged text, the same length of wholly random bytes is tried as well.
        for (std::uint8_t& b : text) b = static_cast<std::uint8_t>(byte(random));
        ASSERT_TRUE(ReadKeyTextInput(text.data(), text.size())) << "random, round " << round;
    }
}

TEST(GMKeyTextSM2Test, AnSM2PublicKeyTextBecomesAnECCBlob) {
    Bytes x(32), y(32);
    for (int i = 0; i < 32; ++i) {
        x[i] = static_cast<std::uint8_t>(i + 1);
        // y runs downward from 0xF0 to 0xD1, so x and y differ in every byte.
        y[i] = static_cast<std::uint8_t>(0xF0 - i);
    }
    Bytes text;
    AppendItem(&text, 'x', x, 2);
    AppendItem(&text, 'y', y, 2);
    ECCPUBLICKEYBLOB blob{};
    ASSERT_EQ(_GetPubKeyFromTVLData(STD_ALG_SM2, text.data(), text.size(), &blob), QXR_OK);
    EXPECT_EQ(ULONG{blob.BitLen}, 256u);
    // The 32-byte coordinates land right-aligned in 64-byte fields, after 32 zero bytes.
    EXPECT_EQ(Field(blob.XCoordinate), RightAligned(x, 64));
    EXPECT_EQ(Field(blob.YCoordinate), RightAligned(y, 64));
    // Dropping the last byte of y makes the text one byte shorter than its length says.
    text.pop_back();
    EXPECT_EQ(_GetPubKeyFromTVLData(STD_ALG_SM2, text.data(), text.size(), &blob),
              QXR_INVALID_KEY_BLOB);
}

TEST(GMDevInfoTest, TheRecordBecomesADEVINFOAtTheStandardsOffsets) {
    DevInfoRecord record{};
    record.versionMajor = 1;
    record.versionMinor = 2;
    std::strcpy(record.manufacturer, "Maker");
    std::strcpy(record.issuer, "Issuer");
    std::strcpy(record.label, "Label");
    std::strcpy(record.serialNumber, "0011223344556677");
    record.hardwareVersion[0] = 3;
    record.hardwareVersion[1] = 4;
    record.firmwareVersion[0] = 5;
    record.firmwareVersion[1] = 6;
    record.totalRoom = 0x11223344;
    record.freeRoom = 0x55667788;
    record.maxEccDataLength = 0x99AABBCC;
    record.maxBufferLength = 0xDDEEFF00;
    for (int i = 0; i < 64; ++i) record.reserved[i] = static_cast<std::uint8_t>(i);
    record.configByte = 6;
    record.algCapability[0] = 0x20;
    record.algCapability[1] = 0x04;
    record.algCapability[2] = 0x05;

    DEVINFO info;
    // Bytes the conversion does not write stay 0xCC and would show in the checks below.
    std::memset(&info, 0xCC, sizeof info);
    ConvertDevInfoToSKF(record, &info);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&info);
    // Reads four bytes with the first as the lowest: the bytes 0B 04 00 00 give 0x40B.
    auto wordAt = [&](std::size_t offset) {
        std::uint32_t value = 0;
        for (int i = 3; i >= 0; --i) value = value << 8 | bytes[offset + i];
        return value;
    };
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 2);
    // The offsets step over the text fields: 2 + 64 = 66, + 64 = 130, + 32 = 162, + 32 = 194, with
    // no gaps between fields.
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 2), "Maker");
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 66), "Issuer");
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 130), "Label");
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 162), "0011223344556677");
    // Hardware major and minor at 194 and 195, firmware at 196 and 197; the 4-byte words start at
    // 198.
    EXPECT_EQ(Bytes(bytes + 194, bytes + 198), (Bytes{3, 4, 5, 6}));
    EXPECT_EQ(wordAt(198), 0x40Bu);    // AlgSymCap
    EXPECT_EQ(wordAt(202), 0x20500u);  // AlgAsymCap
    EXPECT_EQ(wordAt(206), 7u);        // AlgHashCap
    EXPECT_EQ(wordAt(210), 0x401u);    // DevAuthAlgId
    EXPECT_EQ(wordAt(214), 0x11223344u);
    EXPECT_EQ(wordAt(218), 0x55667788u);
    EXPECT_EQ(wordAt(222), 0x99AABBCCu);
    EXPECT_EQ(wordAt(226), 0xDDEEFF00u);
    // The 64 reserved bytes are copied unchanged to 230 through 293.
    EXPECT_EQ(Bytes(bytes + 230, bytes + 294), Field(record.reserved));
}

TEST(GMDevInfoTest, CapabilitiesAndTheAuthenticationAlgorithm) {
    // Each row gives the config byte and three capability bytes of the record and the four values
    // expected in DEVINFO. The row with config 6 repeats the record of the test above.
    const struct {
        std::uint8_t config;
        std::uint32_t symmetric, asymmetric, hashes;
        ULONG devAuth, symCap, asymCap, hashCap;
    } cases[] = {
        {3, 0x08, 0x01, 0x01, 0x201, 0x203, 0x10000, 6},
        {6, 0x20, 0x02, 0x04, 0x401, 0x40B, 0x10000, 1},
        {5, 0x10, 0x04, 0x00, 0x101, 0x103, 0x20500, 0},
        {0, 0x38, 0x07, 0x05, 0x101, 0x70B, 0x30500, 7},
    };
    for (const auto& c : cases) {
        DevInfoRecord record{};
        record.configByte = c.config;
        record.algCapability[0] = c.symmetric;
        record.algCapability[1] = c.asymmetric;
        record.algCapability[2] = c.hashes;
        DEVINFO info{};
        ConvertDevInfoToSKF(record, &info);
        EXPECT_EQ(ULONG{info.DevAuthAlgId}, c.devAuth) << int{c.config};
        EXPECT_EQ(ULONG{info.AlgSymCap}, c.symCap) << std::hex << c.symmetric;
        EXPECT_EQ(ULONG{info.AlgAsymCap}, c.asymCap) << std::hex << c.asymmetric;
        EXPECT_EQ(ULONG{info.AlgHashCap}, c.hashCap) << std::hex << c.hashes;
    }
}

TEST(GMRightsTest, AccessRightsBecomeTheCardsAccessByte) {
    const struct {
        ULONG rights;
        QXR status;
        std::uint8_t access;
    } cases[] = {
        {SECURE_NEVER_ACCOUNT, QXR_OK, 0x0F},
        {SECURE_ANYONE_ACCOUNT, QXR_OK, 0xF0},
        {0x11, QXR_OK, 0x54},
        {SECURE_ADM_ACCOUNT, QXR_OK, 0x55},
        {SECURE_USER_ACCOUNT, QXR_OK, 0x44},
        {0x31, QXR_OK, 0x54},
        {0x02, QXR_INVALID_PARAM, 0xEE},
        {0x100, QXR_INVALID_PARAM, 0xEE},
    };
    for (const auto& c : cases) {
        // 0xEE is preset so that a refused call is seen to leave the byte untouched.
        std::uint8_t access = 0xEE;
        EXPECT_EQ(ConvertOperationRights(c.rights, &access), c.status) << c.rights;
        EXPECT_EQ(access, c.access) << c.rights;
    }
    // A null output pointer is refused as an invalid parameter.
    EXPECT_EQ(ConvertOperationRights(SECURE_USER_ACCOUNT, nullptr), QXR_INVALID_PARAM);
}

TEST(GMRightsTest, WrapAlgorithmsAndLeftPadding) {
    for (ULONG algId :
         std::initializer_list<ULONG>{SGD_SM1_ECB, SGD_SSF33_ECB, SGD_SM4_ECB, SGD_3DES_16_CBC})
        EXPECT_TRUE(IsValidWrapAlgID(algId)) << algId;
    for (ULONG algId :
         std::initializer_list<ULONG>{0, SGD_SM1_CBC, SGD_SM4_CBC, SGD_SM4_MAC, 0x2001, SGD_RSA})
        EXPECT_FALSE(IsValidWrapAlgID(algId)) << algId;

    const Bytes value(32, 0x77);
    Bytes field(64, 0xAA);
    // A 32-byte value in a 64-byte field goes after 32 zero bytes, overwriting the whole 0xAA
    // field.
    EXPECT_TRUE(PadLeftCopy(field.data(), 64, value.data(), 32));
    EXPECT_EQ(field, RightAligned(value, 64));
    Bytes small(16, 0xAA);
    // A value longer than the field is refused and the field is left as it was.
    EXPECT_FALSE(PadLeftCopy(small.data(), 16, value.data(), 32));
    EXPECT_EQ(small, Bytes(16, 0xAA));
}
