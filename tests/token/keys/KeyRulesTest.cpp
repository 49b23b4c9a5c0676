// The rules of the keys above the card, with the card's operations mocked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "device/EccBlob.h"
#include "token/KeyTestSupport.h"
#include "token/MockKeyDevice.h"
#include "token/MockToken.h"

namespace {

using testing::_;
using testing::Return;

// A counting sequence: 1, 2, 3, ... from the first byte.
Bytes Sequence(std::size_t length, std::uint8_t first) {
    // The 8-bit cast wraps at 256, but every sequence here stays below that. For example,
    // Sequence(32, 0x80) runs from 0x80 to 0x9F.
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

// The card's form of a public key: items of a tag, a 2-byte length and the value.
Bytes CardKey(std::uint8_t firstTag, const Bytes& first, std::uint8_t secondTag,
              const Bytes& second) {
    // For SM2 this builds 70 bytes: 'x' 00 20 X 'y' 00 20 Y. For RSA-2048 with a 4-byte exponent
    // it builds 266 bytes.
    Bytes key = {firstTag, static_cast<std::uint8_t>(first.size() >> 8),
                 static_cast<std::uint8_t>(first.size())};
    key.insert(key.end(), first.begin(), first.end());
    key.insert(key.end(), {secondTag, static_cast<std::uint8_t>(second.size() >> 8),
                           static_cast<std::uint8_t>(second.size())});
    key.insert(key.end(), second.begin(), second.end());
    return key;
}

const Bytes kSM2X = Sequence(32, 0x10);
const Bytes kSM2Y = Sequence(32, 0x80);
const Bytes kSM2CardKey = CardKey('x', kSM2X, 'y', kSM2Y);
// The form the card verifies with: 1-byte lengths.
const Bytes kSM2KeyForm = [] {
    // The short form is 68 bytes, two less than the card's 70-byte form. It is the length
    // VerifySign is expected to receive.
    Bytes form = {'x', 0x20};
    form.insert(form.end(), kSM2X.begin(), kSM2X.end());
    form.insert(form.end(), {'y', 0x20});
    form.insert(form.end(), kSM2Y.begin(), kSM2Y.end());
    return form;
}();
// At 266 bytes this is the largest public key file here. It is used where an SM2 key must refuse
// an RSA file.
const Bytes kRSA2048CardKey = CardKey('n', Bytes(256, 0xC5), 'e', {0, 1, 0, 1});

class KeyRulesTest : public testing::Test {
public:
    // m_pDevice is declared before m_token, so it is set first and can be handed to the token. The
    // StrictMock fails any device call a test did not expect, which is how these tests show that
    // an operation never reached the card.
    KeyRulesTest() : m_pDevice(new testing::StrictMock<MockKeyDevice>), m_token("", m_pDevice) {}

    // The keys share the fixture's token, and so its mocked device.
    KeyPtr Make(STDALGID algId, std::int16_t containerIndex, std::int16_t pairIndex,
                std::uint32_t keySpec) {
        return MakeKey(&m_token, algId, containerIndex, pairIndex, keySpec);
    }

    testing::StrictMock<MockKeyDevice>* m_pDevice;  // the token's
    testing::NiceMock<MockToken> m_token;
};

TEST_F(KeyRulesTest, FactoryMakesTheKeyPairsAndRefusesOtherAlgorithms) {
    for (STDALGID algId : {STD_ALG_RSA_1024, STD_ALG_RSA_2048, STD_ALG_SM2}) {
        KeyPtr key = Make(algId, 4, 1, KEY_SPEC_SIGNATURE);
        ASSERT_TRUE(key) << algId;
        EXPECT_EQ(key->GetAlgId(), algId);
        EXPECT_EQ(key->GetContainerIndex(), 4);
        EXPECT_EQ(key->GetKeySpec(), KEY_SPEC_SIGNATURE);
        // Neither pair has the steps of a session key.
        std::uint32_t length = 0, started = 0;
        const std::uint8_t data[16] = {};
        // Both pairs answer the session-key streaming calls with QXR_NOT_SUPPORTED, yet accept
        // EncryptInit and DecryptInit.
        EXPECT_EQ(key->EncryptUpdate(data, 16, nullptr, &length, 0), QXR_NOT_SUPPORTED);
        EXPECT_EQ(key->DecryptFinal(data, 16, nullptr, &length, 0), QXR_NOT_SUPPORTED);
        EXPECT_EQ(key->GetInitState(1, &started), QXR_NOT_SUPPORTED);
        EXPECT_EQ(key->EncryptInit(0), QXR_OK);
        EXPECT_EQ(key->DecryptInit(0), QXR_OK);
    }
    for (STDALGID algId : {STDALGID{516}, STDALGID{268}, STD_ALG_SM3, STDALGID{0}}) {
        // The out pointer starts non-null, so the check below proves that CreateIKey clears it
        // when it refuses an algorithm.
        IKey* key = reinterpret_cast<IKey*>(this);
        EXPECT_EQ(IKey::CreateIKey(&m_token, algId, 0, 0, 1, &key), QXR_ALG_NOT_SUPPORTED) << algId;
        EXPECT_EQ(key, nullptr);
    }
    // A null out pointer is an argument error, even for a supported algorithm.
    EXPECT_EQ(IKey::CreateIKey(&m_token, STD_ALG_SM2, 0, 0, 1, nullptr), QXR_INVALID_PARAM);
}

TEST_F(KeyRulesTest, KeyWithoutTokenHasNoDeviceForCardOperations) {
    // A key made without a token answers QXR_INVALID_HANDLE to every operation that needs the
    // card.
    KeyPtr rsa = MakeKey(nullptr, STD_ALG_RSA_1024, 0, 0, KEY_SPEC_EXCHANGE);
    KeyPtr sm2 = MakeKey(nullptr, STD_ALG_SM2, 0, 0, KEY_SPEC_EXCHANGE);
    std::uint8_t out[256];
    std::uint32_t length = sizeof out;
    const std::uint8_t hash[32] = {};
    for (IKey* key : {rsa.get(), sm2.get()}) {
        EXPECT_EQ(key->GenKey(0), QXR_INVALID_HANDLE);
        EXPECT_EQ(key->Export(KEY_BLOB_PUBLIC, out, &length), QXR_INVALID_HANDLE);
        EXPECT_EQ(key->Sign(hash, 32, out, &length), QXR_INVALID_HANDLE);
    }
    // An imported SM2 key still needs the card to encrypt.
    KeyPtr external = MakeKey(nullptr, STD_ALG_SM2, kNoContainer, 0, KEY_SPEC_EXCHANGE);
    ECCPUBLICKEYBLOB blob{256, {}, {}};
    ASSERT_EQ(external->Import(KEY_BLOB_PUBLIC, reinterpret_cast<const std::uint8_t*>(&blob),
                               sizeof blob, 0),
              QXR_OK);
    // An imported SM2 key encrypts through the device. Without a token it fails like the card
    // operations above, though the import itself succeeded.
    EXPECT_EQ(external->AsymEncrypt(hash, 16, out, &length, 0), QXR_INVALID_HANDLE);
}

// RSA key generation: container 3's signature pair, whose files are 0x2F18 and 0x2F38.
TEST_F(KeyRulesTest, RsaGenKeyCreatesMissingKeyFilesAndRetriesOnce) {
    // A 1024-bit public key in the card's form, 3 + 128 + 3 + 4 = 138 bytes. Each successful
    // generation hands it out.
    const Bytes publicKey = CardKey('n', Bytes(128, 0xA7), 'e', {0, 1, 0, 1});
    struct Case {
        const char* name;
        std::vector<QXR> generations;  // the card's answers, in order
        // generations holds the answers to GenAsymKeyPair in call order. creations holds the
        // answers to CreateContainerKeyFiles, where the i-th one is expected right after the i-th
        // generation.
        std::vector<QXR> creations;
        QXR expected;
    };
    const Case cases[] = {
        {"generated at once", {QXR_OK}, {}, QXR_OK},
        {"files created, then generated", {QXR_SW_FILE_NOT_FOUND, QXR_OK}, {QXR_OK}, QXR_OK},
        {"files already there count as created",
         {QXR_SW_FILE_NOT_FOUND, QXR_OK},
         {QXR_SW_FILE_EXISTS},
         QXR_OK},
        {"a second failure is not retried",
         {QXR_SW_FILE_NOT_FOUND, QXR_SW_FILE_NOT_FOUND},
         {QXR_OK},
         QXR_SW_FILE_NOT_FOUND},
        {"files that cannot be created end the attempt",
         {QXR_SW_FILE_NOT_FOUND},
         {QXR_SW_NOT_ENOUGH_MEMORY},
         QXR_SW_NOT_ENOUGH_MEMORY},
        {"other failures are not retried",
         {QXR_SW_CONDITIONS_NOT_SATISFIED},
         {},
         QXR_SW_CONDITIONS_NOT_SATISFIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyPtr key = Make(STD_ALG_RSA_1024, 3, 1, KEY_SPEC_SIGNATURE);
        // InSequence orders the expected calls: generation, then creation if one is listed, then
        // the next generation. A retry before the files are made therefore fails the test.
        testing::InSequence order;
        for (std::size_t i = 0; i < c.generations.size(); ++i) {
            // The file numbers follow 0x2F11 + 2 * container + pair for the private file and
            // 0x2F31 + 2 * container + pair for the public one. Container 3, pair 1 gives 0x2F18
            // and 0x2F38.
            auto& call = EXPECT_CALL(*m_pDevice, GenAsymKeyPair(STD_ALG_RSA_1024, 0x2F38, 0x2F18,
                                                                testing::NotNull(), _));
            if (c.generations[i] == QXR_OK)
                call.WillOnce(HandOutPublicKey(publicKey));
            else
                call.WillOnce(Return(c.generations[i]));
            // Creation is asked for container 3 with the arguments false, true, true.
            // QXR_SW_FILE_EXISTS counts as success.
            if (i < c.creations.size())
                EXPECT_CALL(*m_pDevice, CreateContainerKeyFiles(3, false, true, true))
                    .WillOnce(Return(c.creations[i]));
        }
        // Traced through the table: a file-not-found answer leads to one creation and one more
        // generation. Any other answer, a second not-found or a failed creation is returned as it
        // came.
        EXPECT_EQ(key->GenKey(0), c.expected);
        // Checks that every expected call was made, and clears them before the next case.
        testing::Mock::VerifyAndClearExpectations(m_pDevice);
        // A generated key keeps the card's public key: Export reads nothing more.
        if (c.expected == QXR_OK) {
            // No ExportPublicKey expectation is set, so a card read here would fail the
            // StrictMock.
            EXPECT_EQ(ExportPublicKey(key.get()), publicKey);
        }
    }
}

TEST_F(KeyRulesTest, KeysWithoutKeyFilesAndExternalKeysRefuseCardOperations) {
    struct Case {
        STDALGID algId;
        std::int16_t containerIndex;
        std::uint32_t keySpec;
        QXR expected;
    };
    // In containers 0, 1 and 2, key specs 4 and 0 give keys without key files, refused with
    // QXR_INVALID_KEY_BLOB. A key in no container is QXR_KEY_NOT_FOUND. No expectations are set,
    // so none of these calls reaches the mocked device.
    const Case cases[] = {
        {STD_ALG_RSA_1024, 0, 4, QXR_INVALID_KEY_BLOB},
        {STD_ALG_RSA_2048, 2, 0, QXR_INVALID_KEY_BLOB},
        {STD_ALG_SM2, 0, 4, QXR_INVALID_KEY_BLOB},
        {STD_ALG_SM2, 1, 0, QXR_INVALID_KEY_BLOB},
        {STD_ALG_RSA_1024, kNoContainer, KEY_SPEC_EXCHANGE, QXR_KEY_NOT_FOUND},
        {STD_ALG_SM2, kNoContainer, KEY_SPEC_SIGNATURE, QXR_KEY_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.algId << " in " << c.containerIndex << " spec " << c.keySpec);
        KeyPtr key = Make(c.algId, c.containerIndex, 0, c.keySpec);
        std::uint8_t in[256] = {};
        std::uint8_t out[512];
        std::uint32_t length = sizeof out;
        EXPECT_EQ(key->GenKey(0), c.expected);
        EXPECT_EQ(key->Export(KEY_BLOB_PUBLIC, out, &length), c.expected);
        EXPECT_EQ(key->Sign(in, 32, out, &length), c.expected);
        EXPECT_EQ(key->AsymDecrypt(in, 128, out, &length, 1), c.expected);
        // The public-key operations load the key through Export.
        if (c.containerIndex != kNoContainer) {
            EXPECT_EQ(key->Verify(in, 32, in, 64), c.expected);
            EXPECT_EQ(key->AsymEncrypt(in, 16, out, &length, 1), c.expected);
        }
    }
}

TEST_F(KeyRulesTest, KeyParameters) {
    struct Case {
        STDALGID algId;
        std::uint32_t keySpec;
        std::uint32_t algParam, bits;
    };
    const Case cases[] = {
        {STD_ALG_RSA_1024, KEY_SPEC_SIGNATURE, 0x2400, 1024},
        {STD_ALG_RSA_2048, KEY_SPEC_EXCHANGE, 0xA400, 2048},
        {STD_ALG_RSA_2048, KEY_SPEC_BOTH, 0xA400, 2048},
        {STD_ALG_SM2, KEY_SPEC_SIGNATURE, 0x3E00, 256},
        {STD_ALG_SM2, KEY_SPEC_EXCHANGE, 0xBE00, 256},
    };
    // GetParam writes a 32-bit value, and length is set to its size.
    auto get = [](IKey* key, std::uint32_t param, std::uint32_t* value) {
        std::uint32_t length = sizeof *value;
        return key->GetParam(param, reinterpret_cast<std::uint8_t*>(value), &length);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.algId << " spec " << c.keySpec);
        KeyPtr key = Make(c.algId, 0, 0, c.keySpec);
        std::uint32_t value = 0;
        // STD_KP_ALGID depends on both algorithm and spec. For RSA-2048, KEY_SPEC_BOTH answers the
        // same as the exchange spec.
        ASSERT_EQ(get(key.get(), STD_KP_ALGID, &value), QXR_OK);
        EXPECT_EQ(value, c.algParam);
        // Block length and key length are both the key size in bits, which is 256 for SM2.
        ASSERT_EQ(get(key.get(), STD_KP_BLOCKLEN, &value), QXR_OK);
        EXPECT_EQ(value, c.bits);
        ASSERT_EQ(get(key.get(), STD_KP_KEYLEN, &value), QXR_OK);
        EXPECT_EQ(value, c.bits);
        ASSERT_EQ(get(key.get(), STD_KP_PERMISSIONS, &value), QXR_OK);
        EXPECT_EQ(value, 0x1Fu);
        // IV and mode are not supported by either pair.
        EXPECT_EQ(get(key.get(), STD_KP_IV, &value), QXR_NOT_SUPPORTED);
        EXPECT_EQ(get(key.get(), STD_KP_MODE, &value), QXR_NOT_SUPPORTED);

        std::uint32_t length = 0;
        // A null buffer queries the size, 4 bytes. A 3-byte buffer is refused and told that size.
        EXPECT_EQ(key->GetParam(STD_KP_KEYLEN, nullptr, &length), QXR_OK);
        EXPECT_EQ(length, 4u);
        length = 3;
        EXPECT_EQ(key->GetParam(STD_KP_KEYLEN, reinterpret_cast<std::uint8_t*>(&value), &length),
                  QXR_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, 4u);
    }
    // Only the RSA key takes parameters; every other one it accepts and ignores.
    const std::uint32_t off = 0;
    const auto* data = reinterpret_cast<const std::uint8_t*>(&off);
    // Each SetParam uses a new key. Padding needs a value, but other parameters are accepted even
    // with no data.
    EXPECT_EQ(Make(STD_ALG_RSA_1024, 0, 0, 1)->SetParam(STD_KP_PADDING, data), QXR_OK);
    EXPECT_EQ(Make(STD_ALG_RSA_1024, 0, 0, 1)->SetParam(STD_KP_PADDING, nullptr),
              QXR_INVALID_PARAM);
    EXPECT_EQ(Make(STD_ALG_RSA_1024, 0, 0, 1)->SetParam(STD_KP_IV, nullptr), QXR_OK);
    // SM2 has no padding parameter and no recovery of signed data.
    EXPECT_EQ(Make(STD_ALG_SM2, 0, 0, 1)->SetParam(STD_KP_PADDING, data), QXR_NOT_SUPPORTED);
    std::uint8_t out[64];
    std::uint32_t length = sizeof out;
    EXPECT_EQ(Make(STD_ALG_SM2, 0, 0, 1)->VerifyRecover(out, 64, out, &length, 1),
              QXR_NOT_SUPPORTED);
}

TEST_F(KeyRulesTest, ImportTakesPublicKeysIntoExternalKeysOnly) {
    // The same 70-byte SM2 blob is given to both algorithms in the refusals below.
    const Bytes blob = kSM2CardKey;
    for (STDALGID algId : {STD_ALG_RSA_1024, STD_ALG_SM2}) {
        SCOPED_TRACE(algId);
        KeyPtr external = Make(algId, kNoContainer, 0, KEY_SPEC_EXCHANGE);
        EXPECT_EQ(external->Import(KEY_BLOB_PUBLIC, nullptr, 10, 0), QXR_INVALID_PARAM);
        EXPECT_EQ(external->Import(KEY_BLOB_PUBLIC, blob.data(), 0, 0), QXR_INVALID_PARAM);
        EXPECT_EQ(external->Import(KEY_BLOB_PRIVATE, blob.data(), Size(blob), 0), QXR_OBJECT_ERROR);
        EXPECT_EQ(external->Import(3, blob.data(), Size(blob), 0), QXR_INVALID_PARAM);
        // A 1025-byte blob is refused as an argument error, like a null or empty one.
        const Bytes tooLong(1025, 1);
        EXPECT_EQ(external->Import(KEY_BLOB_PUBLIC, tooLong.data(), Size(tooLong), 0),
                  QXR_INVALID_PARAM);
        std::uint32_t length = 0;
        // Before any import, an external key has nothing to export.
        EXPECT_EQ(external->Export(KEY_BLOB_PUBLIC, nullptr, &length), QXR_KEY_NOT_FOUND);

        KeyPtr container = Make(algId, 0, 0, KEY_SPEC_EXCHANGE);
        // A key in a container refuses imports with QXR_KEY_TYPE_MISMATCH, and export of the
        // private half is not supported.
        EXPECT_EQ(container->Import(KEY_BLOB_PUBLIC, blob.data(), Size(blob), 0),
                  QXR_KEY_TYPE_MISMATCH);
        EXPECT_EQ(container->Export(KEY_BLOB_PRIVATE, nullptr, &length), QXR_NOT_SUPPORTED);
        EXPECT_EQ(container->Export(3, nullptr, &length), QXR_INVALID_PARAM);
    }

    // An RSA key keeps the blob as it came; an SM2 key turns its coordinates around.
    KeyPtr rsa = Make(STD_ALG_RSA_1024, kNoContainer, 0, KEY_SPEC_EXCHANGE);
    // A 3-byte exponent is kept byte for byte as well.
    const Bytes rsaBlob = CardKey('n', Bytes(128, 0x99), 'e', {1, 0, 1});
    ASSERT_EQ(rsa->Import(KEY_BLOB_PUBLIC, rsaBlob.data(), Size(rsaBlob), 0), QXR_OK);
    EXPECT_EQ(ExportPublicKey(rsa.get()), rsaBlob);

    // The coordinates are given least significant byte first, at the start of each 64-byte field.
    // Export returns them most significant byte first in bytes 32 to 63, which is where the checks
    // below read them.
    ECCPUBLICKEYBLOB littleEndian{256, {}, {}};
    std::reverse_copy(kSM2X.begin(), kSM2X.end(), littleEndian.XCoordinate);
    std::reverse_copy(kSM2Y.begin(), kSM2Y.end(), littleEndian.YCoordinate);
    KeyPtr sm2 = Make(STD_ALG_SM2, kNoContainer, 0, KEY_SPEC_EXCHANGE);
    ASSERT_EQ(sm2->Import(KEY_BLOB_PUBLIC, reinterpret_cast<const std::uint8_t*>(&littleEndian),
                          sizeof littleEndian, 0),
              QXR_OK);
    const Bytes exported = ExportPublicKey(sm2.get());
    ASSERT_EQ(exported.size(), sizeof(ECCPUBLICKEYBLOB));
    ECCPUBLICKEYBLOB stored;
    std::memcpy(&stored, exported.data(), sizeof stored);
    EXPECT_EQ(std::uint32_t{stored.BitLen}, 256u);  // a copy: the field is packed
    EXPECT_EQ(Bytes(stored.XCoordinate + 32, stored.XCoordinate + 64), kSM2X);
    EXPECT_EQ(Bytes(stored.YCoordinate + 32, stored.YCoordinate + 64), kSM2Y);
}

// The pair's public key file as the device hands it out: only the 70-byte form of a
// 256-bit key is an SM2 public key.
TEST_F(KeyRulesTest, Sm2KeyTakesOnlyTheCardsSm2PublicKeyForm) {
    Bytes wrongLength = kSM2CardKey;
    // Byte 2 is the low byte of X's length, so X now claims 33 bytes while 32 follow.
    wrongLength[2] = 0x21;
    struct Case {
        const char* name;
        Bytes file;
        QXR expected;
    };
    const Case cases[] = {
        {"SM2 key", kSM2CardKey, QXR_OK},
        {"RSA-2048 key", kRSA2048CardKey, QXR_KEY_INVALID},
        {"RSA-1024 key", CardKey('n', Bytes(128, 0x5A), 'e', {0, 1, 0, 1}), QXR_KEY_INVALID},
        {"coordinate of 33 bytes", wrongLength, QXR_KEY_INVALID},
        {"tags swapped", CardKey('y', kSM2X, 'x', kSM2Y), QXR_KEY_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Container 2's exchange pair: files 0x2F15 and 0x2F35.
        KeyPtr key = Make(STD_ALG_SM2, 2, 0, KEY_SPEC_EXCHANGE);
        // The mocked device fills the buffer with the case's file. When the key refuses the file,
        // the helper returns an empty blob.
        EXPECT_CALL(*m_pDevice, ExportPublicKey(0x2F35, _, _))
            .WillOnce([&](std::uint16_t, std::uint8_t* out, std::uint32_t* length) {
                // The device needs room for its largest key and ignores the length given.
                EXPECT_GE(*length, 266u);
                std::copy(c.file.begin(), c.file.end(), out);
                *length = Size(c.file);
                return QXR_OK;
            });
        const Bytes blob = ExportPublicKey(key.get());
        testing::Mock::VerifyAndClearExpectations(m_pDevice);
        // A refused file leaves no blob to compare.
        if (c.expected != QXR_OK) {
            EXPECT_TRUE(blob.empty());
            continue;
        }
        // An accepted file comes back as an ECCPUBLICKEYBLOB with BitLen 256, each 32-byte
        // coordinate in the second half of its 64-byte field.
        ECCPUBLICKEYBLOB expected{256, {}, {}};
        std::copy(kSM2X.begin(), kSM2X.end(), expected.XCoordinate + 32);
        std::copy(kSM2Y.begin(), kSM2Y.end(), expected.YCoordinate + 32);
        const auto* expectedBytes = reinterpret_cast<const std::uint8_t*>(&expected);
        EXPECT_EQ(blob, Bytes(expectedBytes, expectedBytes + sizeof expected));
    }

    // A generated pair goes through the same check.
    KeyPtr key = Make(STD_ALG_SM2, 2, 1, KEY_SPEC_SIGNATURE);
    // Container 2, pair 1 uses files 0x2F16 and 0x2F36. The first generation hands out an RSA key
    // and fails with QXR_KEY_INVALID; the second, in SM2 form, succeeds and is exported without
    // another card read.
    EXPECT_CALL(*m_pDevice, GenAsymKeyPair(STD_ALG_SM2, 0x2F36, 0x2F16, _, _))
        .WillOnce(HandOutPublicKey(kRSA2048CardKey))
        .WillOnce(HandOutPublicKey(kSM2CardKey));
    EXPECT_EQ(key->GenKey(0), QXR_KEY_INVALID);
    EXPECT_EQ(key->GenKey(0), QXR_OK);
    EXPECT_EQ(ExportPublicKey(key.get()).size(), sizeof(ECCPUBLICKEYBLOB));
}

TEST_F(KeyRulesTest, Sm2SignatureHalvesAreReversedOutAndBack) {
    const Bytes hash = Sequence(32, 0x40);
    const Bytes cardSignature = Sequence(64, 1);  // r = 1..32, s = 33..64
    // Reading backwards, the second half is taken first, so the result is r as 32 down to 1, then
    // s as 64 down to 33: each half reversed in its own place.
    Bytes reversed(cardSignature.rbegin() + 32, cardSignature.rend());
    reversed.insert(reversed.end(), cardSignature.rbegin(), cardSignature.rbegin() + 32);

    KeyPtr key = Make(STD_ALG_SM2, 0, 1, KEY_SPEC_SIGNATURE);
    // WillOnce lets only one Sign reach the card, so the 63-byte attempt must be refused before
    // any card call.
    EXPECT_CALL(*m_pDevice, EccSignData(0x2F12, _, 32, _))
        .WillOnce([&](std::uint16_t, const std::uint8_t*, std::uint32_t, std::uint8_t* out) {
            std::copy(cardSignature.begin(), cardSignature.end(), out);
            return QXR_OK;
        });
    std::uint8_t signature[64];
    std::uint32_t length = 63;
    // The too-small answer carries the needed 64, which the next call uses.
    EXPECT_EQ(key->Sign(hash.data(), 32, signature, &length), QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 64u);
    ASSERT_EQ(key->Sign(hash.data(), 32, signature, &length), QXR_OK);
    EXPECT_EQ(Bytes(signature, signature + 64), reversed);

    // Verify loads the public key once and gives the card r and s as it made them.
    EXPECT_CALL(*m_pDevice, ExportPublicKey(0x2F32, _, _)).WillOnce(WritePublicKey(kSM2CardKey));
    // The 68-byte key is the short form built from the exported 70-byte one. A single
    // ExportPublicKey expectation serves both Verify calls.
    EXPECT_CALL(*m_pDevice, VerifySign(_, 68, _, 32, _, 64))
        .WillOnce([&](const std::uint8_t* tlv, std::uint32_t, const std::uint8_t* expected,
                      std::uint32_t, const std::uint8_t* sig, std::uint32_t) {
            EXPECT_EQ(Bytes(tlv, tlv + 68), kSM2KeyForm);
            EXPECT_EQ(Bytes(expected, expected + 32), hash);
            EXPECT_EQ(Bytes(sig, sig + 64), cardSignature);
            return QXR_OK;
        })
        .WillOnce(Return(QXR_SW_INCORRECT_DATA));
    EXPECT_EQ(key->Verify(hash.data(), 32, signature, 64), QXR_OK);
    // A card answer of QXR_SW_INCORRECT_DATA becomes QXR_SIGNATURE_INVALID.
    EXPECT_EQ(key->Verify(hash.data(), 32, signature, 64), QXR_SIGNATURE_INVALID);
    // A short hash or signature never reaches the card.
    EXPECT_EQ(key->Verify(hash.data(), 20, signature, 64), QXR_INVALID_PARAM);
    EXPECT_EQ(key->Verify(hash.data(), 32, signature, 63), QXR_INVALID_PARAM);
}

TEST_F(KeyRulesTest, Sm2CiphertextLeavesAsC1C3C2AndComesBackInEitherOrder) {
    // For 16 plaintext bytes the ciphertext is 64 + 32 + 16 = 112 bytes.
    const Bytes plain = Sequence(16, 0xA0);
    const Bytes c1 = Sequence(64, 0x01);
    const Bytes c2 = Sequence(16, 0x60);
    const Bytes c3 = Sequence(32, 0xC0);
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };

    // Container 1, pair 0 uses public file 0x2F33 and private file 0x2F13.
    KeyPtr key = Make(STD_ALG_SM2, 1, 0, KEY_SPEC_EXCHANGE);
    EXPECT_CALL(*m_pDevice, ExportPublicKey(0x2F33, _, _)).WillOnce(WritePublicKey(kSM2CardKey));
    // The loaded public key reaches the card as an ECCPUBLICKEYBLOB, with X in the second half of
    // its field. The card is given room for at least 16 + 128 bytes and returns C1 || C2 || C3.
    EXPECT_CALL(*m_pDevice, ExtECCEncrypt(_, _, 16, _, _))
        .WillOnce([&](const ECCPUBLICKEYBLOB* blob, const std::uint8_t*, std::uint32_t,
                      std::uint8_t* out, std::uint32_t* length) {
            EXPECT_EQ(Bytes(blob->XCoordinate + 32, blob->XCoordinate + 64), kSM2X);
            EXPECT_GE(*length, 16u + 128);
            const Bytes card = join({c1, c2, c3});
            std::copy(card.begin(), card.end(), out);
            *length = Size(card);
            return QXR_OK;
        });
    std::uint32_t length = 0;
    // There are three AsymEncrypt calls but only one card call. The size query and the one-short
    // buffer are answered from the plaintext length alone: 16 + 96 = 112.
    ASSERT_EQ(key->AsymEncrypt(plain.data(), 16, nullptr, &length, 0), QXR_OK);
    EXPECT_EQ(length, 112u);
    Bytes cipher(112);
    length = 111;
    EXPECT_EQ(key->AsymEncrypt(plain.data(), 16, cipher.data(), &length, 0), QXR_BUFFER_TOO_SMALL);
    length = 112;
    ASSERT_EQ(key->AsymEncrypt(plain.data(), 16, cipher.data(), &length, 0), QXR_OK);
    // The key puts the card's output in the order C1 || C3 || C2.
    EXPECT_EQ(cipher, join({c1, c3, c2}));

    // The card decrypts only a blob whose hash is C3 and whose cipher is C2.
    EXPECT_CALL(*m_pDevice, EccDecrypt(0x2F13, _, _, _))
        .WillRepeatedly([&](std::uint16_t, const ECCCIPHERBLOB* blob, std::uint8_t* out,
                            std::uint32_t* outLength) {
            // The mock succeeds only when the hash is C3 and the 16-byte cipher is C2, so success
            // shows the key split the input correctly.
            if (Bytes(blob->HASH, blob->HASH + 32) != c3 || blob->CipherLen != 16 ||
                Bytes(blob->Cipher, blob->Cipher + 16) != c2)
                return QXR_INVALID_DATA;
            std::copy(plain.begin(), plain.end(), out);
            *outLength = 16;
            return QXR_OK;
        });
    // The key tries both readings of the input, so both orders decrypt.
    for (const Bytes& given : {join({c1, c3, c2}), join({c1, c2, c3})}) {
        Bytes decrypted(16);
        length = 16;
        ASSERT_EQ(key->AsymDecrypt(given.data(), Size(given), decrypted.data(), &length, 0),
                  QXR_OK);
        EXPECT_EQ(decrypted, plain);
    }
    length = 0;
    // A null output returns the plaintext length, 112 - 96 = 16. A 96-byte input has no room for
    // C2 and is refused.
    EXPECT_EQ(key->AsymDecrypt(cipher.data(), 112, nullptr, &length, 0), QXR_OK);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(key->AsymDecrypt(cipher.data(), 96, nullptr, &length, 0), QXR_INVALID_PARAM);
    // Neither order decrypts: the second answer is returned.
    Bytes garbled = cipher;
    // Byte 70 lies in C3 when read as C1 C3 C2, and in C2 when read as C1 C2 C3. Both tries fail,
    // and the mock's QXR_INVALID_DATA from the second try comes back.
    garbled[70] ^= 1;
    Bytes decrypted(16);
    length = 16;
    EXPECT_EQ(key->AsymDecrypt(garbled.data(), 112, decrypted.data(), &length, 0),
              QXR_INVALID_DATA);
}

TEST_F(KeyRulesTest, DuplicateCarriesThePairAndTheLoadedPublicKey) {
    // Container 5, pair 1 uses files 0x2F1C and 0x2F3C.
    KeyPtr key = Make(STD_ALG_SM2, 5, 1, KEY_SPEC_SIGNATURE);
    EXPECT_CALL(*m_pDevice, ExportPublicKey(0x2F3C, _, _)).WillOnce(WritePublicKey(kSM2CardKey));
    const Bytes blob = ExportPublicKey(key.get());
    IKey* copy = nullptr;
    // Duplicate hands out a new key that the caller owns, so it goes straight into a KeyPtr.
    ASSERT_EQ(key->Duplicate(&copy), QXR_OK);
    KeyPtr owned(copy);
    EXPECT_EQ(copy->GetAlgId(), STD_ALG_SM2);
    EXPECT_EQ(copy->GetContainerIndex(), 5);
    EXPECT_EQ(copy->GetKeySpec(), KEY_SPEC_SIGNATURE);
    EXPECT_EQ(ExportPublicKey(copy), blob);  // no second read of the card
    // The copy signs with the same private file as the original.
    EXPECT_CALL(*m_pDevice, EccSignData(0x2F1C, _, 32, _)).WillOnce(Return(QXR_OK));
    std::uint8_t signature[64];
    std::uint32_t length = 64;
    EXPECT_EQ(copy->Sign(signature, 32, signature, &length), QXR_OK);

    // A duplicate of an external key is external: it takes an import, not the card's files.
    KeyPtr external = Make(STD_ALG_RSA_2048, kNoContainer, 1, KEY_SPEC_EXCHANGE);
    // copy is overwritten here, while the earlier duplicate stays owned by owned.
    ASSERT_EQ(external->Duplicate(&copy), QXR_OK);
    KeyPtr externalCopy(copy);
    EXPECT_EQ(copy->GetContainerIndex(), kNoContainer);
    EXPECT_EQ(copy->Import(KEY_BLOB_PUBLIC, kRSA2048CardKey.data(), Size(kRSA2048CardKey), 0),
              QXR_OK);
    // Even after the import, the copy holds only a public key, so it cannot sign.
    EXPECT_EQ(copy->Sign(signature, 32, signature, &length), QXR_KEY_NOT_FOUND);
}

}  // namespace
