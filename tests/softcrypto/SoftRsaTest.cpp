/*
 * Checks the RSA engine behind ISoftAsymCrypt against OpenSSL, whose raw public and private
 * operations serve as the reference. Keys are made once per suite by OpenSSL and reach an engine
 * as TLV blobs. An engine is created by identifier or as a CAsymCrypt with its own random source,
 * gets a key through ImportKey or GenKeyPair, and then runs public, private or Verify operations.
 * Where a refused call must write nothing, the output buffer is prefilled with 0xAB and compared
 * afterwards. ScopedCryptoPath switches between the hardware and portable arithmetic for one loop
 * pass, so the same inputs are checked on both.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "softcrypto/AsymCrypt.h"
#include "softcrypto/OpenSslOracle.h"
#include "softcrypto/SoftCrypto.h"

namespace {

using EnginePtr =
    std::unique_ptr<ISoftAsymCrypt, decltype([](ISoftAsymCrypt* e) { e->Release(); })>;

// Any size but 1024 gets the 2048 identifier, so the 1536-bit key is imported into an engine made
// for 2048 bits.
STDALGID AlgorithmFor(int bits) { return bits == 1024 ? STD_ALG_RSA_1024 : STD_ALG_RSA_2048; }

// An empty blob leaves the engine without a key, for tests that import later or check keyless
// refusals.
EnginePtr Engine(int bits, const Bytes& tlv) {
    ISoftAsymCrypt* engine = nullptr;
    EXPECT_EQ(CreateIAsymCrypt(AlgorithmFor(bits), &engine), QXR_OK);
    if (!tlv.empty()) {
        EXPECT_EQ(engine->ImportKey(tlv.data(), static_cast<std::uint32_t>(tlv.size())), QXR_OK);
    }
    return EnginePtr(engine);
}

// Unlike Engine, returns the import's status, so a caller can expect a refusal.
QXR Import(ISoftAsymCrypt& engine, const Bytes& tlv) {
    return engine.ImportKey(tlv.data(), static_cast<std::uint32_t>(tlv.size()));
}

// The output pointer carries no length: output must already hold a whole result of the modulus
// length.
QXR Public(ISoftAsymCrypt& engine, const Bytes& input, Bytes& output) {
    return engine.PubKeyOperation(input.data(), static_cast<std::uint32_t>(input.size()),
                                  output.data());
}

QXR Private(ISoftAsymCrypt& engine, const Bytes& input, Bytes& output) {
    return engine.PriKeyOperation(input.data(), static_cast<std::uint32_t>(input.size()),
                                  output.data());
}

// A random block below the modulus, of its length.
Bytes BlockBelow(const Bytes& modulus) {
    // Reducing the first byte modulo the modulus's first byte makes it strictly smaller, so the
    // block is below the modulus whatever the other bytes. Example: 0xF0 % 0xC3 = 0x2D. The
    // modulus's first byte must not be zero.
    Bytes block = RandomBytes(modulus.size());
    block[0] = static_cast<std::uint8_t>(block[0] % modulus[0]);
    return block;
}

// Minus(n, 1) gives the largest input an operation must accept.
Bytes Minus(const Bytes& value, std::uint64_t amount) {
    BnPtr bn = BnFromBytes(value);
    BN_sub_word(bn.get(), amount);
    return BytesFromBn(bn.get(), value.size());
}

QXR NoRandom(std::uint8_t*, std::size_t) { return QXR_FAILED; }

// A source that reports success but yields only zeros; the tests expect the private operation to
// refuse it like a failing one.
QXR ZeroRandom(std::uint8_t* buffer, std::size_t length) {
    std::fill_n(buffer, length, 0);
    return QXR_OK;
}

// The system's generator, counting the draws.
int g_nRandomDraws = 0;
// Each call counts as one draw whatever its length; tests reset g_nRandomDraws before the
// operations they count.
QXR CountedRandom(std::uint8_t* buffer, std::size_t length) {
    ++g_nRandomDraws;
    return FillSystemRandom(buffer, length);
}

// Keys made by OpenSSL once for the whole suite; no test changes them.
class SoftRsa : public testing::Test {
protected:
    // The engine's two key sizes, and an imported key of a length between them.
    static constexpr int kKeySizes[] = {1024, 1536, 2048};

    // OpenSSL makes the three keys once for all tests; Key throws through map::at for any size not
    // made here.
    static void SetUpTestSuite() {
        for (int bits : kKeySizes) s_keys.emplace(bits, GenerateOpenSslKey(bits));
    }
    static void TearDownTestSuite() { s_keys.clear(); }

    static const RsaKeyItems& Key(int bits) { return s_keys.at(bits); }

    static inline std::map<int, RsaKeyItems> s_keys;
};

}  // namespace

TEST_F(SoftRsa, CreationByIdentifier) {
    // Non-RSA and unknown identifiers are refused, and the out pointer keeps its 0x1 sentinel, so
    // creation writes it only on success.
    for (STDALGID algId : {STD_ALG_SM2, STD_ALG_MD5, 0u, 512u}) {
        ISoftAsymCrypt* engine = reinterpret_cast<ISoftAsymCrypt*>(0x1);
        EXPECT_EQ(CreateIAsymCrypt(algId, &engine), QXR_INVALID_PARAM) << algId;
        EXPECT_EQ(engine, reinterpret_cast<ISoftAsymCrypt*>(0x1));
    }
    EXPECT_EQ(CreateIAsymCrypt(STD_ALG_RSA_1024, nullptr), QXR_INVALID_PARAM);

    // Without a key every operation is refused.
    EnginePtr engine = Engine(2048, {});
    // A 256-byte input of 0x01 bytes, below any 2048-bit modulus, so the refusals below come from
    // the missing key.
    Bytes block(256, 0x01);
    Bytes output(256);
    EXPECT_EQ(Public(*engine, block, output), QXR_INVALID_PARAM);
    EXPECT_EQ(Private(*engine, block, output), QXR_INVALID_PARAM);
    EXPECT_EQ(engine->Verify(block.data(), 256, block.data(), 256), QXR_INVALID_PARAM);
    // A null blob and a zero length are both refused.
    EXPECT_EQ(engine->ImportKey(nullptr, 10), QXR_INVALID_PARAM);
    EXPECT_EQ(engine->ImportKey(block.data(), 0), QXR_INVALID_PARAM);
}

TEST_F(SoftRsa, RawOperationsMatchOpenSsl) {
    for (int bits : {1024, 2048}) {
        for (CryptoPath path : {CryptoPath::Hardware, CryptoPath::Portable}) {
            // The path holds for this pass only, covering creation, import and every operation
            // below.
            const ScopedCryptoPath scopedPath(path);
            SCOPED_TRACE(std::to_string(bits) + (path == CryptoPath::Portable ? " portable" : ""));
            const RsaKeyItems& key = Key(bits);
            EnginePtr privateEngine = Engine(bits, PrivateKeyTlv(key));
            EnginePtr publicEngine = Engine(bits, PublicKeyTlv(key));
            const std::size_t length = key.n.size();
            for (const Bytes& input :
                 {Bytes(length, 0x00), Minus(key.n, 1), BlockBelow(key.n), BlockBelow(key.n)}) {
                Bytes output(length);
                ASSERT_EQ(Public(*publicEngine, input, output), QXR_OK);
                EXPECT_EQ(output, OpenSslPublicRaw(key.pkey.get(), input));
                ASSERT_EQ(Private(*privateEngine, input, output), QXR_OK);
                EXPECT_EQ(output, OpenSslPrivateRaw(key.pkey.get(), input));
                Bytes back(length);
                // The private engine holds the public half too, so its public operation must undo
                // its private one.
                ASSERT_EQ(Public(*privateEngine, output, back), QXR_OK);
                EXPECT_EQ(back, input);
            }
        }
    }
}

// Each private operation draws on a blinding pair that is squared from one operation to
// the next and drawn anew after kBlindingUses: every result, across the redraws, must be
// OpenSSL's, on the vector unit and on the portable code.
TEST_F(SoftRsa, BlindedPrivateOperationMatchesOpenSslAtEveryKeySize) {
    for (int bits : kKeySizes) {
        for (CryptoPath path : {CryptoPath::Hardware, CryptoPath::Portable}) {
            const ScopedCryptoPath scopedPath(path);
            SCOPED_TRACE(std::to_string(bits) + (path == CryptoPath::Portable ? " portable" : ""));
            const RsaKeyItems& key = Key(bits);
            // Built directly so the counting source can be given; for 1536 bits AlgorithmFor gives
            // the 2048 identifier and the import sets the real size.
            CAsymCrypt engine(AlgorithmFor(bits), CountedRandom);
            ASSERT_EQ(Import(engine, PrivateKeyTlv(key)), QXR_OK);
            // Reset after the import, so only draws made by the private operations are counted.
            g_nRandomDraws = 0;
            // 2 × kBlindingUses + 1 operations use up two pairs and start a third.
            for (std::size_t i = 0; i < 2 * kBlindingUses + 1; ++i) {
                // The first input is zero, the lower edge of the range.
                const Bytes input = i == 0 ? Bytes(key.n.size(), 0x00) : BlockBelow(key.n);
                Bytes output(key.n.size());
                ASSERT_EQ(Private(engine, input, output), QXR_OK) << i;
                ASSERT_EQ(output, OpenSslPrivateRaw(key.pkey.get(), input)) << i;
            }
            // One draw for the first pair and one each time kBlindingUses operations have used a
            // pair up: three in all. This holds only if each pair comes from one call of the
            // source.
            EXPECT_EQ(g_nRandomDraws, 3);
        }
    }
}

// The blinding pair belongs to the key it was drawn for: a key imported over another one
// gets its own.
TEST_F(SoftRsa, ImportedKeyGetsItsOwnBlinding) {
    // Made for 1024 bits yet it also takes the 2048-bit key; matching OpenSSL on that key shows a
    // pair drawn for that key's modulus.
    CAsymCrypt engine(STD_ALG_RSA_1024);
    for (int bits : {1024, 2048}) {
        SCOPED_TRACE(bits);
        const RsaKeyItems& key = Key(bits);
        ASSERT_EQ(Import(engine, PrivateKeyTlv(key)), QXR_OK);
        const Bytes input = BlockBelow(key.n);
        Bytes output(key.n.size());
        ASSERT_EQ(Private(engine, input, output), QXR_OK);
        EXPECT_EQ(output, OpenSslPrivateRaw(key.pkey.get(), input));
    }
}

// Without a random factor there is no private operation, rather than an unblinded one.
TEST_F(SoftRsa, PrivateOperationNeedsItsRandomFactor) {
    const RsaKeyItems& key = Key(1024);
    // NoRandom fails outright and ZeroRandom succeeds with zeros; both must end in
    // QXR_RSA_RANDOM_NOT_SEEDED with output untouched.
    for (RandomSource source : {NoRandom, ZeroRandom}) {
        CAsymCrypt engine(STD_ALG_RSA_1024, source);
        ASSERT_EQ(Import(engine, PrivateKeyTlv(key)), QXR_OK);
        Bytes output(128, 0xAB);
        EXPECT_EQ(Private(engine, BlockBelow(key.n), output), QXR_RSA_RANDOM_NOT_SEEDED);
        EXPECT_EQ(output, Bytes(128, 0xAB));
        // The public operation needs none.
        EXPECT_EQ(Public(engine, BlockBelow(key.n), output), QXR_OK);
    }
}

TEST_F(SoftRsa, InputMustBeBelowTheModulus) {
    const RsaKeyItems& key = Key(1024);
    EnginePtr engine = Engine(1024, PrivateKeyTlv(key));
    Bytes output(128, 0xAB);
    // n itself is the smallest value out of range, for both operations.
    EXPECT_EQ(Public(*engine, key.n, output), QXR_RSA_INPUT_TOO_LARGE);
    EXPECT_EQ(Private(*engine, key.n, output), QXR_RSA_INPUT_TOO_LARGE);
    EXPECT_EQ(output, Bytes(128, 0xAB));

    // The public operation takes any input length: leading zeros are no trouble, but a
    // nonzero byte above the modulus makes the value too large, however small its tail.
    Bytes padded(300, 0x00);
    const Bytes small = Minus(key.n, 1);
    // 300 − 128 = 172 leading zero bytes come before n − 1, so the value is n − 1 and the result
    // must match OpenSSL's for its 128-byte form.
    std::copy(small.begin(), small.end(), padded.end() - 128);
    ASSERT_EQ(Public(*engine, padded, output), QXR_OK);
    EXPECT_EQ(output, OpenSslPublicRaw(key.pkey.get(), small));
    // One nonzero byte at the front of the 300 puts the value far above n, although the last 128
    // bytes are unchanged.
    padded[0] = 0x01;
    EXPECT_EQ(Public(*engine, padded, output), QXR_RSA_INPUT_TOO_LARGE);
}

TEST_F(SoftRsa, VerifyComparesTheWholeBlock) {
    const RsaKeyItems& key = Key(1024);
    EnginePtr engine = Engine(1024, PublicKeyTlv(key));
    const Bytes expected = BlockBelow(key.n);
    // OpenSSL's raw private operation on expected gives a signature whose public image is exactly
    // expected.
    const Bytes signature = OpenSslPrivateRaw(key.pkey.get(), expected);
    ASSERT_EQ(signature.size(), 128u);
    EXPECT_EQ(engine->Verify(expected.data(), 128, signature.data(), 128), QXR_OK);
    // A flipped bit at the first, middle or last byte must each be caught, so every byte of the
    // block is compared.
    for (std::size_t position : {0u, 64u, 127u}) {
        Bytes changed = expected;
        changed[position] ^= 0x01;
        EXPECT_EQ(engine->Verify(changed.data(), 128, signature.data(), 128), QXR_SIGNATURE_INVALID)
            << position;
    }
    // An expected block one byte short of the 128-byte key length is a parameter error, not a bad
    // signature.
    EXPECT_EQ(engine->Verify(expected.data(), 127, signature.data(), 128), QXR_INVALID_PARAM);
    // A signature equal to n is out of range before any comparison.
    EXPECT_EQ(engine->Verify(expected.data(), 128, key.n.data(), 128), QXR_RSA_INPUT_TOO_LARGE);
}

TEST_F(SoftRsa, ModulusItemLengthSetsTheKeyLength) {
    const RsaKeyItems& key = Key(1024);
    Bytes n = key.n;
    // A leading zero makes the modulus item 129 bytes, so the key length becomes 129 × 8 = 1032
    // bits for the same 1024-bit value.
    n.insert(n.begin(), 0x00);
    EnginePtr engine = Engine(1024, StdKeyTlv({{'n', n}, {'e', key.e}}));
    auto& asym = static_cast<CAsymCrypt&>(*engine);
    EXPECT_EQ(asym.PublicKey().bits, 1032u);
    EXPECT_EQ(asym.PrivateKey().bits, 1032u);

    Bytes expected = BlockBelow(key.n);
    const Bytes signature = OpenSslPrivateRaw(key.pkey.get(), expected);
    // Verify then wants 129 bytes; the 128-byte form with the same value is refused as a length
    // mismatch.
    expected.insert(expected.begin(), 0x00);
    EXPECT_EQ(engine->Verify(expected.data(), 129, signature.data(), 128), QXR_OK);
    EXPECT_EQ(engine->Verify(expected.data() + 1, 128, signature.data(), 128), QXR_INVALID_PARAM);
}

// Each blob is refused by ImportKey, or imported and refused by the operation.
TEST_F(SoftRsa, BadKeysAreRefused) {
    const RsaKeyItems& key = Key(1024);
    const RsaKeyItems& other = Key(2048);
    Bytes evenModulus = key.n;
    // Clearing the low bit makes the modulus even.
    evenModulus.back() &= 0xFE;
    Bytes wrongCoefficient = key.qInv;
    // Flipping the low bit breaks the coefficient of an otherwise sound key.
    wrongCoefficient.back() ^= 0x01;
    Bytes truncated = PublicKeyTlv(key);
    // Dropping the last byte leaves the final item running past the end of the blob.
    truncated.pop_back();
    Bytes trailing = PublicKeyTlv(key);
    trailing.push_back('x');
    // A tag and a single byte, too short for a whole item head.
    const Bytes lengthOnly = {'n', 0x00};
    // 257 bytes, one more than a 2048-bit modulus takes.
    const Bytes longModulus = StdKeyTlv({{'n', Bytes(257, 0x01)}, {'e', key.e}});
    const Bytes longPrime = StdKeyTlv({{'p', Bytes(129, 0x01)}});
    // The private key with one item replaced, or left out when value is empty.
    auto privateWith = [&](char tag, const Bytes& value) {
        std::vector<std::pair<std::uint8_t, Bytes>> items;
        for (auto [itemTag, itemValue] :
             std::vector<std::pair<std::uint8_t, Bytes>>{{'n', key.n},
                                                         {'e', key.e},
                                                         {'p', key.p},
                                                         {'q', key.q},
                                                         {'P', key.dP},
                                                         {'Q', key.dQ},
                                                         {'I', key.qInv}}) {
            // Items keep this fixed order: a replaced value stays in its place, and an empty value
            // drops the item.
            if (itemTag == tag) itemValue = value;
            if (!itemValue.empty()) items.emplace_back(itemTag, itemValue);
        }
        return StdKeyTlv(items);
    };

    enum class Operation { Import, Public, Private };
    struct Case {
        const char* name;
        Bytes blob;
        Operation operation;
        QXR expected;
    };
    // Import cases must fail in the parser. Public and Private cases must import and then be
    // refused by the operation that needs the faulty item.
    const Case cases[] = {
        {"item running past the end", truncated, Operation::Import, QXR_INVALID_PARAM},
        {"bytes after the last item", trailing, Operation::Import, QXR_INVALID_PARAM},
        {"item head without its length", lengthOnly, Operation::Import, QXR_INVALID_PARAM},
        {"modulus longer than its field", longModulus, Operation::Import, QXR_INVALID_PARAM},
        {"prime longer than its field", longPrime, Operation::Import, QXR_INVALID_PARAM},
        {"no exponent", StdKeyTlv({{'n', key.n}}), Operation::Public, QXR_KEY_INVALID},
        {"no modulus", StdKeyTlv({{'e', key.e}}), Operation::Public, QXR_KEY_INVALID},
        {"even modulus", StdKeyTlv({{'n', evenModulus}, {'e', key.e}}), Operation::Public,
         QXR_KEY_INVALID},
        {"public key only", PublicKeyTlv(key), Operation::Private, QXR_KEY_INVALID},
        {"prime of another key", privateWith('p', other.p), Operation::Private, QXR_KEY_INVALID},
        {"wrong coefficient", privateWith('I', wrongCoefficient), Operation::Private,
         QXR_KEY_INVALID},
        {"wrong prime exponent", privateWith('Q', key.dP), Operation::Private, QXR_KEY_INVALID},
        {"no modulus beside the primes", privateWith('n', {}), Operation::Private, QXR_KEY_INVALID},
        {"no public exponent to blind and check with", privateWith('e', {}), Operation::Private,
         QXR_KEY_INVALID},
    };
    // A wrong CRT item is caught by the check on either path.
    for (CryptoPath path : {CryptoPath::Hardware, CryptoPath::Portable}) {
        const ScopedCryptoPath scopedPath(path);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (path == CryptoPath::Portable ? ", portable" : ""));
            // A fresh engine for each case, so no key carries over from the case before.
            EnginePtr engine = Engine(1024, {});
            const QXR imported = Import(*engine, c.blob);
            Bytes input = BlockBelow(key.n);
            // 256 bytes of 0xAB, no fewer than any result here, checked after every case so that
            // no refused call writes output.
            Bytes output(256, 0xAB);
            switch (c.operation) {
                case Operation::Import:
                    EXPECT_EQ(imported, c.expected);
                    // Nothing was stored: the engine still holds no key.
                    EXPECT_EQ(Public(*engine, input, output), QXR_INVALID_PARAM);
                    break;
                case Operation::Public:
                    ASSERT_EQ(imported, QXR_OK);
                    EXPECT_EQ(Public(*engine, input, output), c.expected);
                    break;
                case Operation::Private:
                    ASSERT_EQ(imported, QXR_OK);
                    // The input takes the length recorded for the private key, so the refusal must
                    // come from the key and not from a length mismatch.
                    input.resize(static_cast<CAsymCrypt&>(*engine).PrivateKey().bits / 8);
                    EXPECT_EQ(Private(*engine, input, output), c.expected);
                    break;
            }
            EXPECT_EQ(output, Bytes(256, 0xAB));
        }
    }
}

TEST_F(SoftRsa, LaterItemsReplaceEarlierOnesWhole) {
    const RsaKeyItems& key = Key(1024);
    // The first import sets the modulus and an all-ones 4-byte exponent.
    EnginePtr engine = Engine(1024, StdKeyTlv({{'n', key.n}, {'e', {0xFF, 0xFF, 0xFF, 0xFF}}}));
    // A shorter exponent after a longer one leaves nothing of the longer one behind; a
    // tag the engine does not know is skipped.
    ASSERT_EQ(Import(*engine, StdKeyTlv({{'x', {1, 2, 3}}, {'e', key.e}})), QXR_OK);
    const Bytes input = BlockBelow(key.n);
    Bytes output(128);
    // The second blob sends only 'x' and 'e', so the modulus is the one kept from the first
    // import; a surviving byte of the all-ones exponent would make the result differ from
    // OpenSSL's.
    ASSERT_EQ(Public(*engine, input, output), QXR_OK);
    EXPECT_EQ(output, OpenSslPublicRaw(key.pkey.get(), input));
}

// One engine keeps the arithmetic of the modulus it used last: a key imported after
// another, of the same length or not, an unusable modulus between two keys, and the
// processor path changing between operations must each give the new key's answer.
TEST_F(SoftRsa, PublicOperationFollowsTheModulusItHolds) {
    // A second 1024-bit key changes the modulus without changing its length.
    const RsaKeyItems second1024 = GenerateOpenSslKey(1024);
    Bytes evenModulus = Key(1024).n;
    evenModulus.back() &= 0xFE;
    struct Step {
        const char* name;
        const RsaKeyItems* key;  // null: the even modulus, refused
        CryptoPath path;
    };
    const Step steps[] = {
        {"first 1024-bit key", &Key(1024), CryptoPath::Hardware},
        {"another 1024-bit key", &second1024, CryptoPath::Hardware},
        {"a 2048-bit key", &Key(2048), CryptoPath::Hardware},
        {"even modulus", nullptr, CryptoPath::Hardware},
        {"first key again", &Key(1024), CryptoPath::Hardware},
        {"first key, portable code", &Key(1024), CryptoPath::Portable},
        {"another key, portable code", &second1024, CryptoPath::Portable},
        {"another key, hardware again", &second1024, CryptoPath::Hardware},
    };
    // Made for 2048 bits with no key; each step imports over whatever the step before left.
    EnginePtr engine = Engine(2048, {});
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const ScopedCryptoPath scopedPath(step.path);
        if (!step.key) {
            // The even modulus must make the public operation fail with output untouched, and the
            // next step's key must still work.
            ASSERT_EQ(Import(*engine, StdKeyTlv({{'n', evenModulus}})), QXR_OK);
            Bytes output(128, 0xAB);
            EXPECT_EQ(Public(*engine, Bytes(128, 0x01), output), QXR_KEY_INVALID);
            EXPECT_EQ(output, Bytes(128, 0xAB));
            continue;
        }
        const RsaKeyItems& key = *step.key;
        ASSERT_EQ(Import(*engine, PublicKeyTlv(key)), QXR_OK);
        // Two operations per step: the first after the change and a later one must both give the
        // new key's answer.
        for (int i = 0; i < 2; ++i) {
            const Bytes input = BlockBelow(key.n);
            Bytes output(key.n.size());
            ASSERT_EQ(Public(*engine, input, output), QXR_OK);
            EXPECT_EQ(output, OpenSslPublicRaw(key.pkey.get(), input));
            // Verify against OpenSSL's signature checks the same modulus on the comparison path.
            const Bytes signature = OpenSslPrivateRaw(key.pkey.get(), input);
            EXPECT_EQ(
                engine->Verify(input.data(), static_cast<std::uint32_t>(input.size()),
                               signature.data(), static_cast<std::uint32_t>(signature.size())),
                QXR_OK);
        }
    }
}

TEST_F(SoftRsa, PrimesInEitherOrder) {
    const RsaKeyItems& key = Key(1024);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    // key.p^-1 mod key.q, the coefficient for the swapped order in which key.q is given as the
    // first prime.
    BnPtr pInverse(
        BN_mod_inverse(nullptr, BnFromBytes(key.p).get(), BnFromBytes(key.q).get(), ctx.get()));
    // Each prime keeps its own exponent, so dQ goes under 'P' and dP under 'Q'.
    EnginePtr engine = Engine(1024, StdKeyTlv({{'n', key.n},
                                               {'e', key.e},
                                               {'p', key.q},
                                               {'q', key.p},
                                               {'P', key.dQ},
                                               {'Q', key.dP},
                                               {'I', BytesFromBn(pInverse.get())}}));
    const Bytes input = BlockBelow(key.n);
    Bytes output(128);
    ASSERT_EQ(Private(*engine, input, output), QXR_OK);
    EXPECT_EQ(output, OpenSslPrivateRaw(key.pkey.get(), input));
}

TEST_F(SoftRsa, GeneratedKeysAreSound) {
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    for (int bits : {1024, 2048}) {
        SCOPED_TRACE(bits);
        EnginePtr engine = Engine(bits, {});
        // 512 bits is refused, and then a key of the engine's own size is made.
        EXPECT_EQ(engine->GenKeyPair(512), QXR_INVALID_PARAM);
        ASSERT_EQ(engine->GenKeyPair(static_cast<std::uint16_t>(bits)), QXR_OK);
        const auto& asym = static_cast<CAsymCrypt&>(*engine);
        const SoftRSAPrivateKey& record = asym.PrivateKey();
        // Reads a whole fixed-size field of the record as one number.
        const auto field = [](const std::uint8_t* bytes, std::size_t size) {
            return BnFromBytes(Bytes(bytes, bytes + size));
        };
        const BnPtr n = field(record.modulus, sizeof(record.modulus));
        const BnPtr e = field(record.publicExponent, sizeof(record.publicExponent));
        const BnPtr d = field(record.exponent, sizeof(record.exponent));
        const BnPtr p = field(record.prime[0], kSoftRsaPrimeBytes);
        const BnPtr q = field(record.prime[1], kSoftRsaPrimeBytes);
        EXPECT_EQ(record.bits, static_cast<std::uint32_t>(bits));
        EXPECT_EQ(BN_num_bits(n.get()), bits);
        EXPECT_EQ(BN_get_word(e.get()), 65537u);
        // The generator keeps the larger prime first.
        EXPECT_GT(BN_cmp(p.get(), q.get()), 0);
        EXPECT_EQ(BN_check_prime(p.get(), ctx.get(), nullptr), 1);
        EXPECT_EQ(BN_check_prime(q.get(), ctx.get(), nullptr), 1);
        BnPtr value(BN_new());
        BN_mul(value.get(), p.get(), q.get(), ctx.get());
        EXPECT_EQ(BN_cmp(value.get(), n.get()), 0);

        BnPtr pMinusOne(BN_dup(p.get()));
        BnPtr qMinusOne(BN_dup(q.get()));
        BN_sub_word(pMinusOne.get(), 1);
        BN_sub_word(qMinusOne.get(), 1);
        BnPtr phi(BN_new());
        BN_mul(phi.get(), pMinusOne.get(), qMinusOne.get(), ctx.get());
        // d is compared with e^-1 mod (p − 1)(q − 1), not modulo the lcm; both invert e, and this
        // is the one the record must hold.
        BnPtr expectedD(BN_mod_inverse(nullptr, e.get(), phi.get(), ctx.get()));
        EXPECT_EQ(BN_cmp(d.get(), expectedD.get()), 0);
        BN_mod(value.get(), d.get(), pMinusOne.get(), ctx.get());
        EXPECT_EQ(BN_cmp(value.get(), field(record.primeExponent[0], kSoftRsaPrimeBytes).get()), 0);
        BN_mod(value.get(), d.get(), qMinusOne.get(), ctx.get());
        EXPECT_EQ(BN_cmp(value.get(), field(record.primeExponent[1], kSoftRsaPrimeBytes).get()), 0);
        // coefficient = q^-1 mod p, consistent with the larger-prime-first order.
        BN_mod_inverse(value.get(), q.get(), p.get(), ctx.get());
        EXPECT_EQ(BN_cmp(value.get(), field(record.coefficient, kSoftRsaPrimeBytes).get()), 0);
        EXPECT_EQ(std::memcmp(asym.PublicKey().modulus, record.modulus, sizeof(record.modulus)), 0);

        // OpenSSL's public operation undoes ours.
        const Bytes nBytes = BytesFromBn(n.get());
        const Bytes input = BlockBelow(nBytes);
        Bytes output(nBytes.size());
        ASSERT_EQ(Private(*engine, input, output), QXR_OK);
        // A public key built from the record's n and e must undo the engine's private operation.
        const PkeyPtr publicKey = PublicPkey(nBytes, BytesFromBn(e.get()));
        EXPECT_EQ(OpenSslPublicRaw(publicKey.get(), output), input);
    }
}

TEST_F(SoftRsa, FailedGenerationLeavesNoKey) {
    // The import needs no randomness and succeeds; only the generation meets the failing source.
    CAsymCrypt engine(STD_ALG_RSA_1024, NoRandom);
    const Bytes tlv = PrivateKeyTlv(Key(1024));
    ASSERT_EQ(engine.ImportKey(tlv.data(), static_cast<std::uint32_t>(tlv.size())), QXR_OK);
    EXPECT_EQ(engine.GenKeyPair(2048), QXR_RSA_RANDOM_NOT_SEEDED);

    // Default-built records with only bits set to 2048: the failed generation must leave the
    // imported key gone and just the requested length behind.
    SoftRSAPrivateKey clearedPrivate;
    clearedPrivate.bits = 2048;
    SoftRSAPublicKey clearedPublic;
    clearedPublic.bits = 2048;
    EXPECT_EQ(std::memcmp(&engine.PrivateKey(), &clearedPrivate, sizeof(clearedPrivate)), 0);
    EXPECT_EQ(std::memcmp(&engine.PublicKey(), &clearedPublic, sizeof(clearedPublic)), 0);
    Bytes block(256, 0x01);
    Bytes output(256);
    // With the key cleared, even the public operation is refused.
    EXPECT_EQ(engine.PubKeyOperation(block.data(), 256, output.data()), QXR_INVALID_PARAM);
}

TEST_F(SoftRsa, PrivateExponentFromThePrimes) {
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    for (int bits : {1024, 2048}) {
        SCOPED_TRACE(bits);
        const RsaKeyItems& key = Key(bits);
        // The inputs take fixed widths: half = bits / 16 bytes for each prime, 4 bytes for e and
        // bits / 8 bytes for d.
        const std::size_t half = static_cast<std::size_t>(bits / 16);
        const Bytes p = BytesFromBn(BnFromBytes(key.p).get(), half);
        const Bytes q = BytesFromBn(BnFromBytes(key.q).get(), half);
        const Bytes e = BytesFromBn(BnFromBytes(key.e).get(), 4);
        Bytes d(static_cast<std::size_t>(bits / 8));
        ASSERT_EQ(ComputeRSAPrivateExponent(d.data(), p.data(), q.data(), e.data(),
                                            static_cast<std::uint32_t>(bits)),
                  QXR_OK);
        // OpenSSL's d is e^-1 modulo lcm(p-1, q-1); ours modulo (p-1)(q-1). Both invert e.
        BnPtr pMinusOne = BnFromBytes(key.p);
        BnPtr qMinusOne = BnFromBytes(key.q);
        BN_sub_word(pMinusOne.get(), 1);
        BN_sub_word(qMinusOne.get(), 1);
        BnPtr phi(BN_new());
        BN_mul(phi.get(), pMinusOne.get(), qMinusOne.get(), ctx.get());
        BnPtr expected(BN_mod_inverse(nullptr, BnFromBytes(key.e).get(), phi.get(), ctx.get()));
        EXPECT_EQ(d, BytesFromBn(expected.get(), d.size()));
    }

    // 64-byte primes mean 1024 bits; d starts as 0xAB bytes so the last check shows that none of
    // the failing calls wrote it.
    const Bytes p(64, 0xFF);
    Bytes q(64, 0xFF);
    Bytes d(128, 0xAB);
    const Bytes two = {0, 0, 0, 2};
    const Bytes e = {0, 1, 0, 1};
    // 1536 bits is refused as a parameter error before the values are used.
    EXPECT_EQ(ComputeRSAPrivateExponent(d.data(), p.data(), q.data(), e.data(), 1536),
              QXR_INVALID_PARAM);
    EXPECT_EQ(ComputeRSAPrivateExponent(d.data(), nullptr, q.data(), e.data(), 1024),
              QXR_INVALID_PARAM);
    // (p-1)(q-1) is even: 2 has no inverse; a zero prime makes no key.
    EXPECT_EQ(ComputeRSAPrivateExponent(d.data(), p.data(), q.data(), two.data(), 1024),
              QXR_KEY_INVALID);
    std::fill(q.begin(), q.end(), 0);
    EXPECT_EQ(ComputeRSAPrivateExponent(d.data(), p.data(), q.data(), e.data(), 1024),
              QXR_KEY_INVALID);
    // After four refusals d is still all 0xAB.
    EXPECT_EQ(d, Bytes(128, 0xAB));
}
