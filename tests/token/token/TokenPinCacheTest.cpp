// The token's copy of the last verified PIN, checked against OpenSSL's triple DES.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "softcrypto/SoftCrypto.h"
#include "token/CardTokenFixture.h"

namespace {

// Two-key triple DES in ECB mode over whole blocks.
Bytes OpenSslTripleDesEcb(const Bytes& key, const Bytes& data) {
    // With padding off, the output is as long as the input. The extra 8 bytes are spare room,
    // trimmed away by the resize at the end.
    Bytes out(data.size() + 8);
    int length = 0, last = 0;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, EVP_des_ede_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(context, 0);
    EVP_EncryptUpdate(context, out.data(), &length, data.data(), static_cast<int>(data.size()));
    EVP_EncryptFinal_ex(context, out.data() + length, &last);
    EVP_CIPHER_CTX_free(context);
    out.resize(length + last);
    return out;
}

// The cache key is 16 bytes, derived from the derivation seed with the PIN selector.
Bytes PINCacheKey() {
    std::uint8_t seed[KDF_SEED_LENGTH];
    Bytes key(16);
    EXPECT_EQ(GetDerivationSeed(seed), QXR_OK);
    EXPECT_EQ(DeriveKeyFromSeed(seed, sizeof seed, nullptr, 0, KDF_SELECTOR_PIN, key.data(),
                                key.size(), KDF_MODE_SM3_SM4),
              QXR_OK);
    return key;
}

class TokenPinCache : public CardTokenFixture {};

TEST_F(TokenPinCache, AnEncipheredCopyOfTheLastPIN) {
    ASSERT_NO_FATAL_FAILURE(MakeKey({0x51, 0x58, 0x00, 0x00, 0x00, 0x00, 0x16, 0x06}));
    auto* token = OpenToken<CLoggedInToken>();
    ASSERT_NE(token, nullptr);
    char out[32];
    // Starts at 99, so the 0 that follows shows _GetPIN wrote the length even with nothing cached.
    std::uint32_t length = 99;
    ASSERT_EQ(token->_GetPIN(nullptr, &length), QXR_OK);
    EXPECT_EQ(length, 0u) << "nothing cached";
    EXPECT_EQ(token->_GetPIN(out, nullptr), QXR_INVALID_PARAM);

    const Bytes key = PINCacheKey();
    // PIN lengths 6, 8, 9 and 16 pad with zeros to 8, 8, 16 and 16 bytes; for 9, (9 + 7) / 8 * 8
    // gives 16. The cached copy must match OpenSSL's encryption of these padded bytes.
    for (const std::string pin : {"123456", "12345678", "123456789", "0123456789ABCDEF"}) {
        SCOPED_TRACE(pin);
        ASSERT_EQ(token->_SavePIN(pin.c_str(), pin.size()), QXR_OK);
        Bytes padded(pin.begin(), pin.end());
        padded.resize((pin.size() + 7) / 8 * 8, 0x00);
        EXPECT_EQ(token->CachedCopy(), OpenSslTripleDesEcb(key, padded));

        ASSERT_EQ(token->_GetPIN(nullptr, &length), QXR_OK);
        EXPECT_EQ(length, pin.size());
        // One byte short of the PIN's length is refused with QXR_BUFFER_TOO_SMALL.
        length = pin.size() - 1;
        EXPECT_EQ(token->_GetPIN(out, &length), QXR_BUFFER_TOO_SMALL);
        std::memset(out, 'x', sizeof out);
        length = sizeof out;
        ASSERT_EQ(token->_GetPIN(out, &length), QXR_OK);
        EXPECT_EQ(std::string(out, length), pin);
        EXPECT_EQ(out[length], 'x') << "no terminator";
    }

    // Refused saves (a null PIN, 5 characters, 17 characters) must leave the last cached copy as
    // it was.
    const Bytes kept = token->CachedCopy();
    EXPECT_EQ(token->_SavePIN(nullptr, 8), QXR_INVALID_PARAM);
    EXPECT_EQ(token->_SavePIN("12345", 5), QXR_INVALID_PARAM);
    EXPECT_EQ(token->_SavePIN("0123456789ABCDEFG", 17), QXR_INVALID_PARAM);
    EXPECT_EQ(token->CachedCopy(), kept);
}

}  // namespace
