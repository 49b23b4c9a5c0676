// Session keys on the virtual key in this process: the commands the token model sends for
// binding, generation and the token's ciphers, and the results against OpenSSL.
#include <gtest/gtest.h>

#include <memory>

#include "device/FormattedKey.h"
#include "platform/NamedObjects.h"
#include "softcrypto/CryptoTestSupport.h"
#include "token/TestKeys.h"
#include "token/keys/KeySession.h"
#include "token/token/TokenCaches.h"

namespace {

// Creates session keys on the fixture's device and checks two things: the commands they send,
// which SentWith picks out of the transport's record by their leading bytes, and their results
// against OpenSSL. Each test starts with the application selected, an empty session-key cache and
// a cleared record, so SentWith reports only what the test itself causes. KeyPtr returns every key
// through Release. Encrypted and Decrypted each run one single-part operation, while the
// multi-part and stream tests drive Init, Update and Final by hand.
struct KeyRelease {
    void operator()(IKey* key) const { key->Release(); }
};
using KeyPtr = std::unique_ptr<IKey, KeyRelease>;

class SessionKeyCard : public FormattedKey {
protected:
    // The cache is cleared after the application is selected, so slot records left by an earlier
    // test cannot change which commands a new key sends. Forgetting the exchanges last drops the
    // setup's own commands from what SentWith reports.
    void SetUp() override {
        FormattedKey::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(m_pDevice->SelectFile(kAppId), QXR_OK);
        ICache* cache = GetSessionKeyCache();
        ASSERT_NE(cache, nullptr);
        ASSERT_EQ(cache->ClearAll(), QXR_OK);
        m_pTransport->ForgetExchanges();
    }
    // The token caches are released before the session-key cache's shared memory is removed, so
    // the next test opens a fresh, empty cache.
    void TearDown() override {
        FormattedKey::TearDown();
        ReleaseTokenCaches();
        CNamedSharedMemory::Remove(kSessionKeyCacheName);
    }

    // Returns a key that holds no value yet. The first one made after the cache is cleared also
    // sends the three commands checked below.
    KeyPtr Make(STDALGID algId) { return KeyPtr(new CKeySession(m_pDevice, algId)); }

    // A failed import is recorded but the key is still returned, so the test goes on and reports
    // its later failures too.
    KeyPtr Imported(STDALGID algId, const Bytes& value) {
        KeyPtr key = Make(algId);
        EXPECT_EQ(key->Import(0, value.data(), Size(value), 1), QXR_OK);
        return key;
    }

    // SetParam is given the number's own bytes, in the host's byte order, through a pointer to its
    // first byte.
    static QXR SetNumber(IKey* key, std::uint32_t param, std::uint32_t value) {
        return key->SetParam(param, reinterpret_cast<const std::uint8_t*>(&value));
    }

    static std::uint32_t Size(const Bytes& bytes) {
        return static_cast<std::uint32_t>(bytes.size());
    }

    // PKCS#11 single-part operations.
    static Bytes Encrypted(IKey* key, const Bytes& plain) {
        // Sixteen bytes more than the input leave room for a whole block of padding at every block
        // size used here. The buffer is then cut to the length the key reports.
        Bytes out(plain.size() + 16);
        auto length = Size(out);
        EXPECT_EQ(key->EncryptInit(0), QXR_OK);
        EXPECT_EQ(key->EncryptFinal(plain.data(), Size(plain), out.data(), &length, 0), QXR_OK);
        out.resize(length);
        return out;
    }
    static Bytes Decrypted(IKey* key, const Bytes& cipher) {
        // Decryption never gives more than its input, so the ciphertext's size is enough room.
        Bytes out(cipher.size());
        auto length = Size(out);
        EXPECT_EQ(key->DecryptInit(0), QXR_OK);
        EXPECT_EQ(key->DecryptFinal(cipher.data(), Size(cipher), out.data(), &length, 0), QXR_OK);
        out.resize(length);
        return out;
    }

    ScopedNamePrefix m_prefix;
};

// The three expected commands differ only in their last two bytes: 0000, 0001 and 0002. A second
// key made right after sends none of them, so this happens once per cleared cache, not once per
// key.
TEST_P(SessionKeyCard, FirstKeyOfTheTokenDestroysTheThreeSlots) {
    KeyPtr first = Make(STD_ALG_SM4);
    EXPECT_EQ(SentWith(0x80, 0xA0),
              (std::vector<Bytes>{FromHex("80A0800002 0000"), FromHex("80A0800002 0001"),
                                  FromHex("80A0800002 0002")}));
    m_pTransport->ForgetExchanges();
    KeyPtr second = Make(STD_ALG_SM1);
    EXPECT_TRUE(SentWith(0x80, 0xA0).empty());
}

// The last byte of each expected command is the key's length: 0x18 is 24 bytes for 3DES, 0x20 is
// 32 for AES-256 and 0x10 is 16 for SM4. Exchanges are forgotten after the key is made, so only
// the generation command is counted.
TEST_P(SessionKeyCard, GenKeyAsksTheTokenForAsManyBytesAsTheKeyHas) {
    const struct {
        STDALGID algId;
        const char* command;
    } rows[] = {
        {STD_ALG_3DES, "0084000018"}, {STD_ALG_AES_256, "0084000020"}, {STD_ALG_SM4, "0084000010"}};
    for (const auto& row : rows) {
        KeyPtr key = Make(row.algId);
        m_pTransport->ForgetExchanges();
        ASSERT_EQ(key->GenKey(1), QXR_OK);
        EXPECT_EQ(SentWith(0x00, 0x84), std::vector<Bytes>{FromHex(row.command)}) << row.algId;
    }
}

// 45 bytes take 3 bytes of value 3 to reach three 16-byte blocks. Those padded 48 bytes are what
// OpenSSL encrypts, in CBC and then in ECB.
TEST_P(SessionKeyCard, TokenCiphersAgreeWithOpenSsl) {
    const Bytes value = RandomBytes(16, 1), iv = RandomBytes(16, 2), plain = RandomBytes(45, 3);
    KeyPtr key = Imported(STD_ALG_SM4, value);
    ASSERT_EQ(key->SetParam(STD_KP_IV, iv.data()), QXR_OK);
    Bytes padded = plain;
    padded.insert(padded.end(), 3, 3);
    const Bytes cbc = Encrypted(key.get(), plain);
    EXPECT_EQ(cbc, OpenSslCipher("SM4-CBC", value, iv, padded, true));
    EXPECT_EQ(Decrypted(key.get(), cbc), plain);

    // Only the mode changes; the imported value stays, and ECB gives OpenSSL no IV.
    ASSERT_EQ(SetNumber(key.get(), STD_KP_MODE, SYMM_MODE_ECB), QXR_OK);
    const Bytes ecb = Encrypted(key.get(), plain);
    EXPECT_EQ(ecb, OpenSslCipher("SM4-ECB", value, {}, padded, true));

    // Multi-part, the last block held back for the padding check.
    Bytes out(48);
    // 48 bytes go in but only 32 come back, because the last block stays in the key until
    // DecryptFinal. The final strips the 3 padding bytes and so reports 13 of its 16 bytes of
    // room.
    std::uint32_t first = 48, last = 16;
    ASSERT_EQ(key->DecryptInit(0), QXR_OK);
    ASSERT_EQ(key->DecryptUpdate(ecb.data(), 48, out.data(), &first, 0), QXR_OK);
    ASSERT_EQ(first, 32u);
    ASSERT_EQ(key->DecryptFinal(nullptr, 0, out.data() + 32, &last, 0), QXR_OK);
    out.resize(first + last);
    EXPECT_EQ(out, plain);

    // The stand-in ciphers of SM1 and SSF33 have no oracle: they go there and back.
    for (STDALGID algId : {STD_ALG_SM1, STD_ALG_SSF33}) {
        // The first 45 bytes of the ciphertext must differ from the plaintext, which would fail if
        // the data passed through unchanged.
        KeyPtr other = Imported(algId, value);
        const Bytes cipher = Encrypted(other.get(), plain);
        EXPECT_NE(Bytes(cipher.begin(), cipher.begin() + 45), plain);
        EXPECT_EQ(Decrypted(other.get(), cipher), plain) << algId;
    }
}

// 130 bytes go as a chunk of 128 and a chunk of 2 bytes filled with zeros; the 126 bytes of
// keystream that come back serve the next 100 bytes without a command.
TEST_P(SessionKeyCard, Sm4StreamCarriesItsKeystreamBetweenUpdates) {
    const Bytes value = RandomBytes(16, 4), iv = RandomBytes(16, 5), plain = RandomBytes(230, 6);
    KeyPtr key = Imported(STD_ALG_SM4, value);
    ASSERT_EQ(key->SetParam(STD_KP_IV, iv.data()), QXR_OK);
    // With padding off, the 230 bytes need no final block, although 230 is not a multiple of 16.
    ASSERT_EQ(SetNumber(key.get(), STD_KP_PADDING, SYMM_PADDING_NONE), QXR_OK);
    ASSERT_EQ(SetNumber(key.get(), STD_KP_MODE, SYMM_MODE_STREAM), QXR_OK);

    for (bool encrypt : {true, false}) {
        // Decryption is given OpenSSL's OFB ciphertext, so both directions must apply the same
        // keystream.
        const Bytes in = encrypt ? plain : OpenSslCipher("SM4-OFB", value, iv, plain, true);
        Bytes out(230);
        std::uint32_t length = 130;
        m_pTransport->ForgetExchanges();
        ASSERT_EQ(encrypt ? key->EncryptInit(0) : key->DecryptInit(0), QXR_OK);
        ASSERT_EQ(encrypt ? key->EncryptUpdate(in.data(), 130, out.data(), &length, 0)
                          : key->DecryptUpdate(in.data(), 130, out.data(), &length, 0),
                  QXR_OK);
        EXPECT_EQ(length, 130u);
        const std::vector<Bytes> chunks = SentWith(0x80, 0xBC);
        ASSERT_EQ(chunks.size(), 2u);
        // Each chunk carries 7 bytes besides its 128 data bytes, and the first chunk carries 16
        // more.
        EXPECT_EQ(chunks[0].size(), 7u + 16 + 128);
        EXPECT_EQ(chunks[1].size(), 7u + 128);
        // Of the second chunk's 128 data bytes only 2 are input; the other 126 are zeros.
        EXPECT_EQ(Bytes(chunks[1].end() - 126, chunks[1].end()), Bytes(126, 0));
        length = 100;
        ASSERT_EQ(encrypt ? key->EncryptUpdate(in.data() + 130, 100, out.data() + 130, &length, 0)
                          : key->DecryptUpdate(in.data() + 130, 100, out.data() + 130, &length, 0),
                  QXR_OK);
        // There are still two commands, because the 100 bytes were served from the 126 bytes of
        // keystream kept from the second chunk.
        EXPECT_EQ(SentWith(0x80, 0xBC).size(), 2u);
        std::uint32_t rest = 16;
        ASSERT_EQ(encrypt ? key->EncryptFinal(nullptr, 0, out.data(), &rest, 0)
                          : key->DecryptFinal(nullptr, 0, out.data(), &rest, 0),
                  QXR_OK);
        // The updates already returned every byte, so the final gives 0.
        EXPECT_EQ(rest, 0u);
        EXPECT_EQ(out, encrypt ? OpenSslCipher("SM4-OFB", value, iv, plain, true) : plain);
    }
}

// The source is released before the copy encrypts, which shows that the copy gives the same result
// with its source gone.
TEST_P(SessionKeyCard, CopyOnTheTokenEncryptsLikeItsSource) {
    KeyPtr source = Imported(STD_ALG_SM4, RandomBytes(16, 7));
    IKey* copied = nullptr;
    ASSERT_EQ(source->Duplicate(&copied), QXR_OK);
    KeyPtr copy(copied);
    const Bytes plain = RandomBytes(64, 8);
    const Bytes expected = Encrypted(source.get(), plain);
    source.reset();
    EXPECT_EQ(Encrypted(copy.get(), plain), expected);
}

// Every test runs once for each profile from AllProfiles and is named by KeySetupName.
INSTANTIATE_TEST_SUITE_P(Profiles, SessionKeyCard, AllProfiles(), KeySetupName);

}  // namespace
