// The e-seal exports of the built library on a served key whose application holds the two
// e-seal keys (put into its key file with the virtual key library), OpenSSL's SM4 and SM2 the
// oracles: seal data written and read back, the card's cipher and MAC under either key index,
// diversified keys, a key imported through a container's SM2 encryption pair, and the
// argument, length and login rules.
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pkcs11/LoadedModule.h"
#include "skf/SKF.h"
#include "skf/ServedSKFKeys.h"
#include "skf/exports/GMBlobOracle.h"
#include "virtualkey/card/CardStateFile.h"
#include "virtualkey/card/KeyRecords.h"

namespace {

using asym::Bytes;

// Tests the e-seal exports of the loaded library against OpenSSL's SM4 and SM2 computations. SetUp
// writes the two test keys into a new virtual key's state file, serves it as /dev/hidraw0, loads
// the library, connects and opens "APP". Each test then logs in as it needs and calls the exports
// through SKF_EXPORT, which looks each name up in the loaded module and casts it to the declared
// type of that export. CommandCount and TraceFile of served key 0 show whether a refused call
// still sent anything to the card.
#define SKF_EXPORT(name) reinterpret_cast<decltype(&::name)>(m_pLibrary->Symbol(#name))

// Fills length bytes with first, first+13, first+26, …, wrapping modulo 256. For example,
// Counting(16, 0x21) starts 0x21, 0x2E, 0x3B.
Bytes Counting(std::size_t length, std::uint8_t first) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(first + i * 13);
    return bytes;
}

// The e-seal key of slot 0 (index A2) and of slot 1 (index A6). kIV is the CBC IV and kComponent
// the diversification component given to every cipher call.
const Bytes kKeyA2 = Counting(16, 0x21);
const Bytes kKeyA6 = Counting(16, 0x61);
const Bytes kIV = Counting(16, 0x90);
const Bytes kComponent = Counting(16, 0x05);
constexpr ULONG kA2 = 0xA2;
constexpr ULONG kA6 = 0xA6;

// SM4 over whole blocks without padding, as OpenSSL computes it.
Bytes OpenSSLSm4(const Bytes& key, bool bCBC, const Bytes& data, bool encrypt) {
    // One spare block of room for EVP output. With padding off, the result is resized to exactly
    // data.size(), and input that is not whole blocks makes the final step fail.
    Bytes out(data.size() + 16);
    int length = 0, last = 0;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
    if (!context ||
        EVP_CipherInit_ex(context.get(), bCBC ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr, key.data(),
                          bCBC ? kIV.data() : nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
        EVP_CipherUpdate(context.get(), out.data(), &length, data.data(),
                         static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(context.get(), out.data() + length, &last) != 1) {
        // A nonfatal failure plus an empty result, so the caller's comparison fails instead of the
        // test stopping here.
        ADD_FAILURE() << "OpenSSL SM4 failed";
        return {};
    }
    out.resize(static_cast<std::size_t>(length + last));
    return out;
}

Bytes Padded(Bytes data) {
    // PKCS#7-style padding always adds 1 to 16 bytes. A 45-byte input gets 3 bytes of 0x03 (48 in
    // all), a 16-byte input gets a whole block of 0x10 (32), and a 300-byte input gets 4 bytes of
    // 0x04 (304).
    const std::size_t count = 16 - data.size() % 16;
    data.insert(data.end(), count, static_cast<std::uint8_t>(count));
    return data;
}

// Any index other than A2 maps to the A6 key, so the tests pass only kA2 or kA6 here.
const Bytes& KeyOf(ULONG ulKeyIndex) { return ulKeyIndex == kA2 ? kKeyA2 : kKeyA6; }

// OpenSSL's SM2 ciphertext C1 || C3 || C2 of the message as a cipher blob with room for C2.
Bytes Sm2CipherBlob(EVP_PKEY* key, const Bytes& message) {
    const Bytes c1c3c2 = asym::Sm2Encrypt(key, message);
    // The code reads the first 64 bytes as X and Y and the next 32 as C3, so C2 is whatever
    // follows. A 16-byte message gives a 112-byte input and a C2 of 16.
    const std::size_t c2Length = c1c3c2.size() - 96;
    // The blob is cut at offsetof(Cipher) + C2 length, so it carries exactly CipherLen cipher
    // bytes and no spare room.
    Bytes bytes(offsetof(ECCCIPHERBLOB, Cipher) + c2Length, 0);
    auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(bytes.data());
    gmblob::PutRight(blob->XCoordinate, Bytes(c1c3c2.begin(), c1c3c2.begin() + 32));
    gmblob::PutRight(blob->YCoordinate, Bytes(c1c3c2.begin() + 32, c1c3c2.begin() + 64));
    std::memcpy(blob->HASH, c1c3c2.data() + 64, 32);
    blob->CipherLen = static_cast<ULONG>(c2Length);
    std::memcpy(bytes.data() + offsetof(ECCCIPHERBLOB, Cipher), c1c3c2.data() + 96, c2Length);
    return bytes;
}

// The SM2 key enveloped for the signing pair: its scalar under a new SM4 key (ECB,
// right-aligned in its field), that key SM2-encrypted to the signer.
Bytes Envelope(EVP_PKEY* signer, EVP_PKEY* key) {
    // A fresh random session key for each envelope; the card recovers it with the signing pair's
    // private key.
    const Bytes sessionKey = gmblob::RandomBytes(16);
    const Bytes wrapped = Sm2CipherBlob(signer, sessionKey);
    Bytes bytes(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + wrapped.size());
    auto* envelope = reinterpret_cast<ENVELOPEDKEYBLOB*>(bytes.data());
    envelope->Version = 1;
    envelope->ulSymmAlgID = SGD_SM4_ECB;
    envelope->ulBits = 256;
    // ECB with padding off keeps the 32-byte scalar at 32 bytes. It is copied into the second half
    // of cbEncryptedPriKey, leaving the first 32 bytes zero.
    const Bytes d = OpenSSLSm4(sessionKey, false, asym::Sm2PrivateScalar(key), true);
    std::memcpy(envelope->cbEncryptedPriKey + 32, d.data(), 32);
    envelope->PubKey = gmblob::Sm2PublicBlob(asym::Sm2Point(key));
    std::memcpy(bytes.data() + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob), wrapped.data(),
                wrapped.size());
    return bytes;
}

class ESealTest : public ServedSKFKeys {
protected:
    // When the base fixture skips, nothing is served or loaded and the test body is skipped too.
    // The served device name matches the one ServeKeyWithESealKeys starts.
    void SetUp() override {
        ServedSKFKeys::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(ServeKeyWithESealKeys());
        m_pLibrary = std::make_unique<LoadedModule>(QXK_GM_LIBRARY);
        ASSERT_TRUE(m_pLibrary->Loaded());
        ASSERT_EQ(SKF_EXPORT(SKF_ConnectDev)(const_cast<LPSTR>("/dev/hidraw0"), &m_hDev), SAR_OK);
        m_hApp = OpenApplication();
        ASSERT_NE(m_hApp, nullptr);
    }
    void TearDown() override {
        // Unloads the library before the base fixture tears down the served keys.
        m_pLibrary.reset();
        ServedSKFKeys::TearDown();
    }

    // A key made for PKCS#11 whose application's e-seal records (type 30 encrypts, 31
    // decrypts; slot 0 key index A2, 1 A6) hold the test's keys, served as /dev/hidraw0.
    void ServeKeyWithESealKeys() {
        // Makes the state file with the virtual key program, then edits it offline.
        const CommandOutput made =
            RunCommand(std::string(QXK_VIRTUALKEY_PROGRAM) + " create '" + StateFile(0) +
                       "' --pkcs11 --label " + kLabel + " --so-pin SO-12345 --user-pin USER-6789");
        ASSERT_EQ(made.status, 0) << made.text;
        CardState state;
        std::string fault;
        ASSERT_EQ(LoadCardState(StateFile(0), &state, &fault), QXR_OK) << fault;
        // The application file under the MF whose key records are edited; the records must already
        // exist, or the test fails.
        const CCardFile* application = state.mf->Child(0x4F02);
        ASSERT_NE(application, nullptr);
        // Both the encrypting and decrypting record of each slot get the same key, so encryption
        // and decryption under one index use one key.
        for (std::uint8_t type : {0x30, 0x31}) {
            for (std::uint8_t slot : {0, 1}) {
                auto record = FindKeyRecord(application, type, slot);
                ASSERT_TRUE(record) << "the application has e-seal records";
                ASSERT_TRUE(record->SetKey(slot == 0 ? kKeyA2 : kKeyA6));
            }
        }
        // Saved before Start so the served key reads the edited records. Tracing is on so that
        // tests can read the commands afterwards.
        ASSERT_EQ(SaveCardState(state, StateFile(0)), QXR_OK);
        ASSERT_TRUE(m_keys[0].Start(QXK_VIRTUALKEY_PROGRAM, StateFile(0), "/dev/hidraw0",
                                    {"--trace", TraceFile(0)}, &fault))
            << fault;
    }

    HAPPLICATION OpenApplication() {
        HAPPLICATION hApp = nullptr;
        // The EXPECT lets callers check the handle themselves; on failure nullptr is returned.
        EXPECT_EQ(SKF_EXPORT(SKF_OpenApplication)(m_hDev, const_cast<LPSTR>("APP"), &hApp), SAR_OK);
        return hApp;
    }

    void Login(HAPPLICATION hApp, ULONG ulPinType) {
        ULONG retry = 0;
        // Any PIN type other than USER_TYPE is sent the SO PIN, matching the PINs given when the
        // key was created.
        const char* pin = ulPinType == USER_TYPE ? "USER-6789" : "SO-12345";
        ASSERT_EQ(SKF_EXPORT(SKF_VerifyPIN)(hApp, ulPinType, const_cast<LPSTR>(pin), &retry),
                  SAR_OK);
    }

    ULONG Write(HAPPLICATION hApp, const Bytes& data) {
        return SKF_EXPORT(EPS_WriteESealData)(hApp, const_cast<BYTE*>(data.data()),
                                              static_cast<ULONG>(data.size()));
    }

    // The length asked first, then the data.
    Bytes Read(ULONG ulKeyIndex) {
        ULONG length = 0;
        // A null buffer asks only for the length. The second call may shrink length to the
        // unpadded text, hence the resize.
        EXPECT_EQ(SKF_EXPORT(EPS_ReadESealData)(m_hApp, ulKeyIndex, SGD_SM4_ECB, nullptr, &length),
                  SAR_OK);
        Bytes out(length);
        EXPECT_EQ(
            SKF_EXPORT(EPS_ReadESealData)(m_hApp, ulKeyIndex, SGD_SM4_ECB, out.data(), &length),
            SAR_OK);
        out.resize(length);
        return out;
    }

    using CipherExport = decltype(&EPS_Encrypt);
    // Casts to EPS_Encrypt's type whatever the name. EPS_Decrypt and EPS_Mac are called through it
    // with the same argument list.
    CipherExport Export(const char* name) {
        return reinterpret_cast<CipherExport>(m_pLibrary->Symbol(name));
    }

    // One call of EPS_Encrypt, EPS_Decrypt or EPS_Mac with a buffer of outLength bytes.
    ULONG Cipher(const char* name, HAPPLICATION hApp, ULONG ulKeyIndex, ULONG ulAlgId,
                 ULONG ulDivCount, const Bytes& input, Bytes* out, std::size_t outLength = 4096) {
        // The buffer is filled with outLength zeros and its size passed in length. It is cut to
        // the returned length only on SAR_OK and otherwise left at outLength.
        out->assign(outLength, 0);
        ULONG length = static_cast<ULONG>(outLength);
        const ULONG ulResult =
            Export(name)(hApp, ulKeyIndex, ulAlgId, const_cast<BYTE*>(kIV.data()), 16, ulDivCount,
                         const_cast<BYTE*>(kComponent.data()), 16, const_cast<BYTE*>(input.data()),
                         static_cast<ULONG>(input.size()), out->data(), &length);
        if (ulResult == SAR_OK) out->resize(length);
        return ulResult;
    }

    // The fixture's loaded library, the device connected in SetUp and the application opened on
    // it.
    std::unique_ptr<LoadedModule> m_pLibrary;
    DEVHANDLE m_hDev = nullptr;
    HAPPLICATION m_hApp = nullptr;
};

TEST_F(ESealTest, SealDataWrittenByOpenSSLIsReadBackWithoutPadding) {
    ASSERT_NO_FATAL_FAILURE(Login(m_hApp, USER_TYPE));
    for (ULONG ulKeyIndex : {kA2, kA6}) {
        SCOPED_TRACE(ulKeyIndex);
        // The lengths add 3, 16 and 4 bytes of padding. Each write replaces the previous data, so
        // the last one (300 bytes under A6) is what the refusals below read.
        for (std::size_t textLength : {std::size_t{45}, std::size_t{16}, std::size_t{300}}) {
            SCOPED_TRACE(textLength);
            const Bytes text = Counting(textLength, static_cast<std::uint8_t>(textLength));
            const Bytes sealed = OpenSSLSm4(KeyOf(ulKeyIndex), false, Padded(text), true);
            ASSERT_EQ(Write(m_hApp, sealed), SAR_OK) << "a later write replaces the file";
            EXPECT_EQ(Read(ulKeyIndex), text);
        }
    }
    // 44 bytes is less than the 300 bytes stored, so the first call is refused for size. The other
    // calls each change one argument: CBC, key index 0xA4 or a null length pointer.
    ULONG length = 44;
    Bytes small(length);
    EXPECT_EQ(SKF_EXPORT(EPS_ReadESealData)(m_hApp, kA6, SGD_SM4_ECB, small.data(), &length),
              QXR_EPS_BUFFER_TOO_SMALL);
    EXPECT_EQ(SKF_EXPORT(EPS_ReadESealData)(m_hApp, kA6, SGD_SM4_CBC, small.data(), &length),
              QXR_EPS_INVALID_PARAM);
    EXPECT_EQ(SKF_EXPORT(EPS_ReadESealData)(m_hApp, 0xA4, SGD_SM4_ECB, small.data(), &length),
              QXR_EPS_INVALID_KEY_INDEX);
    EXPECT_EQ(SKF_EXPORT(EPS_ReadESealData)(m_hApp, kA6, SGD_SM4_ECB, small.data(), nullptr),
              QXR_EPS_INVALID_LENGTH);
}

TEST_F(ESealTest, SealDataWhosePaddingIsWrongIsRefused) {
    ASSERT_NO_FATAL_FAILURE(Login(m_hApp, USER_TYPE));
    Bytes text = Counting(32, 1);
    // A last byte of 17 is more than a block of padding can hold, so reading must refuse the data
    // and leave length at 0.
    text.back() = 17;
    ASSERT_EQ(Write(m_hApp, OpenSSLSm4(kKeyA2, false, text, true)), SAR_OK);
    ULONG length = 0;
    EXPECT_EQ(SKF_EXPORT(EPS_ReadESealData)(m_hApp, kA2, SGD_SM4_ECB, nullptr, &length),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(length, 0u);
}

TEST_F(ESealTest, SealDataSizesAreWholeBlocksUpTo32768) {
    ASSERT_NO_FATAL_FAILURE(Login(m_hApp, USER_TYPE));
    const struct {
        std::size_t size;
        ULONG ulExpected;
    } cases[] = {{32768, SAR_OK},
                 {32784, QXR_EPS_DATA_TOO_LONG},
                 {15, QXR_EPS_INVALID_LENGTH},
                 {0, QXR_EPS_INVALID_LENGTH}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // For sizes that are not whole blocks, the data buffer is one byte longer than the length
        // passed, so the pointer is never to an empty vector.
        const Bytes text = Counting(c.size ? c.size - 1 : 0, 3);
        const Bytes data = c.size % 16 == 0 && c.size
                               ? OpenSSLSm4(kKeyA2, false, Padded(text), true)
                               : Bytes(c.size + 1, 0x11);
        const std::size_t commands = CommandCount(0);
        EXPECT_EQ(SKF_EXPORT(EPS_WriteESealData)(m_hApp, const_cast<BYTE*>(data.data()),
                                                 static_cast<ULONG>(c.size)),
                  c.ulExpected);
        if (c.ulExpected == SAR_OK) {
            EXPECT_EQ(Read(kA2), text);
        } else {
            // A refused size must be caught before any command reaches the card.
            EXPECT_EQ(CommandCount(0), commands) << "refused before any command";
        }
    }
    // A null data pointer is refused even with a valid length.
    EXPECT_EQ(SKF_EXPORT(EPS_WriteESealData)(m_hApp, nullptr, 16), QXR_EPS_INVALID_PARAM);
}

TEST_F(ESealTest, CardCipherAndMacEqualOpenSSLSm4UnderEitherKeyIndex) {
    ASSERT_NO_FATAL_FAILURE(Login(m_hApp, USER_TYPE));
    // 496 is 2 × 240 + 16, so the card work spans three pieces, the last partial.
    const Bytes plain = Counting(496, 0x33);  // more than one 240-byte piece
    for (ULONG ulKeyIndex : {kA2, kA6}) {
        for (ULONG ulAlgId : {ULONG{SGD_SM4_ECB}, ULONG{SGD_SM4_CBC}}) {
            SCOPED_TRACE(testing::Message() << ulKeyIndex << " " << ulAlgId);
            const bool bCBC = ulAlgId == SGD_SM4_CBC;
            const Bytes expected = OpenSSLSm4(KeyOf(ulKeyIndex), bCBC, plain, true);
            Bytes out;
            ASSERT_EQ(Cipher("EPS_Encrypt", m_hApp, ulKeyIndex, ulAlgId, 0, plain, &out), SAR_OK);
            EXPECT_EQ(out, expected);
            ASSERT_EQ(Cipher("EPS_Decrypt", m_hApp, ulKeyIndex, ulAlgId, 0, expected, &out),
                      SAR_OK);
            EXPECT_EQ(out, plain);
            // Two blocks with a 16-byte buffer, which is exactly the MAC size.
            const Bytes two(plain.begin(), plain.begin() + 32);
            ASSERT_EQ(Cipher("EPS_Mac", m_hApp, ulKeyIndex, ulAlgId, 0, two, &out, 16), SAR_OK);
            EXPECT_EQ(out, Bytes(expected.begin() + 16, expected.begin() + 32))
                << "the MAC is the second block of the encryption";
        }
    }
}

TEST_F(ESealTest, DiversifiedKeyIsTheComponentEncipheredByTheCardDivCountTimes) {
    ASSERT_NO_FATAL_FAILURE(Login(m_hApp, USER_TYPE));
    const Bytes plain = Counting(64, 0x44);
    for (ULONG ulAlgId : {ULONG{SGD_SM4_ECB}, ULONG{SGD_SM4_CBC}}) {
        SCOPED_TRACE(ulAlgId);
        const bool bCBC = ulAlgId == SGD_SM4_CBC;
        Bytes derived = kComponent;
        // The component is encrypted three times under the A6 key in the call's mode; in CBC each
        // round restarts from kIV. The result is the key expected for ulDivCount 3.
        for (int round = 0; round < 3; ++round) derived = OpenSSLSm4(kKeyA6, bCBC, derived, true);
        const Bytes expected = OpenSSLSm4(derived, bCBC, plain, true);
        Bytes out;
        ASSERT_EQ(Cipher("EPS_Encrypt", m_hApp, kA6, ulAlgId, 3, plain, &out), SAR_OK);
        EXPECT_EQ(out, expected);
        ASSERT_EQ(Cipher("EPS_Decrypt", m_hApp, kA6, ulAlgId, 3, expected, &out), SAR_OK);
        EXPECT_EQ(out, plain);
        ASSERT_EQ(Cipher("EPS_Mac", m_hApp, kA6, ulAlgId, 3, plain, &out, 16), SAR_OK);
        // Over four blocks, the MAC is expected to be the last ciphertext block under the derived
        // key.
        EXPECT_EQ(out, Bytes(expected.end() - 16, expected.end()));
    }
}

TEST_F(ESealTest, RefusedArgumentsSendNoCommand) {
    ASSERT_NO_FATAL_FAILURE(Login(m_hApp, USER_TYPE));
    const Bytes block = Counting(32, 9);
    Bytes out(64);
    struct Case {
        const char* name;
        ULONG ulKeyIndex, ulAlgId;
        const BYTE* iv;
        ULONG ulIVLen, ulDivCount;
        const BYTE* component;
        ULONG ulComponentLen;
        const BYTE* input;
        ULONG ulInputLen;
        ULONG ulOutLen;
        ULONG ulExpected;
    };
    const BYTE* in = block.data();
    const BYTE* iv = kIV.data();
    const BYTE* div = kComponent.data();
    // Each case breaks one argument of an otherwise valid ECB call of two blocks with a 64-byte
    // output.
    const Case cases[] = {
        {"key index A4", 0xA4, SGD_SM4_ECB, iv, 16, 0, div, 16, in, 32, 64,
         QXR_EPS_INVALID_KEY_INDEX},
        {"SM4 OFB", kA2, SGD_SM4_OFB, iv, 16, 0, div, 16, in, 32, 64, QXR_EPS_INVALID_PARAM},
        {"no input", kA2, SGD_SM4_ECB, iv, 16, 0, div, 16, nullptr, 32, 64, QXR_EPS_INVALID_PARAM},
        {"input of 31", kA2, SGD_SM4_ECB, iv, 16, 0, div, 16, in, 31, 64, QXR_EPS_INVALID_LENGTH},
        {"no input length", kA2, SGD_SM4_ECB, iv, 16, 0, div, 16, in, 0, 64,
         QXR_EPS_INVALID_LENGTH},
        {"CBC without IV", kA2, SGD_SM4_CBC, nullptr, 16, 0, div, 16, in, 32, 64,
         QXR_EPS_INVALID_PARAM},
        {"IV of 8", kA2, SGD_SM4_CBC, iv, 8, 0, div, 16, in, 32, 64, QXR_EPS_INVALID_LENGTH},
        {"no component", kA2, SGD_SM4_ECB, iv, 16, 2, nullptr, 16, in, 32, 64,
         QXR_EPS_INVALID_PARAM},
        {"component of 8", kA2, SGD_SM4_ECB, iv, 16, 2, div, 8, in, 32, 64, QXR_EPS_INVALID_LENGTH},
        {"output of 31", kA2, SGD_SM4_ECB, iv, 16, 0, div, 16, in, 32, 31, QXR_EPS_INVALID_LENGTH},
    };
    for (const char* name : {"EPS_Encrypt", "EPS_Decrypt"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << name << ": " << c.name);
            ULONG length = c.ulOutLen;
            const std::size_t commands = CommandCount(0);
            EXPECT_EQ(
                Export(name)(m_hApp, c.ulKeyIndex, c.ulAlgId, const_cast<BYTE*>(c.iv), c.ulIVLen,
                             c.ulDivCount, const_cast<BYTE*>(c.component), c.ulComponentLen,
                             const_cast<BYTE*>(c.input), c.ulInputLen, out.data(), &length),
                c.ulExpected);
            // The length rule of the output comes after the application's DF is selected.
            if (std::strcmp(c.name, "output of 31") != 0) {
                // Only "output of 31" may reach the card; every other refusal must leave the
                // command count unchanged.
                EXPECT_EQ(CommandCount(0), commands);
            }
        }
    }
    // A MAC buffer of 15 is one short of a block. A null length pointer is refused even when no
    // output is wanted.
    ULONG length = 15;
    EXPECT_EQ(SKF_EXPORT(EPS_Mac)(m_hApp, kA2, SGD_SM4_ECB, nullptr, 0, 0, nullptr, 0,
                                  const_cast<BYTE*>(in), 32, out.data(), &length),
              QXR_EPS_INVALID_LENGTH);
    EXPECT_EQ(SKF_EXPORT(EPS_Encrypt)(m_hApp, kA2, SGD_SM4_ECB, nullptr, 0, 0, nullptr, 0,
                                      const_cast<BYTE*>(in), 32, out.data(), nullptr),
              QXR_EPS_INVALID_LENGTH);
}

TEST_F(ESealTest, HandlesOfTheWrongKindGetTheirOwnCodes) {
    Bytes out(32);
    ULONG length = 32;
    const Bytes data = Counting(32, 1);
    // A device handle or null in place of an application, and an application in place of a
    // container, each get the code for the handle kind expected.
    EXPECT_EQ(SKF_EXPORT(EPS_WriteESealData)(m_hDev, const_cast<BYTE*>(data.data()), 32),
              QXR_EPS_INVALID_APPLICATION);
    EXPECT_EQ(SKF_EXPORT(EPS_ReadESealData)(nullptr, kA2, SGD_SM4_ECB, out.data(), &length),
              QXR_EPS_INVALID_APPLICATION);
    EXPECT_EQ(Cipher("EPS_Mac", m_hDev, kA2, SGD_SM4_ECB, 0, data, &out),
              QXR_EPS_INVALID_APPLICATION);
    EXPECT_EQ(SKF_EXPORT(EPS_ImportSymmKey)(m_hApp, kA2, out.data(), 165),
              QXR_EPS_INVALID_CONTAINER);
}

TEST_F(ESealTest, EverySealCallNeedsTheUserPin) {
    const Bytes data = Counting(32, 1);
    Bytes out;
    // Seal data written through a handle of its own: the login is the handle's.
    const HAPPLICATION hWriter = OpenApplication();
    ASSERT_NO_FATAL_FAILURE(Login(hWriter, USER_TYPE));
    ASSERT_EQ(Write(hWriter, OpenSSLSm4(kKeyA2, false, Padded(data), true)), SAR_OK);
    // A length query asks the card nothing and needs no login.
    ULONG length = 0;
    // A null output pointer asks only for the MAC length, which is one block.
    EXPECT_EQ(SKF_EXPORT(EPS_Mac)(m_hApp, kA2, SGD_SM4_ECB, nullptr, 0, 0, nullptr, 0,
                                  const_cast<BYTE*>(data.data()), 32, nullptr, &length),
              SAR_OK);
    EXPECT_EQ(length, 16u);
    // Neither no login nor an administrator login allows writing, reading, any cipher call or a
    // diversified encryption.
    for (bool bAdmin : {false, true}) {
        SCOPED_TRACE(bAdmin ? "administrator" : "nobody");
        if (bAdmin) {
            ASSERT_NO_FATAL_FAILURE(Login(m_hApp, ADMIN_TYPE));
        }
        EXPECT_EQ(Write(m_hApp, data), QXR_EPS_NOT_LOGGED_IN);
        length = 32;
        EXPECT_EQ(SKF_EXPORT(EPS_ReadESealData)(m_hApp, kA2, SGD_SM4_ECB, out.data(), &length),
                  QXR_EPS_NOT_LOGGED_IN);
        for (const char* name : {"EPS_Encrypt", "EPS_Decrypt", "EPS_Mac"})
            EXPECT_EQ(Cipher(name, m_hApp, kA2, SGD_SM4_CBC, 0, data, &out), QXR_EPS_NOT_LOGGED_IN)
                << name;
        // With ulDivCount 2 the component is used, and the login rule still applies.
        EXPECT_EQ(Cipher("EPS_Encrypt", m_hApp, kA2, SGD_SM4_ECB, 2, data, &out),
                  QXR_EPS_NOT_LOGGED_IN);
    }
}

TEST_F(ESealTest, ImportRefusesAShortBlobBeforeReadingItsCipherLength) {
    ASSERT_NO_FATAL_FAILURE(Login(m_hApp, USER_TYPE));
    HCONTAINER hContainer = nullptr;
    ASSERT_EQ(SKF_EXPORT(SKF_CreateContainer)(m_hApp, const_cast<LPSTR>("seal"), &hContainer),
              SAR_OK);
    // 163 bytes exactly: the blob's CipherLen field would end one byte past them.
    auto blob = std::make_unique<BYTE[]>(163);
    std::memset(blob.get(), 0, 163);
    // Counted after the container is created, so only the import calls below are checked for
    // commands.
    const std::size_t commands = CommandCount(0);
    EXPECT_EQ(SKF_EXPORT(EPS_ImportSymmKey)(hContainer, kA2, blob.get(), 163),
              QXR_EPS_INVALID_LENGTH);
    // A CipherLen beyond the bytes given, and one that wraps 32 bits when added to 164.
    ECCCIPHERBLOB header{};
    // With 165 bytes given, CipherLen 2 would need 166. 0xFFFFFFF0 plus 164 wraps past 32 bits, so
    // the check must not rely on that sum.
    for (ULONG cipherLength : {2u, 0xFFFFFFF0u}) {
        header.CipherLen = cipherLength;
        EXPECT_EQ(
            SKF_EXPORT(EPS_ImportSymmKey)(hContainer, kA2, reinterpret_cast<BYTE*>(&header), 165),
            QXR_EPS_INVALID_LENGTH)
            << cipherLength;
    }
    // Key index 0xA3 is neither A2 nor A6; a null blob is refused before its length is used.
    EXPECT_EQ(
        SKF_EXPORT(EPS_ImportSymmKey)(hContainer, 0xA3, reinterpret_cast<BYTE*>(&header), 165),
        QXR_EPS_INVALID_KEY_INDEX);
    EXPECT_EQ(SKF_EXPORT(EPS_ImportSymmKey)(hContainer, kA2, nullptr, 165), QXR_EPS_INVALID_PARAM);
    EXPECT_EQ(CommandCount(0), commands) << "refused before any command";
    // CipherLen 1 makes 164 + 1 fit exactly in 165 bytes, so the length checks pass and the call
    // fails only for lack of an SM2 pair in the container.
    header.CipherLen = 1;
    EXPECT_EQ(SKF_EXPORT(EPS_ImportSymmKey)(hContainer, kA2, reinterpret_cast<BYTE*>(&header), 165),
              SAR_KEYINFOTYPEERR)
        << "a container without an SM2 pair";
}

TEST_F(ESealTest, ImportedKeyIsTheOneSM2EncryptedToTheEncryptionPair) {
    ASSERT_NO_FATAL_FAILURE(Login(m_hApp, USER_TYPE));
    HCONTAINER hContainer = nullptr;
    ASSERT_EQ(SKF_EXPORT(SKF_CreateContainer)(m_hApp, const_cast<LPSTR>("seal"), &hContainer),
              SAR_OK);
    ECCPUBLICKEYBLOB signerBlob{};
    // The card makes the signing pair. The encryption pair is made by OpenSSL and enveloped to the
    // signer's public key so the card can import it.
    ASSERT_EQ(SKF_EXPORT(SKF_GenECCKeyPair)(hContainer, SGD_SM2_1, &signerBlob), SAR_OK);
    const asym::PKey signer = asym::Sm2PublicKey(gmblob::Sm2PointOf(signerBlob));
    const asym::PKey encryption = asym::NewSm2();
    Bytes envelope = Envelope(signer.get(), encryption.get());
    ASSERT_EQ(SKF_EXPORT(SKF_ImportECCKeyPair)(
                  hContainer, reinterpret_cast<ENVELOPEDKEYBLOB*>(envelope.data())),
              SAR_OK);

    const Bytes imported = Counting(16, 0xC7);
    // The 16-byte key is SM2-encrypted to the imported encryption pair's public key and installed
    // under index A6.
    Bytes blob = Sm2CipherBlob(encryption.get(), imported);
    ASSERT_EQ(SKF_EXPORT(EPS_ImportSymmKey)(hContainer, kA6, blob.data(),
                                            static_cast<ULONG>(blob.size())),
              SAR_OK);
    const Bytes plain = Counting(48, 0x17);
    for (ULONG ulAlgId : {ULONG{SGD_SM4_ECB}, ULONG{SGD_SM4_CBC}}) {
        SCOPED_TRACE(ulAlgId);
        const Bytes expected = OpenSSLSm4(imported, ulAlgId == SGD_SM4_CBC, plain, true);
        Bytes out;
        ASSERT_EQ(Cipher("EPS_Encrypt", m_hApp, kA6, ulAlgId, 0, plain, &out), SAR_OK);
        EXPECT_EQ(out, expected);
        ASSERT_EQ(Cipher("EPS_Decrypt", m_hApp, kA6, ulAlgId, 0, expected, &out), SAR_OK);
        EXPECT_EQ(out, plain);
    }

    // A key of 24 bytes is refused once decrypted, and the index keeps the key it had.
    Bytes tooLong = Sm2CipherBlob(encryption.get(), Counting(24, 0x01));
    const std::size_t commands = CommandCount(0);
    EXPECT_EQ(SKF_EXPORT(EPS_ImportSymmKey)(hContainer, kA6, tooLong.data(),
                                            static_cast<ULONG>(tooLong.size())),
              QXR_EPS_INVALID_LENGTH);
    std::ifstream trace(TraceFile(0));
    std::size_t n = 0;
    // Skips as many trace lines as were counted before the import, assuming one line per command.
    // No later line may start with "80 D4".
    for (std::string line; std::getline(trace, line); ++n) {
        if (n < commands) continue;
        EXPECT_NE(line.rfind("80 D4", 0), 0u) << "written: " << line;
    }
    Bytes out;
    // A6 still encrypts with the key imported earlier, so the refused import changed nothing.
    ASSERT_EQ(Cipher("EPS_Encrypt", m_hApp, kA6, SGD_SM4_ECB, 0, plain, &out), SAR_OK);
    EXPECT_EQ(out, OpenSSLSm4(imported, false, plain, true));

    // A handle logged in as administrator may not import.
    const HAPPLICATION hAdmin = OpenApplication();
    ASSERT_NO_FATAL_FAILURE(Login(hAdmin, ADMIN_TYPE));
    HCONTAINER hAdminContainer = nullptr;
    ASSERT_EQ(SKF_EXPORT(SKF_OpenContainer)(hAdmin, const_cast<LPSTR>("seal"), &hAdminContainer),
              SAR_OK);
    EXPECT_EQ(SKF_EXPORT(EPS_ImportSymmKey)(hAdminContainer, kA6, blob.data(),
                                            static_cast<ULONG>(blob.size())),
              QXR_EPS_NOT_LOGGED_IN);
}

}  // namespace
