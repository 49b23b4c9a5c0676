/*
 * Tests DeriveKeyFromSeed and GetDerivationSeed. It pins the keys derived from the built-in seed,
 * matches the derivation against a rebuild from OpenSSL's SM3 and SM4, checks that shorter keys
 * are tails of the 32-byte key, and checks that rejected arguments return QXR_KDF_INVALID_PARAM
 * without writing the output. Derive hands the function a 33-byte buffer of 0xEE so any write can
 * be detected. DerivationSeedTest gives each test its own ScopedRegistryRoot and writes values
 * under the seed key. It checks that only a LocalMachine value replaces the built-in seed, and
 * that a malformed value is an error rather than another seed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CryptoTestSupport.h"
#include "platform/Registry.h"
#include "softcrypto/DerivationSeed.h"
#include "softcrypto/KeyDerivation.h"
#include "support/TempFolder.h"

namespace {

// The seed GetDerivationSeed returns when the machine sets none. ReadSeed compares all
// KDF_SEED_LENGTH bytes against it, so its 16 characters must match that length.
constexpr std::string_view kBuiltInSeed = "5633829566157676";

// The derivation's constants, restated so that a change to them fails here.
constexpr std::string_view kSelectorConstants[7] = {
    "9ce31f7cd4de99be29ba1bb4bef95187", "1bc9c93eb87397e72e72526a5d2fa125",
    "384bf8394121eb5203aed2323ea30cae", "0b865195626a972dba96427076ad3f33",
    "93093f5ecb0a2b408461ac1654084a2b", "f7e3c2132dd958e12cbb70b6c80418a2",
    "a7b840bcff9f880fdff3abbd48ea72de",
};
// Used as the SM4-CBC chaining value (IV) in ReferenceDerive.
constexpr std::string_view kChainingConstant = "756a6a678c84ffeb566d43f62a3ba7e9";

// The characters as bytes, with no terminator.
Bytes SeedBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The derivation written out with OpenSSL's SM3 and SM4.
Bytes ReferenceDerive(const Bytes& seed, const Bytes& extra, std::uint32_t selector,
                      std::size_t length) {
    // Maps selectors 16, 32, …, 112 to constant indices 0 to 6; selector 48, for example, gives 48
    // / 16 - 1 = 2. Only multiples of 16 in that range are passed here.
    const Bytes constant = FromHex(kSelectorConstants[selector / 16 - 1]);
    Bytes message = seed;
    // The selector is appended least significant byte first, so 48 adds the bytes 30 00 00 00.
    for (int i = 0; i < 4; ++i) message.push_back(static_cast<std::uint8_t>(selector >> (8 * i)));
    message.insert(message.end(), constant.begin(), constant.end());
    message.insert(message.end(), extra.begin(), extra.end());
    // The message is seed, selector, constant and extra in that order; any reordering changes the
    // digest and breaks every comparison.
    const Bytes digest = OpenSslDigest("SM3", message);
    Bytes key(16);
    // The seed repeats cyclically to fill 16 bytes. An 8-byte seed is used twice, and a 21- or
    // 32-byte seed contributes only its first 16 bytes.
    for (std::size_t i = 0; i < 16; ++i) key[i] = seed[i % seed.size()] ^ constant[i];
    const Bytes output = OpenSslCipher("SM4-CBC", key, FromHex(kChainingConstant), digest, true);
    // Keeps the last length bytes of the cipher output, which is why
    // ShorterKeysAreTheTailOfTheLongest holds.
    return Bytes(output.end() - static_cast<long>(length), output.end());
}

// One call's status together with the buffer it wrote into.
struct Derived {
    QXR status;
    Bytes key;
};

Derived Derive(const Bytes& seed, std::uint32_t selector, std::uint32_t length,
               const Bytes* extra = nullptr, std::uint32_t mode = KDF_MODE_SM3_SM4) {
    // The buffer is 33 bytes, one more than the longest accepted length, so the length-33 case
    // stays inside it. The 0xEE fill shows whether a rejected call wrote anything.
    Derived result{0, Bytes(33, 0xEE)};
    result.status = DeriveKeyFromSeed(seed.data(), static_cast<std::uint32_t>(seed.size()),
                                      extra ? extra->data() : nullptr,
                                      extra ? static_cast<std::uint32_t>(extra->size()) : 0,
                                      selector, result.key.data(), length, mode);
    // Trimmed only on success, so a failure keeps all 33 bytes for
    // BadArgumentsLeaveTheOutputUntouched to compare.
    if (result.status == QXR_OK) result.key.resize(length);
    return result;
}

}  // namespace

// Keys written to cards by earlier versions must still be derived: these never change.
TEST(KeyDerivation, BuiltInSeedGivesThePinnedKeys) {
    const Bytes seed = SeedBytes(kBuiltInSeed);
    const std::pair<std::uint32_t, std::string_view> pinned[] = {
        {KDF_SELECTOR_DEVICE_KEY, "19fd505ce5805ce4b7595e84619351ce"},
        {KDF_SELECTOR_PROTECTED_KEY, "6e171749bc59ee652be0c9f7f2e3ca90"},
        {KDF_SELECTOR_FORMAT_AUTH, "57cb214cd4edc15fafd735e51993e398"},
        {KDF_SELECTOR_PIN, "f6917061fe7a8bee6914e594e017b67a"},
    };
    for (auto [selector, key] : pinned) {
        const Derived derived = Derive(seed, selector, 16);
        ASSERT_EQ(derived.status, QXR_OK);
        EXPECT_EQ(ToHex(derived.key), key) << selector;
    }
    // The 8-byte device key equals the last 8 bytes of the 16-byte pinned device key above.
    EXPECT_EQ(ToHex(Derive(seed, KDF_SELECTOR_DEVICE_KEY, 8).key), "b7595e84619351ce");
    // The PIN cache's key: a serial number as the seed.
    EXPECT_EQ(ToHex(Derive(SeedBytes("QX0123456789"), KDF_SELECTOR_DEVICE_KEY, 16).key),
              "c1decc3d3c3b4f3100c8387ae8a8a077");
}

TEST(KeyDerivation, MatchesTheDerivationWrittenWithOpenSsl) {
    // One fixed 9-byte extra input, reused for every combination so each case runs both with and
    // without it.
    const Bytes extra = RandomBytes(9, 1);
    // Steps through all seven selector constants.
    for (std::uint32_t selector = 16; selector <= 112; selector += 16) {
        for (std::size_t seedLength : {8, 16, 21, 32}) {
            const Bytes seed =
                RandomBytes(seedLength, selector + static_cast<std::uint32_t>(seedLength));
            // Output lengths are multiples of 8 up to 32. The seed lengths include 21, which does
            // not divide 16, to exercise the cyclic key fill.
            for (std::uint32_t length : {8u, 16u, 24u, 32u}) {
                SCOPED_TRACE(std::to_string(selector) + " seed " + std::to_string(seedLength) +
                             " length " + std::to_string(length));
                EXPECT_EQ(Derive(seed, selector, length).key,
                          ReferenceDerive(seed, {}, selector, length));
                EXPECT_EQ(Derive(seed, selector, length, &extra).key,
                          ReferenceDerive(seed, extra, selector, length));
            }
        }
    }
}

TEST(KeyDerivation, ShorterKeysAreTheTailOfTheLongest) {
    const Bytes seed = SeedBytes(kBuiltInSeed);
    const Bytes full = Derive(seed, KDF_SELECTOR_PIN, 32).key;
    for (std::uint32_t length = 8; length < 32; ++length)
        EXPECT_EQ(Derive(seed, KDF_SELECTOR_PIN, length).key,
                  Bytes(full.end() - length, full.end()))
            << length;
    // The selector must change the key, not only the constant used in the digest.
    EXPECT_NE(Derive(seed, KDF_SELECTOR_DEVICE_KEY, 16).key,
              Derive(seed, KDF_SELECTOR_PIN, 16).key);
}

TEST(KeyDerivation, BadArgumentsLeaveTheOutputUntouched) {
    const Bytes seed = SeedBytes(kBuiltInSeed), shortExtra = RandomBytes(4, 2);
    // Rejected in turn: seeds of 7 and 33 bytes, lengths 0, 7 and 33, selectors 0, 65 and 128,
    // modes 0 and 2, and a 4-byte extra.
    const Derived cases[] = {
        Derive(RandomBytes(7, 3), KDF_SELECTOR_PIN, 16),
        Derive(RandomBytes(33, 3), KDF_SELECTOR_PIN, 16),
        Derive(seed, KDF_SELECTOR_PIN, 0),
        Derive(seed, KDF_SELECTOR_PIN, 7),
        Derive(seed, KDF_SELECTOR_PIN, 33),
        Derive(seed, 0, 16),
        Derive(seed, 65, 16),
        Derive(seed, 128, 16),
        Derive(seed, KDF_SELECTOR_PIN, 16, nullptr, 0),
        Derive(seed, KDF_SELECTOR_PIN, 16, nullptr, 2),
        Derive(seed, KDF_SELECTOR_PIN, 16, &shortExtra),
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].status, QXR_KDF_INVALID_PARAM) << i;
        EXPECT_EQ(cases[i].key, Bytes(33, 0xEE)) << i;
    }
    std::uint8_t key[16];
    // A null seed or a null output pointer is rejected even when every other argument is valid.
    EXPECT_EQ(DeriveKeyFromSeed(nullptr, 16, nullptr, 0, KDF_SELECTOR_PIN, key, 16, 1),
              QXR_KDF_INVALID_PARAM);
    EXPECT_EQ(DeriveKeyFromSeed(seed.data(), 16, nullptr, 0, KDF_SELECTOR_PIN, nullptr, 16, 1),
              QXR_KDF_INVALID_PARAM);
}

class DerivationSeedTest : public testing::Test {
protected:
    static void SetSeed(RegHive hive, const RegValue& value) {
        CRegKey key;
        ASSERT_EQ(CRegKey::Create(hive, KDF_SEED_REGISTRY_KEY, &key), ERROR_SUCCESS);
        ASSERT_EQ(key.SetValue(KDF_SEED_REGISTRY_VALUE, value), ERROR_SUCCESS);
    }

    static std::pair<QXR, std::string> ReadSeed() {
        // Prefilled with '*' so a failed read can be shown to leave the buffer unwritten.
        std::uint8_t seed[KDF_SEED_LENGTH];
        std::memset(seed, '*', sizeof seed);
        const QXR status = GetDerivationSeed(seed);
        return {status, std::string(seed, seed + sizeof seed)};
    }

    ScopedRegistryRoot m_root;
};

TEST_F(DerivationSeedTest, BuiltInUnlessTheMachineSetsOne) {
    EXPECT_EQ(ReadSeed(), std::make_pair(QXR_OK, std::string(kBuiltInSeed)));
    // A CurrentUser value is ignored; the built-in seed still comes back.
    SetSeed(RegHive::CurrentUser, RegValue::String("1111222233334444"));
    EXPECT_EQ(ReadSeed(), std::make_pair(QXR_OK, std::string(kBuiltInSeed)));
    SetSeed(RegHive::LocalMachine, RegValue::String("0123456789012345"));
    EXPECT_EQ(ReadSeed(), std::make_pair(QXR_OK, std::string("0123456789012345")));
}

TEST_F(DerivationSeedTest, AMalformedSettingIsAnErrorNotAnotherKey) {
    // The empty string, 15 and 17 characters, a non-digit character, a DWORD, and binary data
    // holding the built-in seed's own bytes are all refused. So among these cases only a string of
    // exactly 16 digits is accepted.
    const RegValue malformed[] = {
        RegValue::String(""),
        RegValue::String("012345678901234"),
        RegValue::String("01234567890123456"),
        RegValue::String("01234567890123a5"),
        RegValue::Dword(12345678),
        RegValue::Binary(Bytes(kBuiltInSeed.begin(), kBuiltInSeed.end())),
    };
    for (const auto& value : malformed) {
        // Each value overwrites the previous one under the same key and name.
        SetSeed(RegHive::LocalMachine, value);
        EXPECT_EQ(ReadSeed(), std::make_pair(QXR_INVALID_DATA, std::string(16, '*')));
    }
}
