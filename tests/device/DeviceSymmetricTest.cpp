// Session keys, block ciphers, hashes, random numbers and the e-seal cipher through the
// device layer against the virtual key; results compared with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <set>

#include "FormattedKey.h"

namespace {

// Deterministic bytes seed + 7·i modulo 256. For example, seed 0x21 gives 21 28 2F 36 and so on.
// Different seeds keep keys, IVs and data distinct.
Bytes Pattern(std::size_t length, std::uint8_t seed) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

enum class Mode { ECB, CBC, OFB };

// keyLength is the size passed to the card, and block is the IV size in CBC. tripleKey makes
// OpenSsl repeat an 8-byte key to 24 bytes, since triple DES with three equal keys equals single
// DES.
struct Algorithm {
    const char* name;
    STDALGID algId;
    std::size_t keyLength;
    std::size_t block;
    // OpenSSL's cipher for a mode; DES runs as triple DES with three equal keys.
    const EVP_CIPHER* (*cipher)(Mode);
    bool tripleKey;
};

const EVP_CIPHER* DesEde3(Mode mode) {
    return mode == Mode::ECB   ? EVP_des_ede3_ecb()
           : mode == Mode::CBC ? EVP_des_ede3_cbc()
                               : EVP_des_ede3_ofb();
}
const EVP_CIPHER* DesEde(Mode mode) {
    return mode == Mode::ECB   ? EVP_des_ede_ecb()
           : mode == Mode::CBC ? EVP_des_ede_cbc()
                               : EVP_des_ede_ofb();
}
const EVP_CIPHER* Sm4(Mode mode) {
    return mode == Mode::ECB ? EVP_sm4_ecb() : mode == Mode::CBC ? EVP_sm4_cbc() : EVP_sm4_ofb();
}
const EVP_CIPHER* Aes128(Mode mode) {
    return mode == Mode::ECB   ? EVP_aes_128_ecb()
           : mode == Mode::CBC ? EVP_aes_128_cbc()
                               : EVP_aes_128_ofb();
}

// ImportSessionKey refuses STD_ALG_AES_128 (see ThreeSlotsAndTheirRelease), so the table passes
// this value for AES-128.
constexpr STDALGID kAlgorithm268 = 268;  // AES-128 on the card

// Other tests take SM4 as kAlgorithms[3], so the order of the rows matters.
const Algorithm kAlgorithms[] = {
    {"DES", STD_ALG_DES, 8, 8, DesEde3, true},
    {"3DES-112", STD_ALG_3DES_112, 16, 8, DesEde, false},
    {"3DES", STD_ALG_3DES, 24, 8, DesEde3, false},
    {"SM4", STD_ALG_SM4, 16, 16, Sm4, false},
    {"AES-128", kAlgorithm268, 16, 16, Aes128, false},
};

// Computes the expected result with OpenSSL. Padding is off, so the data must be whole blocks. The
// output gets 32 spare bytes and is cut to written + last. Only the init result is checked.
Bytes OpenSsl(const Algorithm& algorithm, Mode mode, const Bytes& key, const Bytes& iv,
              const Bytes& data, bool encrypt) {
    Bytes fullKey = key;
    if (algorithm.tripleKey)
        for (int copy = 0; copy < 2; ++copy) fullKey.insert(fullKey.end(), key.begin(), key.end());
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
    Bytes out(data.size() + 32);
    int written = 0;
    int last = 0;
    EXPECT_EQ(EVP_CipherInit_ex(context.get(), algorithm.cipher(mode), nullptr, fullKey.data(),
                                iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0),
              1);
    EVP_CIPHER_CTX_set_padding(context.get(), 0);
    EVP_CipherUpdate(context.get(), out.data(), &written, data.data(),
                     static_cast<int>(data.size()));
    EVP_CipherFinal_ex(context.get(), out.data() + written, &last);
    out.resize(static_cast<std::size_t>(written + last));
    return out;
}

// Sized for the largest digest, then cut to the length EVP_Digest reports.
Bytes OpenSslDigest(const EVP_MD* md, const Bytes& data) {
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, md, nullptr);
    digest.resize(length);
    return digest;
}

// A transport that carries HID-sized commands.
class CHidSizedDevice : public CVirtualCardDevice {
public:
    using CVirtualCardDevice::CVirtualCardDevice;

protected:
    // Raises the command data limit to 1536 bytes, against the 240 seen on the plain transport.
    std::uint32_t GetMaxAPDUDataLen() override { return 1536; }
};

class DeviceSymmetric : public FormattedKey {
protected:
    std::uint16_t Import(STDALGID algId, const Bytes& key, IDevice* device = nullptr) {
        // Starts at 0xFFFF so that a failed import returns an id no slot uses.
        std::uint16_t keyId = 0xFFFF;
        EXPECT_EQ((device ? device : m_pDevice)
                      ->ImportSessionKey(0, algId, key.data(),
                                         static_cast<std::uint32_t>(key.size()), &keyId),
                  QXR_OK);
        return keyId;
    }

    // Runs data through Encrypt (or Decrypt) in the given pieces after a start.
    Bytes Run(IDevice* device, std::uint16_t keyId, bool encrypt, const Bytes& iv,
              const Bytes& data, std::initializer_list<std::size_t> pieces) {
        // An empty IV selects mode 2 and a given IV mode 1. The e-seal test maps the same numbers
        // to ECB and CBC.
        const std::uint32_t mode = iv.empty() ? 2 : 1;
        const auto ivLength = static_cast<std::uint32_t>(iv.size());
        EXPECT_EQ(encrypt ? device->EncryptInit(keyId, mode, iv.data(), ivLength)
                          : device->DecryptInit(keyId, mode, iv.data(), ivLength),
                  QXR_OK);
        Bytes out;
        std::size_t done = 0;
        // Each piece is passed with its own length as the output room, and the call must return
        // exactly that length, so every piece has to be whole blocks.
        for (std::size_t piece : pieces) {
            Bytes part(piece);
            std::uint32_t length = static_cast<std::uint32_t>(piece);
            const QXR status =
                encrypt ? device->Encrypt(keyId, data.data() + done, length, part.data(), &length)
                        : device->Decrypt(keyId, data.data() + done, length, part.data(), &length);
            EXPECT_EQ(status, QXR_OK);
            EXPECT_EQ(length, piece);
            out.insert(out.end(), part.begin(), part.end());
            done += piece;
        }
        return out;
    }

    void Login() { ASSERT_EQ(m_pDevice->VerifyPIN(kUserPin, PIN_TYPE_USER), QXR_OK); }
};

TEST_P(DeviceSymmetric, SessionKeysInEcbAndCbcMatchOpenSSL) {
    // The 96 bytes split as 48 + 48 and as 32 + 64. Every piece is whole blocks for both 8-byte
    // and 16-byte ciphers, for example 48 = 6 DES blocks = 3 SM4 blocks.
    const Bytes data = Pattern(96, 0x21);
    for (const Algorithm& algorithm : kAlgorithms) {
        const Bytes key = Pattern(algorithm.keyLength, 0x5A);
        const std::uint16_t keyId = Import(algorithm.algId, key);
        for (Mode mode : {Mode::ECB, Mode::CBC}) {
            const Bytes iv = mode == Mode::CBC ? Pattern(algorithm.block, 0x90) : Bytes{};
            const Bytes expected = OpenSsl(algorithm, mode, key, iv, data, true);
            // Two calls: the chaining value carries from one to the next.
            const Bytes cipher = Run(m_pDevice, keyId, true, iv, data, {48, 48});
            EXPECT_EQ(cipher, expected) << algorithm.name << (mode == Mode::CBC ? " CBC" : " ECB");
            EXPECT_EQ(Run(m_pDevice, keyId, false, iv, cipher, {32, 64}), data) << algorithm.name;
        }
        EXPECT_EQ(m_pDevice->DestroySessionKey(keyId), QXR_OK);
    }
}

// The one-shot command runs OFB and keeps its register from one call to the next.
TEST_P(DeviceSymmetric, OneShotCommandIsOfbAcrossCalls) {
    // 256 bytes: 192 in the first call with a 16-byte IV, then 64 more with no IV, continuing the
    // same OFB stream.
    const Bytes data = Pattern(192 + 64, 0x33);
    for (const Algorithm& algorithm : kAlgorithms) {
        const Bytes key = Pattern(algorithm.keyLength, 0x17);
        const Bytes iv = Pattern(16, 0xC1);
        const Bytes expected = OpenSsl(algorithm, Mode::OFB, key,
                                       Bytes(iv.begin(), iv.begin() + algorithm.block), data, true);
        const std::uint16_t keyId = Import(algorithm.algId, key);
        Bytes out(data.size());
        std::uint32_t length = 192;
        ASSERT_EQ(m_pDevice->SymmEncryptDecrypt(keyId, true, iv.data(), 16, data.data(), 192,
                                                out.data(), &length),
                  QXR_OK);
        length = 64;
        ASSERT_EQ(m_pDevice->SymmEncryptDecrypt(keyId, false, nullptr, 0, data.data() + 192, 64,
                                                out.data() + 192, &length),
                  QXR_OK);
        EXPECT_EQ(out, expected) << algorithm.name;
        ASSERT_EQ(m_pDevice->DestroySessionKey(keyId), QXR_OK);
    }
}

// SM1 and SSF33 have no public definition: their stand-ins go both ways and differ from
// SM4 and from each other under the same key.
TEST_P(DeviceSymmetric, StandInCiphersGoBothWays) {
    const Bytes key = Pattern(16, 0x44);
    const Bytes data = Pattern(64, 0x01);
    const Bytes iv = Pattern(16, 0x02);
    // The three ciphertexts go into a set, so a size of 3 means no two ciphers produced the same
    // output.
    std::set<Bytes> ciphers;
    for (STDALGID algId : {STD_ALG_SM1, STD_ALG_SSF33, STD_ALG_SM4}) {
        const std::uint16_t keyId = Import(algId, key);
        const Bytes cipher = Run(m_pDevice, keyId, true, iv, data, {64});
        EXPECT_EQ(Run(m_pDevice, keyId, false, iv, cipher, {16, 48}), data) << algId;
        ciphers.insert(cipher);
        ASSERT_EQ(m_pDevice->DestroySessionKey(keyId), QXR_OK);
    }
    EXPECT_EQ(ciphers.size(), 3u);
}

// A COS without the keyed block command answers 6A 86 once; the plain command takes over.
TEST_P(DeviceSymmetric, BlockCommandFormIsLearntOnce) {
    const Bytes key = Pattern(16, 0x66);
    const std::uint16_t keyId = Import(STD_ALG_SM4, key);
    // Clears the recorded exchanges so only the commands of the two encryptions below are
    // inspected.
    m_pTransport->ForgetExchanges();
    const Bytes data = Pattern(32, 0x10);
    const Bytes first = Run(m_pDevice, keyId, true, {}, data, {16, 16});
    EXPECT_EQ(first, OpenSsl(kAlgorithms[3], Mode::ECB, key, {}, data, true));
    std::vector<Bytes> heads;
    for (const Bytes& command : SentWith(0x80, 0xA2))
        heads.emplace_back(command.begin(), command.begin() + 4);
    const Bytes init = {0x80, 0xA2, 0x80, 0x00};
    const Bytes keyed = {0x80, 0xA2, 0x81, static_cast<std::uint8_t>(keyId)};
    const Bytes plain = {0x80, 0xA2, 0x01, 0x00};
    // On G1 the keyed form of the first piece is refused. That piece is sent again in the plain
    // form, and the second piece goes straight out plain. Other profiles send both pieces keyed.
    if (GetParam().profile == CardProfile::G1)
        EXPECT_EQ(heads, (std::vector<Bytes>{init, keyed, plain, plain}));
    else
        EXPECT_EQ(heads, (std::vector<Bytes>{init, keyed, keyed}));
}

// HID carries 1536 bytes a command with the extended length; 240 bytes otherwise.
TEST_P(DeviceSymmetric, BlocksTakeTheTransportsCommandLength) {
    CHidSizedDevice* hidTransport = nullptr;
    // A second device object on the same card. The key imported through it is later used through
    // m_pDevice too.
    auto made = std::make_unique<CHidSizedDevice>(m_card);
    hidTransport = made.get();
    IDevice* hid = nullptr;
    ASSERT_EQ(CDevice::OpenAndInit(std::move(made), m_path.c_str(), 0, &hid), QXR_OK);
    const Bytes key = Pattern(16, 0x77);
    const Bytes iv = Pattern(16, 0x88);
    const Bytes data = Pattern(3008, 0x99);
    const Bytes expected = OpenSsl(kAlgorithms[3], Mode::CBC, key, iv, data, true);
    const std::uint16_t keyId = Import(STD_ALG_SM4, key, hid);
    hidTransport->ForgetExchanges();
    EXPECT_EQ(Run(hid, keyId, true, iv, data, {3008}), expected);
    std::vector<std::size_t> lengths;
    for (const CardExchange& exchange : hidTransport->Exchanges())
        if (exchange.command[1] == 0xA2 && exchange.command[2] != 0x80)
            lengths.push_back(exchange.command.size());
    // Extended lengths: 7 header bytes; the first command of a G1 card was refused.
    const std::vector<std::size_t> expectedLengths =
        GetParam().profile == CardProfile::G1 ? std::vector<std::size_t>{1543, 1543, 1479}
                                              : std::vector<std::size_t>{1543, 1479};
    EXPECT_EQ(lengths, expectedLengths);
    hid->Release();

    m_pTransport->ForgetExchanges();
    // The first 496 of the 500 bytes, so the result is the first 496 bytes of the 3008-byte CBC
    // reference under the same key and IV.
    EXPECT_EQ(Run(m_pDevice, keyId, true, iv, Bytes(data.begin(), data.begin() + 500), {496}),
              Bytes(expected.begin(), expected.begin() + 496));
    lengths.clear();
    for (const CardExchange& exchange : m_pTransport->Exchanges())
        if (exchange.command[1] == 0xA2 && exchange.command[2] != 0x80)
            lengths.push_back(exchange.command.size() - 5);
    // Lengths after the 5-byte short header: 240 + 240 + 16 = 496. On G1 the first 240 appears
    // twice, as in the HID run above.
    const std::vector<std::size_t> pieces = GetParam().profile == CardProfile::G1
                                                ? std::vector<std::size_t>{240, 240, 240, 16}
                                                : std::vector<std::size_t>{240, 240, 16};
    EXPECT_EQ(lengths, pieces);
}

TEST_P(DeviceSymmetric, ThreeSlotsAndTheirRelease) {
    std::set<std::uint16_t> ids;
    // Three imports fill every slot, so the fourth import fails with QXR_SW_NOT_ENOUGH_MEMORY.
    for (int i = 0; i < 3; ++i) ids.insert(Import(STD_ALG_SM4, Pattern(16, i)));
    EXPECT_EQ(ids.size(), 3u);
    std::uint16_t keyId = 0;
    const Bytes key = Pattern(16, 9);
    EXPECT_EQ(m_pDevice->ImportSessionKey(0, STD_ALG_SM4, key.data(), 16, &keyId),
              QXR_SW_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(m_pDevice->DestroySessionKey(*ids.begin()), QXR_OK);
    // Destroying a freed slot again is refused by the card with status 6A88.
    EXPECT_EQ(m_pDevice->DestroySessionKey(*ids.begin()), 0xC0006A88);
    EXPECT_EQ(m_pDevice->ImportSessionKey(0, STD_ALG_SM4, key.data(), 16, &keyId), QXR_OK);
    // The reimport takes back the freed id, the smallest of the three in the set.
    EXPECT_EQ(keyId, *ids.begin());

    EXPECT_EQ(m_pDevice->ImportSessionKey(0, STD_ALG_SM4, key.data(), 8, &keyId),
              QXR_KEY_SIZE_RANGE);
    EXPECT_EQ(m_pDevice->ImportSessionKey(0, STD_ALG_AES_128, key.data(), 16, &keyId),
              QXR_INVALID_PARAM);
    Bytes out(16);
    std::uint32_t length = 16;
    EXPECT_EQ(m_pDevice->Encrypt(keyId, key.data(), 12, out.data(), &length), QXR_INVALID_PARAM);
    // 100 is not whole 16-byte blocks. 208 is 13 blocks and is still refused, while 192 passed in
    // the OFB test.
    for (std::uint32_t bad : {0u, 100u, 208u}) {
        EXPECT_EQ(m_pDevice->SymmEncryptDecrypt(keyId, true, nullptr, 0, key.data(), bad,
                                                out.data(), &length),
                  QXR_INVALID_PARAM)
            << bad;
    }
    // A 7-byte IV is refused, and so is the mode number 3.
    EXPECT_EQ(m_pDevice->EncryptInit(keyId, 1, key.data(), 7), QXR_INVALID_PARAM);
    EXPECT_EQ(m_pDevice->EncryptInit(keyId, 3, nullptr, 0), QXR_INVALID_PARAM);
}

TEST_P(DeviceSymmetric, RandomAnswersOfTheExactLength) {
    std::set<Bytes> seen;
    for (std::uint32_t count : {1u, 8u, 16u, 240u, 255u}) {
        // One byte longer than asked and filled with 0xA5, so a write past count would change the
        // last byte.
        Bytes random(count + 1, 0xA5);
        ASSERT_EQ(m_pDevice->GetChallenge(random.data(), count), QXR_OK) << count;
        EXPECT_EQ(random.back(), 0xA5) << count;
        seen.insert(random);
    }
    EXPECT_EQ(seen.size(), 5u);
    Bytes random(300);
    EXPECT_EQ(m_pDevice->GetChallenge(random.data(), 0), QXR_INVALID_PARAM);
    // With 255 accepted above, 0 and 256 mark the bounds of the accepted range.
    EXPECT_EQ(m_pDevice->GetChallenge(random.data(), 256), QXR_INVALID_PARAM);
}

TEST_P(DeviceSymmetric, CardHashesMatchOpenSSL) {
    struct Hash {
        STDALGID algId;
        const EVP_MD* (*md)();
        std::uint8_t p1;
    };
    const Hash hashes[] = {{STD_ALG_SM3, EVP_sm3, 0x40},
                           {STD_ALG_SHA1, EVP_sha1, 0x00},
                           {STD_ALG_SHA256, EVP_sha256, 0x10}};
    for (const Hash& hash : hashes) {
        for (std::size_t size : {0u, 100u, 128u, 300u}) {
            const Bytes data = Pattern(size, 0x3C);
            const Bytes expected = OpenSslDigest(hash.md(), data);
            Bytes digest(32, 0);
            std::uint32_t length = 0;
            m_pTransport->ForgetExchanges();
            ASSERT_EQ(m_pDevice->Digest(hash.algId, data.data(), static_cast<std::uint32_t>(size),
                                        digest.data(), &length),
                      QXR_OK);
            ASSERT_EQ(length, expected.size());
            digest.resize(length);
            EXPECT_EQ(digest, expected) << hash.algId << " " << size;
            // Start, every whole 128 bytes, the rest with the digest (a T=0 card has the
            // final resent with its Le).
            std::vector<Bytes> commands;
            // Only commands with class 0x80 and instruction 0xC0 are kept. Exchanges answered 6C
            // are dropped so that a resent final counts once.
            for (const CardExchange& exchange : m_pTransport->Exchanges())
                if (exchange.command[1] == 0xC0 && exchange.command[0] == 0x80 &&
                    exchange.sw >> 8 != 0x6C)
                    commands.push_back(exchange.command);
            // 2 + size / 128 commands: sizes 0 and 100 give 2, 128 gives 3, and 300 gives 4.
            ASSERT_EQ(commands.size(), 2 + size / 128);
            EXPECT_EQ(commands.front(), (Bytes{0x80, 0xC0, hash.p1, 0x00, 0x00}));
            // The last command carries the remainder: 300 gives 5 + 44 = 49 bytes, and 0 or 128
            // give a bare 5-byte header.
            EXPECT_EQ(commands.back().size(), 5 + size % 128);
        }
    }
    EXPECT_EQ(m_pDevice->DigestInit(STD_ALG_MD5), QXR_INVALID_PARAM);
    const Bytes data(10, 1);
    // Refused because no digest was started: the MD5 init just before failed.
    EXPECT_EQ(m_pDevice->DigestUpdate(data.data(), 10), QXR_INVALID_PARAM);
}

TEST_P(DeviceSymmetric, ESealCipherMatchesOpenSSLSm4) {
    const Bytes keyA2 = Pattern(16, 0xA2);
    const Bytes keyA6 = Pattern(16, 0xA6);
    // Before login the import is refused with status 6982.
    EXPECT_EQ(m_pDevice->EPSImportSymmKey(0, true, keyA2.data(), 16), 0xC0006982);
    ASSERT_NO_FATAL_FAILURE(Login());
    for (bool first : {true, false}) {
        ASSERT_EQ(m_pDevice->EPSImportSymmKey(0, first, keyA2.data(), 16), QXR_OK);
        ASSERT_EQ(m_pDevice->EPSImportSymmKey(1, first, keyA6.data(), 16), QXR_OK);
    }
    const Bytes data = Pattern(496, 0x5E);
    const Bytes iv = Pattern(16, 0x1F);
    const Algorithm& sm4 = kAlgorithms[3];
    struct Case {
        std::uint32_t keyIndex;
        const Bytes& key;
        std::uint32_t mode;
    };
    // The key imported at index 0 is addressed as 0xA2 here and index 1 as 0xA6. The ECB case
    // still passes an IV, but the reference uses none.
    for (const Case& c : {Case{0xA2, keyA2, 2}, Case{0xA6, keyA6, 1}}) {
        const Mode mode = c.mode == 2 ? Mode::ECB : Mode::CBC;
        const Bytes cbcIv = mode == Mode::CBC ? iv : Bytes{};
        Bytes out(data.size());
        std::uint32_t length = static_cast<std::uint32_t>(out.size());
        ASSERT_EQ(m_pDevice->EPSEncryptAndDecrypt(false, c.keyIndex, c.mode, true, iv.data(), 16,
                                                  data.data(), 496, out.data(), &length),
                  QXR_OK);
        EXPECT_EQ(out, OpenSsl(sm4, mode, c.key, cbcIv, data, true)) << c.keyIndex;
    }
    // Padded plaintext comes back without its padding.
    Bytes padded = Pattern(29, 0x01);
    // 29 bytes plus three bytes of 0x03 make 32, two SM4 blocks. The decryption strips the three
    // and returns 29.
    padded.insert(padded.end(), 3, 0x03);
    const Bytes sealed = OpenSsl(sm4, Mode::ECB, keyA2, {}, padded, true);
    Bytes out(32);
    std::uint32_t length = 32;
    ASSERT_EQ(m_pDevice->EPSEncryptAndDecrypt(true, 0xA2, 2, false, nullptr, 0, sealed.data(), 32,
                                              out.data(), &length),
              QXR_OK);
    ASSERT_EQ(length, 29u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 29), Bytes(padded.begin(), padded.begin() + 29));
    // The last plaintext byte is 0x40 + 31·7 = 281, which is 0x19 (25) after subtracting 256. That
    // is larger than the 16-byte block, and the call refuses it.
    const Bytes unpadded = OpenSsl(sm4, Mode::ECB, keyA2, {}, Pattern(32, 0x40), true);
    length = 32;
    EXPECT_EQ(m_pDevice->EPSEncryptAndDecrypt(true, 0xA2, 2, false, nullptr, 0, unpadded.data(), 32,
                                              out.data(), &length),
              QXR_INVALID_DATA);
}

// Runs every test once for each setup that AllKeySetups gives. GetParam().profile selects the G1
// expectations.
INSTANTIATE_TEST_SUITE_P(Profiles, DeviceSymmetric, AllKeySetups(), KeySetupName);

}  // namespace
