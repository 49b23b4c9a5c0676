// The software engine against OpenSSL: every algorithm in ECB, CBC and OFB, one shot and in
// parts, with output buffers of exactly the room the engine asks for, and parts whose output
// goes into their input's buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>

#include "platform/ReleasePtr.h"
#include "softcrypto/CryptoTestSupport.h"
#include "token/keys/ISymmBase.h"
#include "token/keys/SoftSymmBase.h"

namespace {

// Checks the software symmetric engine made by CreateSymmBase against OpenSSL and against its own
// rules for lengths, arguments and padding. SoftEngine wraps one engine and sends each call
// through CallWithExactRoom or CallInPlace. Each wrapper first asks for the output length with a
// null output, then calls again with exactly that room. The parameterized test runs every cipher
// in kSoftCiphers in every mode in kModes, one shot and in pieces from Split, and compares with
// OpenSslEncrypt. The other tests use a CSoftSymmBase directly or through SoftEngine and check
// error codes, buffered lengths and what is left in the output.
struct SoftCipher {
    // The algorithm given to CreateSymmBase and SetKey.
    STDALGID id;
    // Bytes of key material that SetKey reads and GetKeyLen reports.
    std::uint32_t keyLength;
    // Block length, which is also the IV length used here and the unit of padding.
    std::uint32_t block;
    // OpenSSL names for ECB, CBC and OFB. OFB is the oracle for the engine's stream mode.
    const char* openSslEcb;
    const char* openSslCbc;
    const char* openSslOfb;
};

// Single DES is compared with triple DES under three equal keys.
constexpr SoftCipher kSoftCiphers[] = {
    {STD_ALG_DES, 8, 8, "DES-EDE3-ECB", "DES-EDE3-CBC", "DES-EDE3-OFB"},
    {STD_ALG_3DES_112, 16, 8, "DES-EDE-ECB", "DES-EDE-CBC", "DES-EDE-OFB"},
    {STD_ALG_3DES, 24, 8, "DES-EDE3-ECB", "DES-EDE3-CBC", "DES-EDE3-OFB"},
    {STD_ALG_AES_128, 16, 16, "AES-128-ECB", "AES-128-CBC", "AES-128-OFB"},
    {STD_ALG_AES_192, 24, 16, "AES-192-ECB", "AES-192-CBC", "AES-192-OFB"},
    {STD_ALG_AES_256, 32, 16, "AES-256-ECB", "AES-256-CBC", "AES-256-OFB"},
    {STD_ALG_SM4, 16, 16, "SM4-ECB", "SM4-CBC", "SM4-OFB"},
};

constexpr std::uint32_t kModes[] = {SYMM_MODE_ECB, SYMM_MODE_CBC, SYMM_MODE_STREAM};

// OpenSSL's answer for the data padded as the engine pads them.
Bytes OpenSslEncrypt(const SoftCipher& cipher, std::uint32_t mode, const Bytes& key,
                     const Bytes& iv, Bytes data, std::uint32_t padding) {
    // Block padding adds between 1 and block bytes, each equal to the count. For AES, 16 bytes get
    // a whole block of 0x10 and 17 bytes get 15 bytes of 0x0F.
    if (padding == SYMM_PADDING_BLOCK) {
        const std::size_t count = cipher.block - data.size() % cipher.block;
        data.insert(data.end(), count, static_cast<std::uint8_t>(count));
    }
    Bytes openSslKey = key;
    // An 8-byte DES key is repeated to 24 bytes for DES-EDE3.
    if (cipher.id == STD_ALG_DES)
        for (int i = 0; i < 2; ++i) openSslKey.insert(openSslKey.end(), key.begin(), key.end());
    const char* name = mode == SYMM_MODE_ECB   ? cipher.openSslEcb
                       : mode == SYMM_MODE_CBC ? cipher.openSslCbc
                                               : cipher.openSslOfb;
    // ECB is given no IV.
    return OpenSslCipher(name, openSslKey, mode == SYMM_MODE_ECB ? Bytes{} : iv, data, true);
}

// A heap block of exactly the room asked for: AddressSanitizer sees any write past it.
class Room {
public:
    // Room(0) is a valid, empty array.
    explicit Room(std::uint32_t size) : m_size(size), m_bytes(new std::uint8_t[size]) {}
    std::uint8_t* Data() { return m_bytes.get(); }
    std::uint32_t Size() const { return m_size; }
    Bytes First(std::uint32_t length) const { return Bytes(m_bytes.get(), m_bytes.get() + length); }

private:
    std::uint32_t m_size;
    std::unique_ptr<std::uint8_t[]> m_bytes;
};

// The length the call asks for, then the call with exactly that room (a one-shot Decrypt
// asks for room for the padding it strips); the output is appended to sink.
template <class Call>
QXR CallWithExactRoom(Bytes* sink, const Call& call) {
    // A null output with needed at 0 is the length query. It must not end the operation, as
    // LengthQueryKeepsTheOperation checks.
    std::uint32_t needed = 0;
    QXR status = call(nullptr, &needed);
    if (status != QXR_OK) return status;
    Room room(needed);
    std::uint32_t length = room.Size();
    status = call(room.Data(), &length);
    if (status != QXR_OK) return status;
    // The call may use less than it asked for; a padded decryption reports its length without the
    // padding.
    EXPECT_LE(length, needed);
    const Bytes output = room.First(length);
    sink->insert(sink->end(), output.begin(), output.end());
    return QXR_OK;
}

// The length the call asks for, then the call with its input copied into a buffer of at
// least that room that is its output too; the output is appended to sink.
template <class Call>
QXR CallInPlace(const Bytes& in, Bytes* sink, const Call& call) {
    Bytes buffer = in;
    std::uint32_t needed = 0;
    QXR status = call(buffer.data(), nullptr, &needed);
    if (status != QXR_OK) return status;
    // Growing keeps the input bytes in front, so output longer than the input still fits. The
    // second call reads the input from the buffer's new address, and the room it is given is
    // needed, not the buffer's size.
    buffer.resize(std::max<std::size_t>(buffer.size(), needed));
    std::uint32_t length = needed;
    status = call(buffer.data(), buffer.data(), &length);
    if (status != QXR_OK) return status;
    sink->insert(sink->end(), buffer.begin(), buffer.begin() + length);
    return QXR_OK;
}

class SoftEngine {
public:
    SoftEngine(STDALGID algId, const Bytes& key, std::uint32_t mode, std::uint32_t padding,
               const Bytes& iv = {})
        : m_engine(CreateSymmBase(SYMM_KIND_SKF, algId)) {
        EXPECT_NE(m_engine, nullptr);
        EXPECT_EQ(m_engine->SetKey(algId, key.data()), QXR_OK);
        EXPECT_EQ(m_engine->SetMode(mode), QXR_OK);
        EXPECT_EQ(m_engine->SetPaddingType(padding), QXR_OK);
        // An IV is set only when one is given, so the ECB engines here get none.
        if (!iv.empty()) {
            EXPECT_EQ(m_engine->SetIV(iv.data(), static_cast<std::uint32_t>(iv.size())), QXR_OK);
        }
    }
    ISymmBase* operator->() { return m_engine.get(); }

    // The one-shot wrappers begin with their own Init, but the Update and Final wrappers do not.
    // The caller therefore starts each multi-part run with engine->EncryptInit() or DecryptInit().
    QXR Encrypt(const Bytes& in, Bytes* out) {
        EXPECT_EQ(m_engine->EncryptInit(), QXR_OK);
        return CallWithExactRoom(out, [&](std::uint8_t* o, std::uint32_t* l) {
            return m_engine->Encrypt(in.data(), Length(in), o, l);
        });
    }
    QXR Decrypt(const Bytes& in, Bytes* out) {
        EXPECT_EQ(m_engine->DecryptInit(), QXR_OK);
        return CallWithExactRoom(out, [&](std::uint8_t* o, std::uint32_t* l) {
            return m_engine->Decrypt(in.data(), Length(in), o, l);
        });
    }
    QXR EncryptUpdate(const Bytes& in, Bytes* out) {
        return CallWithExactRoom(out, [&](std::uint8_t* o, std::uint32_t* l) {
            return m_engine->EncryptUpdate(in.data(), Length(in), o, l);
        });
    }
    QXR EncryptFinal(Bytes* out) {
        return CallWithExactRoom(
            out, [&](std::uint8_t* o, std::uint32_t* l) { return m_engine->EncryptFinal(o, l); });
    }
    QXR DecryptUpdate(const Bytes& in, Bytes* out, bool holdBack) {
        return CallWithExactRoom(out, [&](std::uint8_t* o, std::uint32_t* l) {
            return m_engine->DecryptUpdate(in.data(), Length(in), o, l, holdBack);
        });
    }
    // Called with true. With false, DecryptFinal takes the rest of the data from out itself, as
    // InPlaceFinalDecryptsTheWholeRest shows.
    QXR DecryptFinal(Bytes* out) {
        return CallWithExactRoom(out, [&](std::uint8_t* o, std::uint32_t* l) {
            return m_engine->DecryptFinal(o, l, true);
        });
    }

    // The same calls with the output in the input's buffer, grown to the room asked for.
    QXR EncryptUpdateInPlace(const Bytes& in, Bytes* out) {
        return CallInPlace(in, out, [&](std::uint8_t* buffer, std::uint8_t* o, std::uint32_t* l) {
            // The input length is the piece's own, not the grown buffer's.
            return m_engine->EncryptUpdate(buffer, Length(in), o, l);
        });
    }
    QXR DecryptUpdateInPlace(const Bytes& in, Bytes* out, bool holdBack) {
        return CallInPlace(in, out, [&](std::uint8_t* buffer, std::uint8_t* o, std::uint32_t* l) {
            return m_engine->DecryptUpdate(buffer, Length(in), o, l, holdBack);
        });
    }

    static std::uint32_t Length(const Bytes& bytes) {
        return static_cast<std::uint32_t>(bytes.size());
    }

private:
    ReleasePtr<ISymmBase> m_engine;
};

// Pieces of these sizes in turn, until the data are used up.
std::vector<Bytes> Split(const Bytes& data) {
    // The leading 0 starts every run with an empty update, and 1, 15, 16, 17 and 33 fall on both
    // sides of block edges. For example, 100 bytes split as 0, 1, 15, 16, 17, 33 and a last 18.
    // Empty data give no pieces at all.
    static constexpr std::size_t kSizes[] = {0, 1, 15, 16, 17, 33, 5003};
    std::vector<Bytes> pieces;
    for (std::size_t at = 0, i = 0; at < data.size(); ++i) {
        const std::size_t size = std::min(kSizes[i % std::size(kSizes)], data.size() - at);
        pieces.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                            data.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
    }
    return pieces;
}

using CipherCase = std::tuple<SoftCipher, std::uint32_t>;

// Each case is one row of kSoftCiphers with one mode from kModes.
class SoftSymmOracleTest : public testing::TestWithParam<CipherCase> {};

TEST_P(SoftSymmOracleTest, OneShotAndPartsAgreeWithOpenSsl) {
    // The key depends on the algorithm and the IV on the mode, so every case has fixed inputs.
    const auto& [cipher, mode] = GetParam();
    const Bytes key = RandomBytes(cipher.keyLength, cipher.id);
    const Bytes iv = RandomBytes(cipher.block, mode);
    for (std::uint32_t padding : {SYMM_PADDING_NONE, SYMM_PADDING_BLOCK}) {
        for (std::uint32_t length : {0u, 1u, 15u, 16u, 17u, 33u, 100u, 4096u, 4100u, 9000u}) {
            // Without padding only whole blocks are allowed, so each length is cut down. With
            // 8-byte blocks 17 becomes 16 and 15 becomes 8; with 16-byte blocks 15 becomes 0 and
            // 100 becomes 96.
            if (padding == SYMM_PADDING_NONE) length -= length % cipher.block;
            // A padded one-shot with no data is refused, as OneShotLengthRules checks, so length 0
            // is tried only without padding.
            if (padding == SYMM_PADDING_BLOCK && length == 0) continue;
            SCOPED_TRACE("padding " + std::to_string(padding) + ", " + std::to_string(length) +
                         " bytes");
            const Bytes plain = RandomBytes(length, length + 7);
            const Bytes expected = OpenSslEncrypt(cipher, mode, key, iv, plain, padding);
            // One engine serves every run below, and each run starts with its own Init.
            SoftEngine engine(cipher.id, key, mode, padding, iv);

            Bytes oneShot;
            ASSERT_EQ(engine.Encrypt(plain, &oneShot), QXR_OK);
            EXPECT_EQ(oneShot, expected);
            Bytes decrypted;
            ASSERT_EQ(engine.Decrypt(oneShot, &decrypted), QXR_OK);
            EXPECT_EQ(decrypted, plain);

            Bytes parts;
            ASSERT_EQ(engine->EncryptInit(), QXR_OK);
            for (const Bytes& piece : Split(plain))
                ASSERT_EQ(engine.EncryptUpdate(piece, &parts), QXR_OK);
            ASSERT_EQ(engine.EncryptFinal(&parts), QXR_OK);
            EXPECT_EQ(parts, expected);
            Bytes partsInPlace;
            ASSERT_EQ(engine->EncryptInit(), QXR_OK);
            for (const Bytes& piece : Split(plain))
                ASSERT_EQ(engine.EncryptUpdateInPlace(piece, &partsInPlace), QXR_OK);
            ASSERT_EQ(engine.EncryptFinal(&partsInPlace), QXR_OK);
            EXPECT_EQ(partsInPlace, expected) << "in place";

            // Without padding the hold-back changes nothing.
            for (bool holdBack : {true, false}) {
                // Padded data in parts need their last block held back until DecryptFinal can
                // check its padding, so with padding only holdBack true is run.
                if (padding == SYMM_PADDING_BLOCK && !holdBack) continue;
                Bytes back;
                ASSERT_EQ(engine->DecryptInit(), QXR_OK);
                for (const Bytes& piece : Split(expected))
                    ASSERT_EQ(engine.DecryptUpdate(piece, &back, holdBack), QXR_OK);
                ASSERT_EQ(engine.DecryptFinal(&back), QXR_OK);
                EXPECT_EQ(back, plain) << "hold back " << holdBack;
                Bytes backInPlace;
                ASSERT_EQ(engine->DecryptInit(), QXR_OK);
                for (const Bytes& piece : Split(expected))
                    ASSERT_EQ(engine.DecryptUpdateInPlace(piece, &backInPlace, holdBack), QXR_OK);
                ASSERT_EQ(engine.DecryptFinal(&backInPlace), QXR_OK);
                EXPECT_EQ(backInPlace, plain) << "in place, hold back " << holdBack;
            }
        }
    }
}

std::string CaseName(const testing::TestParamInfo<CipherCase>& info) {
    const SoftCipher& cipher = std::get<0>(info.param);
    const std::uint32_t mode = std::get<1>(info.param);
    const char* modeName = mode == SYMM_MODE_ECB ? "ECB" : mode == SYMM_MODE_CBC ? "CBC" : "OFB";
    // Names are built from the numeric id, the key length and the mode, so each case gets a
    // distinct name made only of digits, letters and underscores.
    return std::to_string(cipher.id) + "_" + std::to_string(cipher.keyLength) + "_" + modeName;
}

INSTANTIATE_TEST_SUITE_P(Ciphers, SoftSymmOracleTest,
                         testing::Combine(testing::ValuesIn(kSoftCiphers),
                                          testing::ValuesIn(kModes)),
                         CaseName);

const Bytes kAesKey = FromHex("009e604a6e419cd6a010ed980eea3d8a");

// The SKF kind gives a software engine for SM4, every kind gives one for AES-256, and kind 3 or
// algorithm 268 under PKCS11 give none.
TEST(SoftSymmBaseTest, FactoryChoosesByKindAndAlgorithm) {
    ReleasePtr<ISymmBase> skfSm4(CreateSymmBase(SYMM_KIND_SKF, STD_ALG_SM4));
    ASSERT_NE(skfSm4, nullptr);
    EXPECT_NE(dynamic_cast<CSoftSymmBase*>(skfSm4.get()), nullptr);
    EXPECT_EQ(CreateSymmBase(SYMM_KIND_PKCS11, 268), nullptr);
    EXPECT_EQ(CreateSymmBase(3, STD_ALG_DES), nullptr);
    for (std::uint32_t kind : {SYMM_KIND_PKCS11, SYMM_KIND_CSP, SYMM_KIND_SKF}) {
        ReleasePtr<ISymmBase> aes(CreateSymmBase(kind, STD_ALG_AES_256));
        EXPECT_NE(dynamic_cast<CSoftSymmBase*>(aes.get()), nullptr) << kind;
    }
}

TEST(SoftSymmBaseTest, KeyLengthsAndRefusals) {
    CSoftSymmBase engine;
    const Bytes key(32, 0x11);
    EXPECT_FALSE(engine.IsSymmKeyReady());
    EXPECT_EQ(engine.GetKeyLen(), kSymmNoValue);
    EXPECT_EQ(engine.GetIVLen(), kSymmNoValue);
    EXPECT_EQ(engine.EncryptInit(), QXR_KEY_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(engine.SetKey(STD_ALG_AES_128, nullptr), QXR_INVALID_PARAM);
    // SM1, SSF33 and an RSA algorithm are refused; only the rows of kSoftCiphers are taken.
    for (STDALGID refused : {STD_ALG_SM1, STD_ALG_SSF33, STD_ALG_RSA_1024})
        EXPECT_EQ(engine.SetKey(refused, key.data()), QXR_ALG_NOT_SUPPORTED) << refused;
    for (const SoftCipher& cipher : kSoftCiphers) {
        // One 32-byte buffer serves every cipher. Each SetKey reads only its keyLength bytes, and
        // afterwards the IV length equals the block length.
        ASSERT_EQ(engine.SetKey(cipher.id, key.data()), QXR_OK);
        EXPECT_EQ(engine.GetKeyLen(), cipher.keyLength);
        EXPECT_EQ(engine.GetBlockLen(), cipher.block);
        EXPECT_EQ(engine.GetIVLen(), cipher.block);
    }
    // After DestroyKey the IV length is 0, not the kSymmNoValue seen before the first key, and the
    // mode is back to ECB.
    EXPECT_EQ(engine.DestroyKey(), QXR_OK);
    EXPECT_FALSE(engine.IsSymmKeyReady());
    EXPECT_EQ(engine.GetKeyLen(), kSymmNoValue);
    EXPECT_EQ(engine.GetIVLen(), 0u);
    EXPECT_EQ(engine.GetMode(), SYMM_MODE_ECB);
    std::uint8_t out[32];
    std::uint32_t length = sizeof out;
    EXPECT_EQ(engine.GetKey(out, &length), QXR_KEY_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(engine.EncryptInit(), QXR_KEY_OPERATION_NOT_INITIALIZED);
}

TEST(SoftSymmBaseTest, GettersAndSetters) {
    CSoftSymmBase engine;
    std::uint8_t out[40] = {};
    // GetIV takes its length by value, unlike GetKey's pointer.
    EXPECT_EQ(engine.GetIV(out, sizeof out), QXR_KEY_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(engine.SetKey(STD_ALG_AES_128, kAesKey.data()), QXR_OK);

    std::uint32_t length = 15;
    // 15 bytes of room are too few for the 16-byte AES-128 key.
    EXPECT_EQ(engine.GetKey(out, &length), QXR_BUFFER_TOO_SMALL);
    // A null output is refused here even though a length is given; it is not taken as a length
    // query.
    EXPECT_EQ(engine.GetKey(nullptr, &length), QXR_INVALID_PARAM);
    length = 16;
    ASSERT_EQ(engine.GetKey(out, &length), QXR_OK);
    EXPECT_EQ(Bytes(out, out + 16), kAesKey);

    const Bytes iv(33, 0x5A);
    // The IV may be up to 32 bytes, longer than the 16-byte block; 33 is refused.
    EXPECT_EQ(engine.SetIV(iv.data(), 33), QXR_INVALID_PARAM);
    EXPECT_EQ(engine.SetIV(nullptr, 16), QXR_INVALID_PARAM);
    ASSERT_EQ(engine.SetIV(iv.data(), 32), QXR_OK);
    EXPECT_EQ(engine.GetIVLen(), 32u);
    EXPECT_EQ(engine.GetIV(out, 31), QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(engine.GetIV(nullptr, 32), QXR_INVALID_PARAM);
    ASSERT_EQ(engine.GetIV(out, 32), QXR_OK);
    EXPECT_EQ(Bytes(out, out + 32), Bytes(32, 0x5A));

    // Modes 0 and 4 and padding type 4 are refused, while type 3 is accepted and read back.
    for (std::uint32_t bad : {0u, 4u}) EXPECT_EQ(engine.SetMode(bad), QXR_INVALID_PARAM);
    EXPECT_EQ(engine.SetPaddingType(4), QXR_INVALID_PARAM);
    EXPECT_EQ(engine.SetPaddingType(3), QXR_OK);
    EXPECT_EQ(engine.GetPaddingType(), 3u);
    EXPECT_EQ(engine.SetMode(SYMM_MODE_STREAM), QXR_OK);
    EXPECT_EQ(engine.GetMode(), SYMM_MODE_STREAM);
}

// 16 bytes are padded to 32. In parts, 10 bytes give nothing and stay buffered, and 10 more give
// one block and leave 4 buffered. The final then pads those 4 to a block, 32 bytes in all.
TEST(SoftSymmBaseTest, AesCbcPaddedLengths) {
    SoftEngine engine(STD_ALG_AES_128, kAesKey, SYMM_MODE_CBC, SYMM_PADDING_BLOCK);
    Bytes out;
    ASSERT_EQ(engine.Encrypt(Bytes(16, 1), &out), QXR_OK);
    EXPECT_EQ(out.size(), 32u);

    out.clear();
    ASSERT_EQ(engine->EncryptInit(), QXR_OK);
    ASSERT_EQ(engine.EncryptUpdate(Bytes(10, 2), &out), QXR_OK);
    EXPECT_EQ(out.size(), 0u);
    EXPECT_EQ(engine->GetBufferedLen(), 10u);
    ASSERT_EQ(engine.EncryptUpdate(Bytes(10, 2), &out), QXR_OK);
    EXPECT_EQ(out.size(), 16u);
    ASSERT_EQ(engine.EncryptFinal(&out), QXR_OK);
    EXPECT_EQ(out.size(), 32u);
}

TEST(SoftSymmBaseTest, HoldBackKeepsTheLastBlockOnlyWithPadding) {
    // 24 bytes padded give 32 bytes of ciphertext. padded is the plaintext plus its 8 padding
    // bytes of 0x08, which is what an engine without padding must return.
    const Bytes plain(24, 0x33);
    SoftEngine padder(STD_ALG_AES_128, kAesKey, SYMM_MODE_ECB, SYMM_PADDING_BLOCK);
    Bytes cipher;
    ASSERT_EQ(padder.Encrypt(plain, &cipher), QXR_OK);
    ASSERT_EQ(cipher.size(), 32u);
    Bytes padded = plain;
    padded.insert(padded.end(), 8, 0x08);

    for (std::uint32_t padding : {SYMM_PADDING_BLOCK, SYMM_PADDING_NONE}) {
        SCOPED_TRACE(padding);
        SoftEngine engine(STD_ALG_AES_128, kAesKey, SYMM_MODE_ECB, padding);
        Bytes out;
        ASSERT_EQ(engine->DecryptInit(), QXR_OK);
        ASSERT_EQ(engine.DecryptUpdate(cipher, &out, true), QXR_OK);
        // With padding, the update gives 16 bytes and keeps the last 16 for the final, which
        // strips the padding. Without padding holdBack has no effect and all 32 bytes come out at
        // once.
        EXPECT_EQ(out.size(), padding == SYMM_PADDING_BLOCK ? 16u : 32u);
        EXPECT_EQ(engine->GetBufferedLen(), padding == SYMM_PADDING_BLOCK ? 16u : 0u);
        ASSERT_EQ(engine.DecryptFinal(&out), QXR_OK);
        EXPECT_EQ(out, padding == SYMM_PADDING_BLOCK ? plain : padded);
    }
}

TEST(SoftSymmBaseTest, OneShotLengthRules) {
    SoftEngine des(STD_ALG_DES, Bytes(8, 0x01), SYMM_MODE_CBC, SYMM_PADDING_BLOCK);
    Bytes out;
    EXPECT_EQ(des.Decrypt(Bytes(20, 0), &out), kSymmDataLenRange);
    EXPECT_EQ(des.Decrypt(Bytes(), &out), QXR_INVALID_PARAM);
    EXPECT_EQ(des.Encrypt(Bytes(), &out), QXR_INVALID_PARAM);
    ASSERT_EQ(des->SetPaddingType(SYMM_PADDING_NONE), QXR_OK);
    EXPECT_EQ(des.Encrypt(Bytes(20, 0), &out), QXR_DATA_LEN_RANGE);
    // Padding types 2 and 3 count as padded but add nothing: the tail reaches the cipher.
    ASSERT_EQ(des->SetPaddingType(2), QXR_OK);
    EXPECT_EQ(des.Encrypt(Bytes(20, 0), &out), QXR_INVALID_PARAM);
    out.clear();
    ASSERT_EQ(des.Encrypt(Bytes(16, 0), &out), QXR_OK);
    EXPECT_EQ(out.size(), 16u);
}

// Each row: the plaintext's last block.
TEST(SoftSymmBaseTest, BadPaddingIsInvalidData) {
    // Each row is encrypted without padding behind 16 bytes of 0x44, so the padded engine sees it
    // as the final block. A last byte of 0 or above 16 must be refused, as must any earlier
    // padding byte that differs from it.
    const Bytes lastBlocks[] = {
        Bytes(16, 0x00),                              // n = 0
        Bytes(16, 0x11),                              // n greater than the block
        FromHex("000102030405060708090a0b0c0d0302"),  // 02 behind 03
        FromHex("00010203040506070808080808080807"),  // an 8 among the last 7
    };
    for (const Bytes& last : lastBlocks) {
        SCOPED_TRACE(ToHex(last));
        // SM4 takes the 16-byte kAesKey as its key.
        SoftEngine raw(STD_ALG_SM4, kAesKey, SYMM_MODE_CBC, SYMM_PADDING_NONE);
        Bytes plain(16, 0x44);
        plain.insert(plain.end(), last.begin(), last.end());
        Bytes cipher;
        ASSERT_EQ(raw.Encrypt(plain, &cipher), QXR_OK);

        SoftEngine padded(STD_ALG_SM4, kAesKey, SYMM_MODE_CBC, SYMM_PADDING_BLOCK);
        Bytes out;
        // Both the one-shot and the multi-part decryption refuse the block. In parts the error
        // comes only at the final, where the held-back block is checked.
        EXPECT_EQ(padded.Decrypt(cipher, &out), QXR_INVALID_DATA);
        ASSERT_EQ(padded->DecryptInit(), QXR_OK);
        ASSERT_EQ(padded.DecryptUpdate(cipher, &out, true), QXR_OK);
        EXPECT_EQ(padded.DecryptFinal(&out), QXR_INVALID_DATA);
        // The failure ended the operation.
        EXPECT_EQ(padded.DecryptFinal(&out), QXR_KEY_OPERATION_NOT_INITIALIZED);
    }
}

TEST(SoftSymmBaseTest, MissingArgumentsAreInvalidParam) {
    SoftEngine engine(STD_ALG_AES_128, kAesKey, SYMM_MODE_CBC, SYMM_PADDING_NONE);
    std::uint8_t out[64];
    std::uint32_t length = sizeof out;
    using Call = QXR (*)(ISymmBase*, std::uint8_t*, std::uint32_t*);
    // Each call lacks one argument: the input with a nonzero length, the length pointer, or, for
    // EncryptFinal, both output and length. A fresh Init before each call means the refusal cannot
    // come from an ended operation.
    const Call calls[] = {
        [](ISymmBase* e, std::uint8_t* o, std::uint32_t* l) {
            return e->EncryptUpdate(nullptr, 16, o, l);
        },
        [](ISymmBase* e, std::uint8_t* o, std::uint32_t*) {
            return e->EncryptUpdate(o, 16, o, nullptr);
        },
        [](ISymmBase* e, std::uint8_t* o, std::uint32_t* l) {
            return e->Encrypt(nullptr, 16, o, l);
        },
        [](ISymmBase* e, std::uint8_t* o, std::uint32_t*) { return e->Encrypt(o, 16, o, nullptr); },
        [](ISymmBase* e, std::uint8_t*, std::uint32_t*) {
            return e->EncryptFinal(nullptr, nullptr);
        },
    };
    for (const Call call : calls) {
        ASSERT_EQ(engine->EncryptInit(), QXR_OK);
        EXPECT_EQ(call(engine.operator->(), out, &length), QXR_INVALID_PARAM);
    }
    // The decrypt calls cover the same gaps, with holdBack both true and false; DecryptFinal lacks
    // only its length.
    const Call decryptCalls[] = {
        [](ISymmBase* e, std::uint8_t* o, std::uint32_t* l) {
            return e->DecryptUpdate(nullptr, 16, o, l, true);
        },
        [](ISymmBase* e, std::uint8_t* o, std::uint32_t*) {
            return e->DecryptUpdate(o, 16, o, nullptr, false);
        },
        [](ISymmBase* e, std::uint8_t* o, std::uint32_t* l) {
            return e->Decrypt(nullptr, 16, o, l);
        },
        [](ISymmBase* e, std::uint8_t* o, std::uint32_t*) { return e->Decrypt(o, 16, o, nullptr); },
        [](ISymmBase* e, std::uint8_t* o, std::uint32_t*) {
            return e->DecryptFinal(o, nullptr, true);
        },
    };
    for (const Call call : decryptCalls) {
        ASSERT_EQ(engine->DecryptInit(), QXR_OK);
        EXPECT_EQ(call(engine.operator->(), out, &length), QXR_INVALID_PARAM);
    }
}

TEST(SoftSymmBaseTest, RoomIsCheckedBeforeAnythingIsWritten) {
    SoftEngine engine(STD_ALG_AES_128, kAesKey, SYMM_MODE_CBC, SYMM_PADDING_BLOCK);
    Bytes out(64, 0xEE);
    // Five bytes go in and nothing comes out, so 15 bytes of room suffice for the update. The
    // final needs a whole padded block of 16 and reports that.
    std::uint32_t length = 15;
    ASSERT_EQ(engine->EncryptInit(), QXR_OK);
    ASSERT_EQ(engine->EncryptUpdate(out.data(), 5, out.data(), &length), QXR_OK);
    length = 15;
    EXPECT_EQ(engine->EncryptFinal(out.data(), &length), QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 16u);

    // The 48 bytes need not be real ciphertext, since the room is checked before anything is
    // decrypted, and out must still hold only 0xEE afterwards.
    const Bytes cipher(48, 0x21);
    std::fill(out.begin(), out.end(), 0xEE);
    ASSERT_EQ(engine->DecryptInit(), QXR_OK);
    length = 31;  // two blocks go out, the third stays back
    EXPECT_EQ(engine->DecryptUpdate(cipher.data(), 48, out.data(), &length, true),
              QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(out, Bytes(64, 0xEE));
    // The failure ended the operation.
    length = 64;
    EXPECT_EQ(engine->DecryptUpdate(cipher.data(), 48, out.data(), &length, true),
              QXR_KEY_OPERATION_NOT_INITIALIZED);
}

TEST(SoftSymmBaseTest, PartialTailStaysBufferedWithoutHoldBack) {
    // Without hold-back, 20 bytes give one 16-byte block and keep 4, and the next 12 complete the
    // second block.
    SoftEngine engine(STD_ALG_AES_128, kAesKey, SYMM_MODE_CBC, SYMM_PADDING_NONE);
    const Bytes plain = RandomBytes(32, 5);
    Bytes cipher;
    ASSERT_EQ(engine.Encrypt(plain, &cipher), QXR_OK);
    Bytes out;
    ASSERT_EQ(engine->DecryptInit(), QXR_OK);
    ASSERT_EQ(engine.DecryptUpdate(Bytes(cipher.begin(), cipher.begin() + 20), &out, false),
              QXR_OK);
    EXPECT_EQ(out.size(), 16u);
    EXPECT_EQ(engine->GetBufferedLen(), 4u);
    ASSERT_EQ(engine.DecryptUpdate(Bytes(cipher.begin() + 20, cipher.end()), &out, false), QXR_OK);
    ASSERT_EQ(engine.DecryptFinal(&out), QXR_OK);
    EXPECT_EQ(out, plain);
}

TEST(SoftSymmBaseTest, UnpaddedFinalWithBytesLeftIsInvalidData) {
    // 20 bytes without padding leave 4 bytes that fill no block, so both finals refuse them. The
    // failed encryption does not stop a new DecryptInit.
    SoftEngine engine(STD_ALG_SM4, kAesKey, SYMM_MODE_ECB, SYMM_PADDING_NONE);
    Bytes out;
    ASSERT_EQ(engine->EncryptInit(), QXR_OK);
    ASSERT_EQ(engine.EncryptUpdate(Bytes(20, 1), &out), QXR_OK);
    EXPECT_EQ(engine.EncryptFinal(&out), QXR_INVALID_DATA);
    ASSERT_EQ(engine->DecryptInit(), QXR_OK);
    ASSERT_EQ(engine.DecryptUpdate(Bytes(20, 1), &out, true), QXR_OK);
    EXPECT_EQ(engine.DecryptFinal(&out), QXR_INVALID_DATA);
}

TEST(SoftSymmBaseTest, LengthQueryKeepsTheOperation) {
    // 20 bytes of padded 3DES need 24 bytes, and the final's query asks for one 8-byte block.
    // Neither query ends the operation, so the real Encrypt runs without a new Init.
    SoftEngine engine(STD_ALG_3DES, Bytes(24, 0x31), SYMM_MODE_CBC, SYMM_PADDING_BLOCK);
    const Bytes plain(20, 0x42);
    std::uint32_t length = 0;
    ASSERT_EQ(engine->EncryptInit(), QXR_OK);
    ASSERT_EQ(engine->Encrypt(plain.data(), 20, nullptr, &length), QXR_OK);
    EXPECT_EQ(length, 24u);
    ASSERT_EQ(engine->EncryptFinal(nullptr, &length), QXR_OK);
    EXPECT_EQ(length, 8u);
    Bytes out(24);
    length = 24;
    ASSERT_EQ(engine->Encrypt(plain.data(), 20, out.data(), &length), QXR_OK);
    // A call with out given ended it.
    EXPECT_EQ(engine->Encrypt(plain.data(), 20, out.data(), &length),
              QXR_KEY_OPERATION_NOT_INITIALIZED);
}

TEST(SoftSymmBaseTest, InPlaceFinalDecryptsTheWholeRest) {
    const Bytes iv = RandomBytes(16, 9);
    SoftEngine engine(STD_ALG_AES_192, Bytes(24, 0x24), SYMM_MODE_CBC, SYMM_PADDING_BLOCK, iv);
    const Bytes plain = RandomBytes(40, 10);
    Bytes buffer;
    ASSERT_EQ(engine.Encrypt(plain, &buffer), QXR_OK);
    ASSERT_EQ(buffer.size(), 48u);
    std::uint32_t length = 48;
    ASSERT_EQ(engine->DecryptInit(), QXR_OK);
    // With false, the final decrypts the 48 bytes already in buffer, in place, and strips 8
    // padding bytes, leaving 40.
    ASSERT_EQ(engine->DecryptFinal(buffer.data(), &length, false), QXR_OK);
    EXPECT_EQ(length, 40u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 40), plain);

    // A rest of 40 bytes is refused. So is a rest of 48 once an update has already buffered 4
    // bytes.
    length = 40;
    ASSERT_EQ(engine->DecryptInit(), QXR_OK);
    EXPECT_EQ(engine->DecryptFinal(buffer.data(), &length, false), QXR_INVALID_DATA);
    Bytes out;
    ASSERT_EQ(engine->DecryptInit(), QXR_OK);
    ASSERT_EQ(engine.DecryptUpdate(Bytes(4, 0), &out, false), QXR_OK);
    length = 48;
    EXPECT_EQ(engine->DecryptFinal(buffer.data(), &length, false), QXR_INVALID_DATA);
}

TEST(SoftSymmBaseTest, OneShotDecryptKeepsWhatOutHeldBehindThePlaintext) {
    SoftEngine engine(STD_ALG_SM4, kAesKey, SYMM_MODE_ECB, SYMM_PADDING_BLOCK);
    Bytes cipher;
    ASSERT_EQ(engine.Encrypt(Bytes(21, 0x61), &cipher), QXR_OK);
    // out is filled with 0xCC so the test can check that the 11 bytes after the 21-byte plaintext
    // still hold 0xCC afterwards.
    Bytes out(32, 0xCC);
    std::uint32_t length = 32;
    ASSERT_EQ(engine->DecryptInit(), QXR_OK);
    ASSERT_EQ(engine->Decrypt(cipher.data(), 32, out.data(), &length), QXR_OK);
    EXPECT_EQ(length, 21u);
    Bytes expected(21, 0x61);
    expected.resize(32, 0xCC);
    EXPECT_EQ(out, expected);
}

}  // namespace
