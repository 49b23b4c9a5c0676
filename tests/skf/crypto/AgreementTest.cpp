// Session keys made with a container's signing pair through the loaded library on a served
// key: new keys wrapped under OpenSSL's RSA and SM2 keys, and SM2 key agreement against an
// independent computation (OpenSSL's EC arithmetic, the SM3 key derivation) in both roles,
// then with the card on both sides.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "skf/exports/GMBlobOracle.h"
#include "skf/exports/OpenedSKFApplication.h"

namespace {

using asym::Bytes;
using namespace gmblob;

// Length of every session key here, matching an SM4 key; the KDF output is cut to it and the
// SM2-wrapped export carries exactly this many cipher bytes.
constexpr std::size_t kKeyLength = 16;
// ZA is always computed with kIdA and ZB with kIdB, whichever side the card plays.
const std::string kIdA = "initiator@example";
const std::string kIdB = "responder";

using BigNum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using Point = std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)>;

// Reads the bytes as a big-endian unsigned number; the BIGNUM is freed together with the returned
// pointer.
BigNum Number(const Bytes& bytes) {
    return BigNum(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr), BN_free);
}

// x-bar = 2^127 + (x mod 2^127) of a point's X.
BigNum ReducedX(const Bytes& point) {
    // point is X||Y, so bytes 16 to 31 are the low 128 bits of X; setting the top bit of that half
    // drops bit 127 and adds 2^127, so a half of 00..05 becomes 80..05.
    Bytes low(point.begin() + 16, point.begin() + 32);
    low[0] |= 0x80;
    return Number(low);
}

// K = KDF(xV || yV || ZA || ZB) with V = (d + x-bar(R) r) (P' + x-bar(R') R').
Bytes SoftAgreedKey(EVP_PKEY* ownStatic, EVP_PKEY* ownTemporary, const Bytes& peerStatic,
                    const Bytes& peerTemporary, bool ownIsInitiator) {
    // The agreed key computed in software from the own static and temporary private keys and the
    // peer's public points; ownIsInitiator only decides which static point is paired with which ID
    // in Z.
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_sm2),
                                                              EC_GROUP_free);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
    const BIGNUM* order = EC_GROUP_get0_order(group.get());
    // Parses a 64-byte X||Y into a point; the EXPECT fails the test if OpenSSL rejects the
    // coordinates.
    auto point = [&](const Bytes& xy) {
        Point p(EC_POINT_new(group.get()), EC_POINT_free);
        EXPECT_EQ(EC_POINT_set_affine_coordinates(
                      group.get(), p.get(), Number({xy.begin(), xy.begin() + 32}).get(),
                      Number({xy.begin() + 32, xy.end()}).get(), context.get()),
                  1);
        return p;
    };
    BigNum t(BN_new(), BN_free);
    const BigNum d = Number(asym::Sm2PrivateScalar(ownStatic));
    const BigNum r = Number(asym::Sm2PrivateScalar(ownTemporary));
    // t = d + x-bar(R)·r mod n: the product is taken first and d is added after, both reduced by
    // the group order.
    BN_mod_mul(t.get(), ReducedX(asym::Sm2Point(ownTemporary)).get(), r.get(), order,
               context.get());
    BN_mod_add(t.get(), t.get(), d.get(), order, context.get());
    Point peerR = point(peerTemporary);
    Point sum = point(peerStatic);
    Point scaled(EC_POINT_new(group.get()), EC_POINT_free);
    // With a null generator scalar, EC_POINT_mul computes only x-bar(R')·R'.
    EC_POINT_mul(group.get(), scaled.get(), nullptr, peerR.get(), ReducedX(peerTemporary).get(),
                 context.get());
    EC_POINT_add(group.get(), sum.get(), sum.get(), scaled.get(), context.get());
    // scaled is reused to hold V = t·(P' + x-bar(R')·R'), while sum still holds the bracket.
    EC_POINT_mul(group.get(), scaled.get(), nullptr, sum.get(), t.get(), context.get());
    BigNum x(BN_new(), BN_free), y(BN_new(), BN_free);
    EC_POINT_get_affine_coordinates(group.get(), scaled.get(), x.get(), y.get(), context.get());
    // Both coordinates are padded to 32 bytes, so a coordinate with leading zero bytes keeps the
    // 64-byte layout the KDF input needs.
    Bytes xy(64);
    BN_bn2binpad(x.get(), xy.data(), 32);
    BN_bn2binpad(y.get(), xy.data() + 32, 32);
    const Bytes ownPoint = asym::Sm2Point(ownStatic);
    // As responder, the own point belongs in ZB and the peer's in ZA, so one formula serves both
    // roles.
    const Bytes zA = asym::Sm2Z(ownIsInitiator ? ownPoint : peerStatic, kIdA);
    const Bytes zB = asym::Sm2Z(ownIsInitiator ? peerStatic : ownPoint, kIdB);
    const Bytes material = asym::Cat({xy, zA, zB});
    Bytes key;
    // The KDF uses a 32-bit big-endian counter starting at 1; one SM3 block gives 32 bytes, so for
    // 16 bytes the loop runs once with counter 00 00 00 01 and the result is cut to 16.
    for (std::uint32_t counter = 1; key.size() < kKeyLength; ++counter) {
        const Bytes block =
            asym::Sm3(asym::Cat({material, Bytes{static_cast<std::uint8_t>(counter >> 24),
                                                 static_cast<std::uint8_t>(counter >> 16),
                                                 static_cast<std::uint8_t>(counter >> 8),
                                                 static_cast<std::uint8_t>(counter)}}));
        key.insert(key.end(), block.begin(), block.end());
    }
    key.resize(kKeyLength);
    return key;
}

// SM4-ECB with padding off, so data must be whole blocks; the output has room for one more block
// as EVP_EncryptUpdate may need, and no final call is made because whole blocks without padding
// leave nothing buffered.
Bytes OpenSSLEcb(const Bytes& key, const Bytes& data) {
    Bytes out(data.size() + 16);
    int length = 0;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
    EXPECT_EQ(EVP_EncryptInit_ex(context.get(), EVP_sm4_ecb(), nullptr, key.data(), nullptr), 1);
    EVP_CIPHER_CTX_set_padding(context.get(), 0);
    EXPECT_EQ(EVP_EncryptUpdate(context.get(), out.data(), &length, data.data(),
                                static_cast<int>(data.size())),
              1);
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// Hands an ID's bytes to the C API, which takes a non-const BYTE*; no terminator is counted and
// the length goes separately.
BYTE* IdOf(const std::string& id) { return reinterpret_cast<BYTE*>(const_cast<char*>(id.data())); }

class AgreementTest : public OpenedSKFApplication {
protected:
    // Two SM4 blocks of random data, fresh for each test.
    const Bytes kPlain = RandomBytes(32);

    void SetUp() override {
        OpenedSKFApplication::SetUp();
        // When the base fixture has skipped, setup stops before serving or touching a key.
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(ServeAndConnect());
        m_hApp = Open();
        ASSERT_EQ(Login(m_hApp), SAR_OK);
        m_hContainer = CreateContainer(m_hApp, "First");
        ASSERT_NE(m_hContainer, nullptr);
        // Container First gets an SM2 pair whose public half, m_cardStatic, is the card's static
        // key in the agreements; the same container wraps the exported session keys.
        ASSERT_EQ(SKF_EXPORT(SKF_GenECCKeyPair)(m_hContainer, SGD_SM2_1, &m_cardStatic), SAR_OK);
    }

    // The handle's SM4-ECB encryption of kPlain.
    Bytes Encrypt(HANDLE hKey) {
        // A zeroed parameter block gives no IV, which ECB does not use, and padding type 0, so
        // kPlain's 32 bytes give 32 bytes of ciphertext.
        BLOCKCIPHERPARAM param{};
        EXPECT_EQ(SKF_EXPORT(SKF_EncryptInit)(hKey, param), SAR_OK);
        Bytes out(kPlain.size());
        ULONG length = static_cast<ULONG>(out.size());
        EXPECT_EQ(SKF_EXPORT(SKF_Encrypt)(hKey, const_cast<BYTE*>(kPlain.data()),
                                          static_cast<ULONG>(kPlain.size()), out.data(), &length),
                  SAR_OK);
        out.resize(length);
        return out;
    }

    // idLength defaults to kIdA's true length; tests pass other lengths with the same pointer to
    // see them refused.
    ULONG Initiate(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* temporary,
                   HANDLE* hAgreement, ULONG idLength = static_cast<ULONG>(kIdA.size())) {
        return SKF_EXPORT(SKF_GenerateAgreementDataWithECC)(hContainer, ulAlgId, temporary,
                                                            IdOf(kIdA), idLength, hAgreement);
    }

    // The card as responder: it takes the initiator's static and temporary points and returns its
    // own temporary point and the key handle, with kIdB as its own ID and kIdA as the sponsor's.
    ULONG Respond(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB sponsor,
                  ECCPUBLICKEYBLOB sponsorTemporary, ECCPUBLICKEYBLOB* temporary, HANDLE* hKey) {
        return SKF_EXPORT(SKF_GenerateAgreementDataAndKeyWithECC)(
            hContainer, ulAlgId, &sponsor, &sponsorTemporary, temporary, IdOf(kIdB),
            static_cast<ULONG>(kIdB.size()), IdOf(kIdA), static_cast<ULONG>(kIdA.size()), hKey);
    }

    // Finishes an agreement begun by Initiate, using the responder's two points and kIdB.
    ULONG Complete(HANDLE hAgreement, ECCPUBLICKEYBLOB responder,
                   ECCPUBLICKEYBLOB responderTemporary, HANDLE* hKey) {
        return SKF_EXPORT(SKF_GenerateKeyWithECC)(hAgreement, &responder, &responderTemporary,
                                                  IdOf(kIdB), static_cast<ULONG>(kIdB.size()),
                                                  hKey);
    }

    // The headers of the traced commands of key 0 from line `from` on.
    std::vector<std::string> Headers(std::size_t from) const {
        // Each trace line holds one command, and its first five characters are the header pair,
        // such as 00 A4; from is a CommandCount taken before a step, so only that step's commands
        // come back.
        std::ifstream trace(TraceFile(0));
        std::vector<std::string> headers;
        std::size_t line = 0;
        for (std::string text; std::getline(trace, text); ++line)
            if (line >= from) headers.push_back(text.substr(0, 5));
        return headers;
    }

    HAPPLICATION m_hApp = nullptr;
    HCONTAINER m_hContainer = nullptr;
    ECCPUBLICKEYBLOB m_cardStatic{};
};

TEST_F(AgreementTest, TheCardAgreesWithOpenSSLAsInitiatorAndAsResponder) {
    const asym::PKey softStatic = asym::NewSm2();
    const asym::PKey softTemporary = asym::NewSm2();
    const ECCPUBLICKEYBLOB softStaticBlob = Sm2PublicBlob(asym::Sm2Point(softStatic.get()));
    const ECCPUBLICKEYBLOB softTemporaryBlob = Sm2PublicBlob(asym::Sm2Point(softTemporary.get()));

    ECCPUBLICKEYBLOB cardTemporary{};
    HANDLE hAgreement = nullptr;
    ASSERT_EQ(Initiate(m_hContainer, SGD_SM4_ECB, &cardTemporary, &hAgreement), SAR_OK);
    HANDLE hKey = nullptr;
    ASSERT_EQ(Complete(hAgreement, softStaticBlob, softTemporaryBlob, &hKey), SAR_OK);
    // false makes the software the responder, so the card's static point goes into ZA with kIdA.
    const Bytes responderKey =
        SoftAgreedKey(softStatic.get(), softTemporary.get(), Sm2PointOf(m_cardStatic),
                      Sm2PointOf(cardTemporary), false);
    // ECB is deterministic, so equal ciphertexts of the same plaintext show that the card and the
    // software hold the same key.
    EXPECT_EQ(Encrypt(hKey), OpenSSLEcb(responderKey, kPlain)) << "card initiates";

    HANDLE hResponderKey = nullptr;
    // The card now responds to the same software pair, and cardTemporary is overwritten with its
    // new temporary point.
    ASSERT_EQ(Respond(m_hContainer, SGD_SM4_ECB, softStaticBlob, softTemporaryBlob, &cardTemporary,
                      &hResponderKey),
              SAR_OK);
    EXPECT_EQ(cardTemporary.BitLen, 256u);
    const Bytes initiatorKey =
        SoftAgreedKey(softStatic.get(), softTemporary.get(), Sm2PointOf(m_cardStatic),
                      Sm2PointOf(cardTemporary), true);
    EXPECT_EQ(Encrypt(hResponderKey), OpenSSLEcb(initiatorKey, kPlain)) << "card responds";
    // The agreement handle is closed as well as both key handles.
    for (HANDLE handle : {hAgreement, hKey, hResponderKey})
        EXPECT_EQ(SKF_EXPORT(SKF_CloseHandle)(handle), SAR_OK);
}

// The card forgets the user's login when another DF is selected: each step after the other
// handle's work finds the container's DF selected and the user's login restored before it.
TEST_F(AgreementTest, TwoContainersAgreeWithTheContainersApplicationSelectedBeforeEachStep) {
    const HCONTAINER hResponder = CreateContainer(m_hApp, "Second");
    ECCPUBLICKEYBLOB responderStatic{};
    ASSERT_EQ(SKF_EXPORT(SKF_GenECCKeyPair)(hResponder, SGD_SM2_1, &responderStatic), SAR_OK);
    ECCPUBLICKEYBLOB initiatorTemporary{};
    HANDLE hAgreement = nullptr;
    ASSERT_EQ(Initiate(m_hContainer, SGD_SM4_ECB, &initiatorTemporary, &hAgreement), SAR_OK);
    const HAPPLICATION hOther = CreateApp("OTHER", SECURE_ANYONE_ACCOUNT);

    // Another handle makes a second application the card's current one before the step.
    auto expectSelectedBefore = [&](const std::string& step, auto&& run) {
        // Containers(hOther) makes OTHER current before each step; the login command is searched
        // for only from the SELECT onward, so a login sent before the SELECT does not count.
        ASSERT_EQ(Containers(hOther).size(), 0u);
        const std::size_t mark = CommandCount(0);
        EXPECT_EQ(run(), SAR_OK) << step;
        const std::vector<std::string> headers = Headers(mark);
        ASSERT_FALSE(headers.empty());
        // The step's own command must be the last one, so the SELECT and the login are looked for
        // only among the commands before it.
        EXPECT_EQ(headers.back(), step);
        const auto last = headers.end() - 1;
        const auto selected = std::find(headers.begin(), last, "00 A4");
        EXPECT_NE(selected, last) << "the container's DF selected before " << step;
        EXPECT_NE(std::find(selected, last, "80 18"), last)
            << "the user's login restored before " << step;
    };
    ECCPUBLICKEYBLOB responderTemporary{};
    HANDLE hResponderKey = nullptr;
    expectSelectedBefore("00 C8", [&] {
        return Respond(hResponder, SGD_SM4_ECB, m_cardStatic, initiatorTemporary,
                       &responderTemporary, &hResponderKey);
    });
    HANDLE hInitiatorKey = nullptr;
    expectSelectedBefore("00 C9", [&] {
        return Complete(hAgreement, responderStatic, responderTemporary, &hInitiatorKey);
    });
    ASSERT_NE(hInitiatorKey, nullptr);
    ASSERT_NE(hResponderKey, nullptr);
    // Both sides' keys give the same ciphertext, so the two containers agreed on one key.
    EXPECT_EQ(Encrypt(hInitiatorKey), Encrypt(hResponderKey));
}

TEST_F(AgreementTest, BadIdentifiersAlgorithmsAndKeysAreRefused) {
    ECCPUBLICKEYBLOB temporary{};
    HANDLE hAgreement = nullptr;
    // Lengths 0 and 33 are both refused, and hAgreement is left null.
    EXPECT_EQ(Initiate(m_hContainer, SGD_SM4_ECB, &temporary, &hAgreement, 0), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Initiate(m_hContainer, SGD_SM4_ECB, &temporary, &hAgreement, 33),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(hAgreement, nullptr);
    EXPECT_EQ(Initiate(m_hContainer, SGD_SM4_ECB, &temporary, nullptr), SAR_INVALIDPARAMERR);

    const ECCPUBLICKEYBLOB soft = Sm2PublicBlob(asym::Sm2Point(asym::NewSm2().get()));
    HANDLE hKey = nullptr;
    const std::size_t before = CommandCount(0);
    // SGD_SM1_MAC is refused as a session-key algorithm; TracedCommands shows that no 00 C8
    // command was sent after the mark.
    EXPECT_EQ(Respond(m_hContainer, SGD_SM1_MAC, soft, soft, &temporary, &hKey),
              SAR_KEYINFOTYPEERR);
    EXPECT_EQ(TracedCommands(before, "00 C8"), 0u) << "refused before the card is asked";
    ECCPUBLICKEYBLOB wide = soft;
    // A blob claiming 512 bits is refused as a bad parameter.
    wide.BitLen = 512;
    EXPECT_EQ(Respond(m_hContainer, SGD_SM4_ECB, wide, soft, &temporary, &hKey),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(hKey, nullptr);

    // A MAC algorithm passes the first step and fails where the key is made.
    ASSERT_EQ(Initiate(m_hContainer, SGD_SM1_MAC, &temporary, &hAgreement), SAR_OK);
    EXPECT_EQ(Complete(hAgreement, soft, soft, &hKey), SAR_KEYINFOTYPEERR);
    // A container handle passed where an agreement handle belongs gives SAR_INVALIDHANDLEERR.
    EXPECT_EQ(Complete(m_hContainer, soft, soft, &hKey), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(hKey, nullptr);
}

TEST_F(AgreementTest, NewSessionKeysUnwrapWithOpenSSLsKeysAndEncryptAlike) {
    auto exportRSA = SKF_EXPORT(SKF_RSAExportSessionKey);
    for (const std::size_t bits : {1024u, 2048u}) {
        SCOPED_TRACE(bits);
        const asym::PKey rsa = asym::NewRsa(bits);
        RSAPUBLICKEYBLOB rsaBlob = RsaPublicBlob(asym::PartsOf(rsa.get()));
        ULONG length = 0;
        HANDLE hKey = nullptr;
        const std::size_t before = CommandCount(0);
        // A null output buffer is a length query: it reports the modulus size (128 or 256 bytes),
        // makes no key handle and draws no random number from the card.
        ASSERT_EQ(exportRSA(m_hContainer, SGD_SM4_ECB, &rsaBlob, nullptr, &length, &hKey), SAR_OK);
        EXPECT_EQ(length, bits / 8);
        EXPECT_EQ(hKey, nullptr);
        EXPECT_EQ(TracedCommands(before, "00 84"), 0u) << "a length query draws no random";
        Bytes wrapped(length);
        ASSERT_EQ(exportRSA(m_hContainer, SGD_SM4_ECB, &rsaBlob, wrapped.data(), &length, &hKey),
                  SAR_OK);
        // The bytes RsaPkcs1 recovers from the wrapped block must be the key behind hKey.
        EXPECT_EQ(Encrypt(hKey), OpenSSLEcb(asym::RsaPkcs1(rsa.get(), wrapped, false), kPlain));
        EXPECT_EQ(exportRSA(m_hContainer, SGD_SM1_MAC, &rsaBlob, wrapped.data(), &length, &hKey),
                  SAR_KEYINFOTYPEERR);
        // 1536 bits is refused even with a buffer large enough.
        rsaBlob.BitLen = 1536;
        EXPECT_EQ(exportRSA(m_hContainer, SGD_SM4_ECB, &rsaBlob, wrapped.data(), &length, &hKey),
                  SAR_INVALIDPARAMERR);
    }

    const asym::PKey sm2 = asym::NewSm2();
    ECCPUBLICKEYBLOB sm2Blob = Sm2PublicBlob(asym::Sm2Point(sm2.get()));
    // Cipher is the blob's trailing array, so the buffer is the header up to Cipher plus 16 bytes
    // of wrapped key.
    Bytes out(offsetof(ECCCIPHERBLOB, Cipher) + kKeyLength);
    auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(out.data());
    HANDLE hSM2Key = nullptr;
    ASSERT_EQ(
        SKF_EXPORT(SKF_ECCExportSessionKey)(m_hContainer, SGD_SM4_ECB, &sm2Blob, cipher, &hSM2Key),
        SAR_OK);
    ASSERT_EQ(cipher->CipherLen, kKeyLength);
    // Coordinates sit right-aligned in their fields, so the last 32 bytes are taken; the parts go
    // to Sm2Decrypt as X, Y, the cipher bytes, then the 32-byte hash.
    const Bytes key = asym::Sm2Decrypt(
        sm2.get(),
        asym::Cat({TakeRight(cipher->XCoordinate, 32), TakeRight(cipher->YCoordinate, 32),
                   Bytes(out.begin() + offsetof(ECCCIPHERBLOB, Cipher), out.end()),
                   Bytes(cipher->HASH, cipher->HASH + 32)}));
    EXPECT_EQ(Encrypt(hSM2Key), OpenSSLEcb(key, kPlain));
    // A null key-handle pointer is refused.
    EXPECT_EQ(
        SKF_EXPORT(SKF_ECCExportSessionKey)(m_hContainer, SGD_SM4_ECB, &sm2Blob, cipher, nullptr),
        SAR_INVALIDPARAMERR);

    // An algorithm no session key runs fails once the key has wrapped its bytes.
    std::memset(out.data(), 0, out.size());
    HANDLE hUnknown = nullptr;
    // Zeroing the buffer first shows that the CipherLen checked below was written by this call:
    // with an algorithm id no session key supports, the bytes are still wrapped before the key
    // handle fails.
    EXPECT_EQ(SKF_EXPORT(SKF_ECCExportSessionKey)(m_hContainer, 0x999, &sm2Blob, cipher, &hUnknown),
              SAR_NOTINITIALIZEERR);
    EXPECT_EQ(cipher->CipherLen, kKeyLength);
    EXPECT_EQ(hUnknown, nullptr);
}

}  // namespace
