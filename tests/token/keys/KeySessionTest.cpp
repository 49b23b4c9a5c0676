// The session key over a mocked device: binding to the session-key cache, generation from
// the token's random numbers, import and export, parameters, copies, and both flavours of
// encryption and decryption.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/NamedObjects.h"
#include "softcrypto/CryptoTestSupport.h"
#include "token/MockSymmDevice.h"
#include "token/MockToken.h"
#include "token/TestKeys.h"
#include "token/keys/KeySession.h"
#include "token/token/TokenCaches.h"

namespace {

using testing::_;

// Serial number reported by the fixture's mocked device and by the extra devices that some tests
// build.
constexpr char kSerial[] = "5E55104B3700FF01";

// Deleter that lets KeyPtr call Release instead of delete; keys from Make, Duplicate and
// CreateIKey are all released this way.
struct KeyRelease {
    void operator()(IKey* key) const { key->Release(); }
};
using KeyPtr = std::unique_ptr<IKey, KeyRelease>;

// Each test has a session-key cache of its own that has seen no token.
class KeySessionTest : public testing::Test {
protected:
    // Clearing the cache means the first key a test makes finds its token unseen, which the
    // slot-destroying test depends on; an ASSERT failure here stops the test before it runs.
    void SetUp() override {
        ICache* cache = GetSessionKeyCache();
        ASSERT_NE(cache, nullptr);
        ASSERT_EQ(cache->ClearAll(), QXR_OK);
    }
    // The caches are released before the named shared memory behind the session-key cache is
    // removed, so the next test's SetUp starts from a fresh cache.
    void TearDown() override {
        ReleaseTokenCaches();
        CNamedSharedMemory::Remove(kSessionKeyCacheName);
    }

    // Building a key is what touches the session-key cache; the first one made for the fixture's
    // serial triggers the slot destruction checked below.
    KeyPtr Make(STDALGID algId) { return KeyPtr(new CKeySession(&m_device, algId)); }

    // Flags 0, the default, leave the key unexportable (see the import test); 1 makes it
    // exportable. EXPECT rather than ASSERT still hands back the key when the import fails.
    KeyPtr Imported(STDALGID algId, const Bytes& value, std::uint32_t flags = 0) {
        KeyPtr key = Make(algId);
        EXPECT_EQ(key->Import(0, value.data(), static_cast<std::uint32_t>(value.size()), flags),
                  QXR_OK);
        return key;
    }

    // Reads a 32-bit parameter. The key must report a length of exactly 4, so a parameter of
    // another width fails the test. The value stays 0 if GetParam fails.
    static std::uint32_t Number(IKey* key, std::uint32_t param) {
        std::uint32_t value = 0, length = sizeof value;
        EXPECT_EQ(key->GetParam(param, reinterpret_cast<std::uint8_t*>(&value), &length), QXR_OK);
        EXPECT_EQ(length, 4u);
        return value;
    }

    // SetParam takes no length, so the four bytes of the value are passed by address in host byte
    // order.
    static QXR SetNumber(IKey* key, std::uint32_t param, std::uint32_t value) {
        return key->SetParam(param, reinterpret_cast<const std::uint8_t*>(&value));
    }

    // PKCS#11 single-part encryption.
    static Bytes Encrypted(IKey* key, const Bytes& plain) {
        // A first EncryptFinal with a null output and length 0 asks for the size, and the second
        // one writes. Flavour 0 is the PKCS#11 style; the CryptoAPI test uses 1. Each call starts
        // with its own EncryptInit, so repeated calls restart from the key's IV.
        std::uint32_t length = 0;
        EXPECT_EQ(key->EncryptInit(0), QXR_OK);
        EXPECT_EQ(key->EncryptFinal(plain.data(), Size(plain), nullptr, &length, 0), QXR_OK);
        Bytes out(length);
        EXPECT_EQ(key->EncryptFinal(plain.data(), Size(plain), out.data(), &length, 0), QXR_OK);
        // Trims to the bytes actually written, which can be fewer than the size query promised.
        out.resize(length);
        return out;
    }

    static std::uint32_t Size(const Bytes& bytes) {
        return static_cast<std::uint32_t>(bytes.size());
    }

    ScopedNamePrefix m_prefix;
    // A NiceMock keeps uninteresting calls such as GetSN and GetChallenge silent; tests add
    // EXPECT_CALL where a call matters.
    testing::NiceMock<MockSymmDevice> m_device{kSerial};
};

// The first key made for a token destroys device slots 0, 1 and 2, each exactly once; the second
// key on the same token must make no further DestroySessionKey calls, or the saturated
// expectations fail.
TEST_F(KeySessionTest, FirstKeyOfATokenDestroysItsThreeSlotsOnly) {
    EXPECT_CALL(m_device, DestroySessionKey(0));
    EXPECT_CALL(m_device, DestroySessionKey(1));
    EXPECT_CALL(m_device, DestroySessionKey(2));
    KeyPtr first = Make(STD_ALG_SM4);
    KeyPtr second = Make(STD_ALG_AES_128);
    // Verifies the three destructions here, before the keys are released at the end of the scope.
    testing::Mock::VerifyAndClearExpectations(&m_device);
    std::uint32_t started = 1;
    // A fresh key reports no operation started.
    EXPECT_EQ(first->GetInitState(1, &started), QXR_OK);
    EXPECT_EQ(started, 0u);
}

TEST_F(KeySessionTest, FactoryMakesSessionKeysOfTheSymmetricAlgorithms) {
    MockToken token("", new testing::NiceMock<MockSymmDevice>(kSerial));
    for (STDALGID algId :
         {STD_ALG_DES, STD_ALG_3DES_112, STD_ALG_3DES, STD_ALG_AES_128, STD_ALG_AES_192,
          STD_ALG_AES_256, STD_ALG_SM1, STD_ALG_SM4, STD_ALG_SSF33}) {
        IKey* made = nullptr;
        // Each symmetric algorithm yields a CKeySession that reports the requested algorithm and
        // kNoContainer.
        ASSERT_EQ(IKey::CreateIKey(&token, algId, 3, 1, KEY_SPEC_EXCHANGE, &made), QXR_OK);
        KeyPtr key(made);
        EXPECT_NE(dynamic_cast<CKeySession*>(made), nullptr) << algId;
        EXPECT_EQ(key->GetAlgId(), algId);
        EXPECT_EQ(key->GetContainerIndex(), kNoContainer);
    }
}

TEST_F(KeySessionTest, KeyWithoutSerialOrEngineAnswersNotInitialised) {
    // One key has a device whose GetSN fails, and the other is built on a good device but for an
    // RSA algorithm; every operation on either key must answer QXR_KEY_OPERATION_NOT_INITIALIZED.
    testing::NiceMock<MockSymmDevice> mute(kSerial);
    ON_CALL(mute, GetSN).WillByDefault(testing::Return(QXR_DEVICE_REMOVED));
    const Bytes value(16, 3);
    std::uint8_t out[32];
    std::uint32_t length = sizeof out, number = 1;
    KeyPtr keys[] = {KeyPtr(new CKeySession(&mute, STD_ALG_SM4)),
                     KeyPtr(new CKeySession(&m_device, STD_ALG_RSA_1024))};
    for (KeyPtr& key : keys) {
        IKey* copy = nullptr;
        EXPECT_EQ(key->Duplicate(&copy), QXR_KEY_OPERATION_NOT_INITIALIZED);
        EXPECT_EQ(key->GenKey(1), QXR_KEY_OPERATION_NOT_INITIALIZED);
        EXPECT_EQ(key->Import(0, value.data(), 16, 0), QXR_KEY_OPERATION_NOT_INITIALIZED);
        EXPECT_EQ(key->Export(0, out, &length), QXR_KEY_OPERATION_NOT_INITIALIZED);
        EXPECT_EQ(SetNumber(key.get(), STD_KP_MODE, 1), QXR_KEY_OPERATION_NOT_INITIALIZED);
        EXPECT_EQ(key->GetParam(STD_KP_MODE, out, &length), QXR_KEY_OPERATION_NOT_INITIALIZED);
        EXPECT_EQ(key->GetInitState(1, &number), QXR_KEY_OPERATION_NOT_INITIALIZED);
        EXPECT_EQ(key->EncryptInit(0), QXR_KEY_OPERATION_NOT_INITIALIZED);
        EXPECT_EQ(key->DecryptInit(1), QXR_KEY_OPERATION_NOT_INITIALIZED);
        EXPECT_EQ(key->EncryptUpdate(value.data(), 16, out, &length, 0),
                  QXR_KEY_OPERATION_NOT_INITIALIZED);
        EXPECT_EQ(key->DecryptFinal(value.data(), 16, out, &length, 0),
                  QXR_KEY_OPERATION_NOT_INITIALIZED);
    }
}

// As many random bytes as the key has.
TEST_F(KeySessionTest, GenKeyDrawsTheKeyFromTheToken) {
    // Key lengths are given in bytes; STD_KP_KEYLEN reports bits, so 3DES gives 24 × 8 = 192.
    const struct {
        STDALGID algId;
        std::uint32_t length;
    } rows[] = {{STD_ALG_DES, 8},      {STD_ALG_3DES_112, 16}, {STD_ALG_3DES, 24},
                {STD_ALG_AES_128, 16}, {STD_ALG_AES_192, 24},  {STD_ALG_AES_256, 32},
                {STD_ALG_SM1, 16},     {STD_ALG_SM4, 16},      {STD_ALG_SSF33, 16}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.algId);
        const Bytes random = RandomBytes(row.length, row.algId);
        // The key must request exactly its length from GetChallenge, once, and the value exported
        // afterwards must be those same bytes.
        EXPECT_CALL(m_device, GetChallenge(_, row.length))
            .WillOnce([&](std::uint8_t* out, std::uint32_t count) {
                std::memcpy(out, random.data(), count);
                return QXR_OK;
            });
        KeyPtr key = Make(row.algId);
        ASSERT_EQ(key->GenKey(1), QXR_OK);
        // A generated key defaults to CBC mode with block padding.
        EXPECT_EQ(Number(key.get(), STD_KP_MODE), SYMM_MODE_CBC);
        EXPECT_EQ(Number(key.get(), STD_KP_PADDING), SYMM_PADDING_BLOCK);
        EXPECT_EQ(Number(key.get(), STD_KP_KEYLEN), row.length * 8);
        // 32 bytes is the longest key in the table; the buffer is then trimmed to the length
        // Export reports.
        Bytes value(32);
        std::uint32_t length = 32;
        ASSERT_EQ(key->Export(0, value.data(), &length), QXR_OK);
        value.resize(length);
        EXPECT_EQ(value, random);
    }
    // A device error from GetChallenge is passed back by GenKey unchanged.
    EXPECT_CALL(m_device, GetChallenge).WillOnce(testing::Return(QXR_SW_CONDITIONS_NOT_SATISFIED));
    EXPECT_EQ(Make(STD_ALG_SM4)->GenKey(0), QXR_SW_CONDITIONS_NOT_SATISFIED);
}

TEST_F(KeySessionTest, ImportChecksTheLengthAndExportTheFlag) {
    const Bytes value = RandomBytes(32, 1);
    KeyPtr triple = Make(STD_ALG_3DES);
    // 3DES takes only 24 bytes: 16 bytes are out of range, and a null value with the right length
    // is an invalid parameter.
    EXPECT_EQ(triple->Import(0, value.data(), 16, 1), QXR_KEY_SIZE_RANGE);
    EXPECT_EQ(triple->Import(0, nullptr, 24, 1), QXR_INVALID_PARAM);
    ASSERT_EQ(triple->Import(0, value.data(), 24, 1), QXR_OK);

    std::uint32_t length = 0;
    // A null buffer asks for the size.
    ASSERT_EQ(triple->Export(0, nullptr, &length), QXR_OK);
    EXPECT_EQ(length, 24u);
    Bytes out(24);
    // A buffer one byte short is refused, but length is set to 24, so the retry can reuse the same
    // variable.
    length = 23;
    EXPECT_EQ(triple->Export(0, out.data(), &length), QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 24u);
    ASSERT_EQ(triple->Export(0, out.data(), &length), QXR_OK);
    EXPECT_EQ(out, Bytes(value.begin(), value.begin() + 24));

    KeyPtr locked = Imported(STD_ALG_SM1, Bytes(16, 5), 0);
    // A key imported with flags 0 refuses export.
    EXPECT_EQ(locked->Export(0, out.data(), &length), QXR_KEY_NOT_EXPORTABLE);
    // AES-256 rejects a 24-byte value.
    EXPECT_EQ(Make(STD_ALG_AES_256)->Import(0, value.data(), 24, 0), QXR_KEY_SIZE_RANGE);
}

TEST_F(KeySessionTest, ParametersOfTheKey) {
    KeyPtr key = Imported(STD_ALG_AES_256, RandomBytes(32, 2));
    // The 256-bit key reports a 128-bit block.
    EXPECT_EQ(Number(key.get(), STD_KP_KEYLEN), 256u);
    EXPECT_EQ(Number(key.get(), STD_KP_BLOCKLEN), 128u);
    EXPECT_EQ(Number(key.get(), STD_KP_ALGID), 0x6610u);

    const Bytes iv = RandomBytes(20, 3);  // the engine takes its IV length of it
    ASSERT_EQ(key->SetParam(STD_KP_IV, iv.data()), QXR_OK);
    Bytes out(16);
    // A 15-byte buffer is refused and the 16-byte block length is reported back.
    std::uint32_t length = 15;
    EXPECT_EQ(key->GetParam(STD_KP_IV, out.data(), &length), QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 16u);
    ASSERT_EQ(key->GetParam(STD_KP_IV, out.data(), &length), QXR_OK);
    EXPECT_EQ(out, Bytes(iv.begin(), iv.begin() + 16));

    // The engine's refusals are passed on.
    EXPECT_EQ(SetNumber(key.get(), STD_KP_MODE, 4), QXR_INVALID_PARAM);
    EXPECT_EQ(SetNumber(key.get(), STD_KP_PADDING, 4), QXR_INVALID_PARAM);
    // After the refused values, a valid mode is accepted and reads back as set.
    ASSERT_EQ(SetNumber(key.get(), STD_KP_MODE, SYMM_MODE_ECB), QXR_OK);
    EXPECT_EQ(Number(key.get(), STD_KP_MODE), SYMM_MODE_ECB);
    // Permissions are stored and read back unchanged.
    ASSERT_EQ(SetNumber(key.get(), STD_KP_PERMISSIONS, 0x3F), QXR_OK);
    EXPECT_EQ(Number(key.get(), STD_KP_PERMISSIONS), 0x3Fu);

    // Parameters 2 and 10 are accepted and ignored; reading 2 returns an empty value.
    EXPECT_EQ(SetNumber(key.get(), 2, 0), QXR_OK);
    EXPECT_EQ(SetNumber(key.get(), 10, 0), QXR_OK);
    length = 0;
    EXPECT_EQ(key->GetParam(2, nullptr, &length), QXR_OK);
    EXPECT_EQ(length, 0u);
    // Block and key lengths are read-only, and 5 and 11 are refused outright.
    for (std::uint32_t refused : {STD_KP_BLOCKLEN, STD_KP_KEYLEN, 5u, 11u})
        EXPECT_EQ(SetNumber(key.get(), refused, 0), QXR_INVALID_PARAM) << refused;
    // Parameter 10 can be set but not read.
    EXPECT_EQ(key->GetParam(10, out.data(), &length), QXR_INVALID_PARAM);
    // A null value is refused before any parameter is applied.
    EXPECT_EQ(key->SetParam(STD_KP_MODE, nullptr), QXR_INVALID_PARAM);
}

TEST_F(KeySessionTest, NewAlgorithmGetsABoundEngineOrLeavesTheKeyAlone) {
    const Bytes value = RandomBytes(16, 4);
    KeyPtr key = Imported(STD_ALG_AES_128, value, 1);
    const Bytes plain(32, 0x11);
    const Bytes before = Encrypted(key.get(), plain);

    // An unsupported algorithm ID leaves the key untouched, so it still encrypts as before.
    EXPECT_EQ(SetNumber(key.get(), STD_KP_ALGID, 0x1234), QXR_ALG_NOT_SUPPORTED);
    EXPECT_EQ(Encrypted(key.get(), plain), before);

    // The key now reports SM4 but holds no value, so Export answers not initialised until a new
    // value is imported.
    ASSERT_EQ(SetNumber(key.get(), STD_KP_ALGID, 0x6684), QXR_OK);
    EXPECT_EQ(key->GetAlgId(), STD_ALG_SM4);
    std::uint32_t length = 16;
    Bytes out(16);
    EXPECT_EQ(key->Export(0, out.data(), &length), QXR_KEY_OPERATION_NOT_INITIALIZED);
    // Bound to the token: the new key value goes into a slot.
    ASSERT_EQ(key->Import(0, value.data(), 16, 1), QXR_OK);
    // After the re-import, the mock holds exactly one key.
    EXPECT_EQ(m_device.keys.size(), 1u);
}

TEST_F(KeySessionTest, CopyEncryptsLikeItsSource) {
    const Bytes iv = RandomBytes(16, 5);
    const Bytes plain = RandomBytes(45, 6);
    // IV and padding are set on the source before duplication, so the copy must produce the same
    // ciphertext.
    for (STDALGID algId : {STD_ALG_AES_128, STD_ALG_SM4}) {
        SCOPED_TRACE(algId);
        KeyPtr source = Imported(algId, RandomBytes(16, algId), 1);
        ASSERT_EQ(source->SetParam(STD_KP_IV, iv.data()), QXR_OK);
        ASSERT_EQ(SetNumber(source.get(), STD_KP_PADDING, SYMM_PADDING_BLOCK), QXR_OK);
        IKey* copied = nullptr;
        ASSERT_EQ(source->Duplicate(&copied), QXR_OK);
        KeyPtr copy(copied);
        EXPECT_EQ(Encrypted(copy.get(), plain), Encrypted(source.get(), plain));
        // The source is released before the last encryption; the 45 bytes are padded to three
        // 16-byte blocks, giving 48.
        source.reset();
        // The copy outlives its source.
        EXPECT_EQ(Encrypted(copy.get(), plain).size(), 48u);
    }
}

TEST_F(KeySessionTest, SoftwareKeyAgreesWithOpenSsl) {
    const Bytes value = RandomBytes(16, 7), iv = RandomBytes(16, 8), plain = RandomBytes(40, 9);
    KeyPtr key = Imported(STD_ALG_AES_128, value);
    ASSERT_EQ(key->SetParam(STD_KP_IV, iv.data()), QXR_OK);
    // The test pads the input itself: 40 bytes plus eight bytes of 8 make 48, three AES blocks,
    // which must match the key's own block-padded output.
    Bytes padded = plain;
    padded.insert(padded.end(), 8, 8);
    EXPECT_EQ(Encrypted(key.get(), plain), OpenSslCipher("AES-128-CBC", value, iv, padded, true));
}

TEST_F(KeySessionTest, P11MultiPartDecryptionHoldsTheLastBlockBack) {
    KeyPtr key = Imported(STD_ALG_SM4, RandomBytes(16, 10));
    const Bytes plain(40, 0x2C);
    // 40 bytes with block padding become three SM4 blocks.
    const Bytes cipher = Encrypted(key.get(), plain);
    ASSERT_EQ(cipher.size(), 48u);

    Bytes out(64);
    std::uint32_t length = 0;
    ASSERT_EQ(key->DecryptInit(0), QXR_OK);
    // An update holds the last whole block back, since it may hold padding: 48 in gives 32 out.
    // The size query consumes nothing, so the same 48 bytes are passed again.
    ASSERT_EQ(key->DecryptUpdate(cipher.data(), 48, nullptr, &length, 0), QXR_OK);
    EXPECT_EQ(length, 32u);
    ASSERT_EQ(key->DecryptUpdate(cipher.data(), 48, out.data(), &length, 0), QXR_OK);
    EXPECT_EQ(length, 32u);
    std::uint32_t last = 0;
    // The size query for the final step promises a whole block (16), but the write strips the
    // padding and returns 8.
    ASSERT_EQ(key->DecryptFinal(nullptr, 0, nullptr, &last, 0), QXR_OK);
    EXPECT_EQ(last, 16u);
    ASSERT_EQ(key->DecryptFinal(nullptr, 0, out.data() + 32, &last, 0), QXR_OK);
    EXPECT_EQ(last, 8u);
    out.resize(40);
    EXPECT_EQ(out, plain);
    std::uint32_t started = 1;
    // After the final step, no operation is left started.
    ASSERT_EQ(key->GetInitState(0, &started), QXR_OK);
    EXPECT_EQ(started, 0u);
}

TEST_F(KeySessionTest, P11FinalWithAPartialBlockLeftIsDataLenRange) {
    KeyPtr key = Imported(STD_ALG_AES_128, RandomBytes(16, 11));
    // With no padding, 21 bytes leave one 16-byte block from the update and 5 bytes pending.
    ASSERT_EQ(SetNumber(key.get(), STD_KP_PADDING, SYMM_PADDING_NONE), QXR_OK);
    const Bytes plain(21, 0x5C);
    Bytes out(32);
    std::uint32_t length = 32;
    ASSERT_EQ(key->EncryptInit(0), QXR_OK);
    ASSERT_EQ(key->EncryptUpdate(plain.data(), 21, out.data(), &length, 0), QXR_OK);
    EXPECT_EQ(length, 16u);
    length = 32;
    // The pending 5 bytes make EncryptFinal fail with nothing written, and the operation ends
    // anyway; the next update needs a new EncryptInit.
    EXPECT_EQ(key->EncryptFinal(nullptr, 0, out.data(), &length, 0), kSymmDataLenRange);
    EXPECT_EQ(length, 0u);
    std::uint32_t started = 1;
    ASSERT_EQ(key->GetInitState(1, &started), QXR_OK);
    EXPECT_EQ(started, 0u);
    EXPECT_EQ(key->EncryptUpdate(plain.data(), 21, out.data(), &length, 0),
              QXR_KEY_OPERATION_NOT_INITIALIZED);
}

TEST_F(KeySessionTest, CryptoApiFlavourWorksInPlaceOnWholeBlocks) {
    KeyPtr key = Imported(STD_ALG_3DES_112, RandomBytes(16, 12));
    const Bytes plain = RandomBytes(30, 13);
    // Encryption: an update of whole blocks, then the rest with its padding.
    Bytes buffer(40);
    std::uint32_t first = 40;
    // Flavour 1 is the CryptoAPI style. The update takes two whole 8-byte 3DES blocks and returns
    // 16 bytes.
    ASSERT_EQ(key->EncryptInit(1), QXR_OK);
    ASSERT_EQ(key->EncryptUpdate(plain.data(), 16, buffer.data(), &first, 1), QXR_OK);
    std::uint32_t rest = 0;
    // The remaining 14 bytes plus 2 bytes of padding make two blocks (16). The 32-byte total must
    // equal the PKCS#11 single-part result.
    ASSERT_EQ(key->EncryptFinal(plain.data() + 16, 14, nullptr, &rest, 1), QXR_OK);
    EXPECT_EQ(rest, 16u);
    ASSERT_EQ(key->EncryptFinal(plain.data() + 16, 14, buffer.data() + first, &rest, 1), QXR_OK);
    ASSERT_EQ(first + rest, 32u);
    buffer.resize(32);
    EXPECT_EQ(buffer, Encrypted(key.get(), plain));

    std::uint32_t length = 8;
    Bytes out(8);
    ASSERT_EQ(key->DecryptInit(1), QXR_OK);
    // Twelve bytes are not whole blocks, so the input is refused, and DecryptInit is called again
    // before continuing.
    EXPECT_EQ(key->DecryptUpdate(buffer.data(), 12, out.data(), &length, 1), QXR_INVALID_DATA);
    ASSERT_EQ(key->DecryptInit(1), QXR_OK);
    length = 8;
    // Unlike the PKCS#11 flavour, this update returns its whole block at once.
    ASSERT_EQ(key->DecryptUpdate(buffer.data(), 8, out.data(), &length, 1), QXR_OK);
    EXPECT_EQ(length, 8u);
    length = 24;
    // The final step decrypts in place: 24 bytes minus 2 bytes of padding leave 22, which are the
    // last 22 bytes of the 30-byte plaintext.
    ASSERT_EQ(key->DecryptFinal(buffer.data() + 8, 24, buffer.data() + 8, &length, 1), QXR_OK);
    EXPECT_EQ(length, 22u);
    EXPECT_EQ(Bytes(buffer.begin() + 8, buffer.begin() + 30),
              Bytes(plain.begin() + 8, plain.end()));
    EXPECT_EQ(out, Bytes(plain.begin(), plain.begin() + 8));
}

}  // namespace
