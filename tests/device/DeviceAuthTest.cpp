/*
 * Exercises device authentication on a formatted key in each key setup. The fixture writes a key
 * file under the MF holding a derived device key and a fixed authentication key, then clears the
 * exchange log so each test sees only its own commands. Authenticate fetches a card challenge,
 * pads it to one SM4 block and enciphers it under a candidate key before handing it to DevAuth.
 * The tests check the order in which key changes are refused and accepted, that bad arguments
 * never reach the transport, and the exact bytes sent for key changes and protected key writes,
 * compared with the oracle's ciphers.
 */
#include <gtest/gtest.h>

#include "CardOracle.h"
#include "FormattedKey.h"
#include "softcrypto/SoftCrypto.h"

namespace {

using oracle::Cat;
using oracle::Cipher;

constexpr QXR kSecurityNotSatisfied = 0xC0006982;
constexpr QXR kBadAuthenticationData = 0xC0006984;

// Fetches the derivation seed and derives `length` bytes for the selector. Failures are recorded
// as non-fatal expectations, so the test goes on with whatever the buffer then holds.
Bytes DerivedKey(std::uint32_t selector, std::uint32_t length = 16) {
    std::uint8_t seed[KDF_SEED_LENGTH];
    Bytes key(length);
    EXPECT_EQ(GetDerivationSeed(seed), QXR_OK);
    EXPECT_EQ(DeriveKeyFromSeed(seed, sizeof(seed), nullptr, 0, selector, key.data(), length, 1),
              QXR_OK);
    return key;
}

// The MF's key file with the device-authentication key and key A, as formatting writes
// them, and the MF left current.
class DeviceAuth : public FormattedKey {
protected:
    // Runs after the base fixture has formatted the key and leaves the MF current. It creates a
    // key file of 0x300 bytes through the command builder, then writes two key records with raw 80
    // D4 commands. Each record's Lc of 0x15 (21) covers the five bytes after it plus a 16-byte
    // key: the derived device key in the first record, m_devAuthKey in the second.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(FormattedKey::SetUp());
        ASSERT_EQ(m_pDevice->SelectFile(0x3F00), QXR_OK);
        FileCreateParams keyFile;
        keyFile.fileClass = FILE_CLASS_KEY;
        keyFile.size = 0x300;
        keyFile.accessByte1 = keyFile.accessByte2 = 0xF0;
        // The builder reads the buffer's room from `length` and writes back the command's real
        // length, which the Send below uses to cut the command.
        std::uint8_t command[kMaxBuiltCommandLength];
        std::uint32_t length = sizeof(command), timeMode = 0;
        ASSERT_EQ(m_pDevice->GetCommandBuilder()->QXCreateFile(command, &length, &timeMode, 0x0000,
                                                               keyFile),
                  QXR_OK);
        ASSERT_EQ(Send(Bytes(command, command + length)), QXR_OK);
        ASSERT_EQ(Send(Cat({{0x80, 0xD4, 0x01, 0x00, 0x15, 0xF9, 0xF0, 0x16, 0xFF, 0x12},
                            DerivedKey(KDF_SELECTOR_DEVICE_KEY)})),
                  QXR_OK);
        ASSERT_EQ(
            Send(Cat({{0x80, 0xD4, 0x01, 0x00, 0x15, 0x3F, 0xF0, 0x32, 0xFF, 0xA3}, m_devAuthKey})),
            QXR_OK);
        // Clears the log so that SentWith, LastWithChallenge and Exchanges in the tests see only
        // what the test itself caused. BadArgumentsSendNothing relies on the log being empty at
        // its start.
        m_pTransport->ForgetExchanges();
    }

    // Each call fetches a fresh 8-byte challenge, so an old cryptogram can't be reused. The
    // challenge c0..c7 becomes the 16-byte block c0..c7 followed by eight 00 bytes, which is
    // enciphered in ECB under `key`. The function returns DevAuth's status unchanged.
    QXR Authenticate(const Bytes& key) {
        std::uint8_t challenge[8];
        EXPECT_EQ(m_pDevice->GetChallenge(challenge, sizeof(challenge)), QXR_OK);
        Bytes block(challenge, challenge + 8);
        block.resize(16, 0x00);
        const Bytes cryptogram = oracle::Ecb(Cipher::Sm4, key, block);
        return m_pDevice->DevAuth(cryptogram.data(), cryptogram.size());
    }

    // The key the second record in SetUp writes, so authenticating with it succeeds until a test
    // changes the key.
    const Bytes m_devAuthKey = Bytes(16, 0xD5);
};

// The order is what matters. A change before authentication must be refused, a wrong key rejected,
// and the right key accepted. After the change, only the new key authenticates. The last part
// checks what went over the wire for the change.
TEST_P(DeviceAuth, KeyChangeNeedsAuthenticationAndTakesEffect) {
    // SHA-1 gives 20 bytes; only the first 16 are kept, the size of an SM4 key.
    const Bytes newKey = oracle::Sha1("new device key");
    const Bytes key16(newKey.begin(), newKey.begin() + 16);
    EXPECT_EQ(m_pDevice->ChangeDevAuthKey(key16.data(), 16), kSecurityNotSatisfied);
    EXPECT_EQ(Authenticate(key16), kBadAuthenticationData);
    ASSERT_EQ(Authenticate(m_devAuthKey), QXR_OK);
    ASSERT_EQ(m_pDevice->ChangeDevAuthKey(key16.data(), 16), QXR_OK);
    EXPECT_EQ(Authenticate(m_devAuthKey), kBadAuthenticationData);
    EXPECT_EQ(Authenticate(key16), QXR_OK);

    // On the newer COS the change travels as an 84 12 command whose data is an inner command
    // carrying the new key enciphered under key A, followed by a MAC over that inner command,
    // keyed with key A and the challenge paired with the command. The outer Lc of 0x1B (27) is the
    // 23 inner bytes plus the MAC's length.
    if (NewCOS()) {
        const auto [sent, challenge] = LastWithChallenge(0x84, 0x12);
        const Bytes keyA = DerivedKey(KDF_SELECTOR_DEVICE_KEY);
        const Bytes inner = Cat(
            {{0x84, 0x12, 0x01, 0x02, 0x00, 0x00, 0x14}, oracle::Ecb(Cipher::Sm4, keyA, key16)});
        EXPECT_EQ(sent, Cat({{0x84, 0x12, 0x01, 0x02, 0x1B},
                             inner,
                             oracle::Mac(Cipher::Sm4, keyA, challenge, inner)}));
    } else {
        // The older COS gets the new 16-byte key in the clear in the last 80 D4 command.
        EXPECT_EQ(SentWith(0x80, 0xD4).back(), Cat({{0x80, 0xD4, 0x3F, 0x00, 0x10}, key16}));
    }
}

// Every call here must return QXR_INVALID_PARAM before anything is sent: a null pointer, zero
// length, a 124-byte cryptogram, an 8-byte key on the newer COS only, and 17 bytes for a 3DES
// protected key. The empty exchange log at the end proves that nothing was sent.
TEST_P(DeviceAuth, BadArgumentsSendNothing) {
    const Bytes data(124, 0x01);
    EXPECT_EQ(m_pDevice->DevAuth(nullptr, 16), QXR_INVALID_PARAM);
    EXPECT_EQ(m_pDevice->DevAuth(data.data(), 0), QXR_INVALID_PARAM);
    EXPECT_EQ(m_pDevice->DevAuth(data.data(), 124), QXR_INVALID_PARAM);
    EXPECT_EQ(m_pDevice->ChangeDevAuthKey(nullptr, 16), QXR_INVALID_PARAM);
    EXPECT_EQ(m_pDevice->ChangeDevAuthKey(data.data(), 0), QXR_INVALID_PARAM);
    if (NewCOS()) {
        EXPECT_EQ(m_pDevice->ChangeDevAuthKey(data.data(), 8), QXR_INVALID_PARAM);
    }
    EXPECT_EQ(m_pDevice->WriteProtectedKey(STD_ALG_3DES, data.data(), 17), QXR_INVALID_PARAM);
    EXPECT_TRUE(m_pTransport->Exchanges().empty());
}

// The card has no protected keys; what the host sends is checked against OpenSSL.
TEST_P(DeviceAuth, ProtectedKeysAreEncipheredUnderDeviceKeyB) {
    // The key is still enciphered and sent before the card refuses it, so the last 80 D4 command
    // can be checked against 3DES ECB under the 16-byte derived protected key.
    const Bytes key(16, 0x6B);
    EXPECT_NE(m_pDevice->WriteProtectedKey(STD_ALG_3DES, key.data(), 16), QXR_OK);
    EXPECT_EQ(SentWith(0x80, 0xD4).back(),
              Cat({{0x80, 0xD4, 0x3C, 0x00, 0x10},
                   oracle::Ecb(Cipher::TripleDes, DerivedKey(KDF_SELECTOR_PROTECTED_KEY), key)}));
    // For DES only 8 bytes of key B are derived. Doubled to K‖K, two-key triple DES with equal
    // halves works as single DES, so the expectation uses one cipher for both cases.
    const Bytes keyB8 = DerivedKey(KDF_SELECTOR_PROTECTED_KEY, 8);
    EXPECT_NE(m_pDevice->WriteProtectedKey(STD_ALG_DES, key.data(), 8), QXR_OK);
    EXPECT_EQ(SentWith(0x80, 0xD4).back(), Cat({{0x80, 0xD4, 0x3C, 0x00, 0x08},
                                                oracle::Ecb(Cipher::TripleDes, Cat({keyB8, keyB8}),
                                                            Bytes(key.begin(), key.begin() + 8))}));
}

// Instantiates every test once for each setup AllKeySetups yields, each named by KeySetupName.
INSTANTIATE_TEST_SUITE_P(Profiles, DeviceAuth, AllKeySetups(), KeySetupName);

}  // namespace
