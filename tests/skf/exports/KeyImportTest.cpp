// Keys imported into a container's encryption pair through the loaded library on a served key,
// OpenSSL the oracle: SM2 envelopes, wrapped RSA key pairs and wrapped session keys, the
// decryptions with either pair, and the refusals that leave the pair as it was.
#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "skf/exports/GMBlobOracle.h"
#include "skf/exports/OpenedSKFApplication.h"

namespace {

using asym::Bytes;
using namespace gmblob;

// Sixteen bytes serve as the key for SM4 and, in the RSA import, for the two-key 3DES cipher
// alike.
constexpr std::size_t kSessionKeyLength = 16;

// OpenSSL's symmetric cipher over whole blocks or with PKCS#5 padding.
Bytes Cipher(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& data, bool encrypt,
             bool padding) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
    // A zero IV; the ECB ciphers ignore it, and 3DES-CBC reads its first 8 bytes.
    const Bytes iv(16, 0);
    // The 16 spare bytes hold the extra block PKCS#5 padding can add: 32 bytes in give 48 out.
    // Without padding the data must fill whole blocks, or EVP_CipherFinal_ex fails the check.
    Bytes out(data.size() + 16);
    int length = 0;
    int last = 0;
    asym::Check(EVP_CipherInit_ex(context.get(), cipher, nullptr, key.data(), iv.data(),
                                  encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(context.get(), padding ? 1 : 0) == 1 &&
                    EVP_CipherUpdate(context.get(), out.data(), &length, data.data(),
                                     static_cast<int>(data.size())) == 1 &&
                    EVP_CipherFinal_ex(context.get(), out.data() + length, &last) == 1,
                "cipher");
    // The update and final lengths together are the real output size, so the spare room is cut
    // off.
    out.resize(static_cast<std::size_t>(length + last));
    return out;
}

std::size_t EccCipherBlobSizeOf(std::size_t c2Length) {
    // The blob's fixed fields up to Cipher, then C2 itself; for a 16-byte session key that is the
    // header plus 16.
    return offsetof(ECCCIPHERBLOB, Cipher) + c2Length;
}

// OpenSSL's DER of the key: "type-specific" (PKCS#1) or "PrivateKeyInfo" (PKCS#8).
Bytes OpenSSLDer(EVP_PKEY* key, const char* structure) {
    // EVP_PKEY_KEYPAIR makes the encoder write the private key, not only the public half.
    std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> encoder(
        OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", structure, nullptr),
        OSSL_ENCODER_CTX_free);
    unsigned char* data = nullptr;
    std::size_t length = 0;
    asym::Check(OSSL_ENCODER_to_data(encoder.get(), &data, &length) == 1, "DER");
    // OpenSSL allocates the buffer; its bytes are copied out before OPENSSL_free releases it.
    Bytes der(data, data + length);
    OPENSSL_free(data);
    return der;
}

// A 1024-bit key's PKCS#1 DER (30 82 LL LL, version 02 01 00, modulus 02 81 81 00 ...) with
// the contents rebuilt: more elements after the last, or another modulus.
Bytes ResequencedDer(const Bytes& der, const Bytes& extra) {
    // Skips the four header bytes 30 82 LL LL, so der must use the two-byte long form, as a
    // 1024-bit key's DER does.
    Bytes contents(der.begin() + 4, der.end());
    contents.insert(contents.end(), extra.begin(), extra.end());
    const auto size = contents.size();
    // The new length is written as two bytes again, which holds while the contents stay between
    // 256 and 65535 bytes.
    return asym::Cat(
        {{0x30, 0x82, static_cast<BYTE>(size >> 8), static_cast<BYTE>(size)}, contents});
}

Bytes DerLength(std::size_t length) {
    // Short form below 0x80, one length byte after 0x81 below 0x100, two after 0x82 beyond: 129
    // gives 81 81, and 0x260 gives 82 02 60.
    if (length < 0x80) return {static_cast<BYTE>(length)};
    if (length < 0x100) return {0x81, static_cast<BYTE>(length)};
    return {0x82, static_cast<BYTE>(length >> 8), static_cast<BYTE>(length)};
}

Bytes DerInteger(const Bytes& value) {
    // Leading zero bytes are dropped first, so a 128-byte value with zeros in front is encoded by
    // its significant bytes only.
    Bytes minimal(std::find_if(value.begin(), value.end(), [](BYTE b) { return b != 0; }),
                  value.end());
    // A zero value, left empty, becomes 02 01 00, and a value whose top bit is set gets one zero
    // byte in front to stay positive: a 128-byte modulus becomes 02 81 81 00 followed by its 128
    // bytes.
    if (minimal.empty() || minimal[0] & 0x80) minimal.insert(minimal.begin(), 0);
    return asym::Cat({{0x02}, DerLength(minimal.size()), minimal});
}

// The PKCS#1 DER of the parts, which need not be one key's.
Bytes Pkcs1Der(const asym::RsaParts& parts) {
    // Version 0 comes first, then the eight values in PKCS#1 order, each minimally encoded,
    // matching OpenSSL's own DER for a real key.
    Bytes contents = DerInteger({0});
    for (const Bytes* value :
         {&parts.n, &parts.e, &parts.d, &parts.p, &parts.q, &parts.dP, &parts.dQ, &parts.qInv})
        contents = asym::Cat({contents, DerInteger(*value)});
    return asym::Cat({{0x30}, DerLength(contents.size()), contents});
}

// A 1024-bit key's values around a "prime" that is the product of two primes, p or q: n, d
// and the CRT values computed as if it were prime, so that every value agrees with the others.
asym::RsaParts PartsAroundAComposite(bool compositeP) {
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
    const auto bytesOf = [](const BIGNUM* value, std::size_t length) {
        Bytes out(length);
        asym::Check(
            BN_bn2binpad(value, out.data(), static_cast<int>(length)) == static_cast<int>(length),
            "width");
        return out;
    };
    // Each call returns a fresh random prime of the given bit count; the first argument 0 asks for
    // no safe prime.
    const auto prime = [](int bits) {
        asym::BigNum value(BN_new());
        asym::Check(BN_generate_prime_ex(value.get(), bits, 0, nullptr, nullptr, nullptr) == 1,
                    "prime");
        return value;
    };
    asym::BigNum e(BN_new());
    BN_set_word(e.get(), RSA_F4);
    for (;;) {
        // Two 256-bit primes make a composite of 511 or 512 bits, and with a 512-bit prime n lands
        // near 1024 bits.
        const asym::BigNum a = prime(256), b = prime(256), whole = prime(512);
        asym::BigNum composite(BN_new()), n(BN_new()), pLessOne(BN_new()), qLessOne(BN_new()),
            phi(BN_new()), dP(BN_new()), dQ(BN_new());
        BN_mul(composite.get(), a.get(), b.get(), context.get());
        const BIGNUM* p = compositeP ? composite.get() : whole.get();
        const BIGNUM* q = compositeP ? whole.get() : composite.get();
        BN_mul(n.get(), p, q, context.get());
        BN_sub(pLessOne.get(), p, BN_value_one());
        BN_sub(qLessOne.get(), q, BN_value_one());
        // phi is (p - 1)(q - 1) with the composite treated as prime, so d and the CRT values agree
        // with p and q as given, though not with the composite's real factors.
        BN_mul(phi.get(), pLessOne.get(), qLessOne.get(), context.get());
        asym::BigNum d(BN_mod_inverse(nullptr, e.get(), phi.get(), context.get()));
        asym::BigNum qInv(BN_mod_inverse(nullptr, q, p, context.get()));
        // Draws again when n is not exactly 1024 bits, when e has no inverse mod phi, or when q
        // has none mod p; BN_mod_inverse returns null in the last two cases.
        if (BN_num_bits(n.get()) != 1024 || !d || !qInv) continue;
        BN_mod(dP.get(), d.get(), pLessOne.get(), context.get());
        BN_mod(dQ.get(), d.get(), qLessOne.get(), context.get());
        // Fixed widths: 128 bytes for n and d, 64 for each prime and CRT value, 4 for e; bytesOf
        // fails on any value wider than its slot.
        return {bytesOf(n.get(), 128), bytesOf(e.get(), 4),    bytesOf(d.get(), 128),
                bytesOf(p, 64),        bytesOf(q, 64),         bytesOf(dP.get(), 64),
                bytesOf(dQ.get(), 64), bytesOf(qInv.get(), 64)};
    }
}

// The cipher blob of OpenSSL's SM2 ciphertext C1 || C3 || C2, in a buffer with room for C2.
Bytes CipherBlobBytes(const Bytes& c1c3c2) {
    // The first 96 bytes are the two 32-byte coordinates and the 32-byte hash, so a 16-byte
    // message gives 112 bytes in and a C2 length of 16.
    const std::size_t c2Length = c1c3c2.size() - 96;
    // The buffer is zero-filled, so the coordinate fields keep zeros ahead of their 32 bytes.
    Bytes bytes(EccCipherBlobSizeOf(c2Length), 0);
    auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(bytes.data());
    PutRight(blob->XCoordinate, Bytes(c1c3c2.begin(), c1c3c2.begin() + 32));
    PutRight(blob->YCoordinate, Bytes(c1c3c2.begin() + 32, c1c3c2.begin() + 64));
    std::memcpy(blob->HASH, c1c3c2.data() + 64, 32);
    blob->CipherLen = static_cast<ULONG>(c2Length);
    // C2 goes at the Cipher offset, running into the room the buffer was sized for past the
    // struct's declared array.
    std::memcpy(bytes.data() + offsetof(ECCCIPHERBLOB, Cipher), c1c3c2.data() + 96, c2Length);
    return bytes;
}

Bytes Sm2CipherBlob(EVP_PKEY* key, const Bytes& message) {
    // The message is encrypted to the key's public point, so only the holder of that pair's
    // private key can decrypt the blob.
    return CipherBlobBytes(asym::Sm2Encrypt(key, message));
}

class KeyImportTest : public OpenedSKFApplication {
protected:
    void SetUp() override {
        OpenedSKFApplication::SetUp();
        // A skipped base setup returns before any device is served.
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(ServeAndConnect());
        m_hApp = Open();
        // The container is created only after the login succeeds.
        ASSERT_EQ(Login(m_hApp), SAR_OK);
        m_hContainer = CreateContainer(m_hApp, "Importer");
        ASSERT_NE(m_hContainer, nullptr);
    }

    ULONG ExportPublicKey(BOOL bSignFlag, Bytes* blob) {
        ULONG length = 0;
        // The first call passes no buffer to learn the length; the second fills a buffer of that
        // size and trims to what is written back.
        ULONG result = SKF_EXPORT(SKF_ExportPublicKey)(m_hContainer, bSignFlag, nullptr, &length);
        if (result != SAR_OK) return result;
        blob->assign(length, 0);
        result = SKF_EXPORT(SKF_ExportPublicKey)(m_hContainer, bSignFlag, blob->data(), &length);
        blob->resize(length);
        return result;
    }

    // OpenSSL's key of the container's SM2 signing pair, generated now.
    asym::PKey GenerateSM2Signer() {
        ECCPUBLICKEYBLOB blob{};
        // The exported public blob of the new signing pair is turned into OpenSSL's key, which
        // then wraps session keys for that pair.
        EXPECT_EQ(SKF_EXPORT(SKF_GenECCKeyPair)(m_hContainer, SGD_SM2_1, &blob), SAR_OK);
        return asym::Sm2PublicKey(Sm2PointOf(blob));
    }

    asym::PKey GenerateRSASigner(ULONG bits) {
        RSAPUBLICKEYBLOB blob{};
        // The new RSA signing pair's public blob becomes OpenSSL's public key for wrapping session
        // keys to it.
        EXPECT_EQ(SKF_EXPORT(SKF_GenRSAKeyPair)(m_hContainer, bits, &blob), SAR_OK);
        return RsaPublicKeyOf(blob);
    }

    // An envelope of the SM2 key under a new SM4 key wrapped for the signing pair; the private
    // key's ciphertext right-aligned in its field, or the whole field encrypting the
    // right-aligned key.
    Bytes Envelope(EVP_PKEY* signer, EVP_PKEY* key, bool fullField) {
        // The private scalar and public point come from the same OpenSSL key here, so this
        // envelope holds a real pair.
        return Envelope(signer, asym::Sm2PrivateScalar(key), asym::Sm2Point(key), fullField);
    }

    // The same of a private key d and a public point X || Y, which need not be a pair.
    Bytes Envelope(EVP_PKEY* signer, const Bytes& d, const Bytes& point, bool fullField) {
        const Bytes sessionKey = RandomBytes(kSessionKeyLength);
        // The session key is wrapped for the signing pair, whose private key the library uses to
        // unwrap it.
        const Bytes wrapped = Sm2CipherBlob(signer, sessionKey);
        // The buffer reaches past the struct's ECCCipherBlob field to hold the wrapped key's C2.
        Bytes bytes(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + wrapped.size());
        auto* envelope = reinterpret_cast<ENVELOPEDKEYBLOB*>(bytes.data());
        envelope->Version = 1;
        envelope->ulSymmAlgID = SGD_SM4_ECB;
        envelope->ulBits = 256;
        const Bytes encrypted =
            fullField
                ? Cipher(EVP_sm4_ecb(), sessionKey, asym::Cat({Bytes(32, 0), d}), true, false)
                : asym::Cat({Bytes(32, 0), Cipher(EVP_sm4_ecb(), sessionKey, d, true, false)});
        // Either way exactly 64 bytes fill cbEncryptedPriKey.
        std::memcpy(envelope->cbEncryptedPriKey, encrypted.data(), 64);
        envelope->PubKey = Sm2PublicBlob(point);
        // The wrapped session key, C2 included, is copied to the ECCCipherBlob offset.
        std::memcpy(bytes.data() + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob), wrapped.data(),
                    wrapped.size());
        return bytes;
    }

    ULONG ImportEnvelope(Bytes& envelope) {
        // The whole buffer is passed, so the library reads the cipher blob's C2 past the struct's
        // end.
        return SKF_EXPORT(SKF_ImportECCKeyPair)(
            m_hContainer, reinterpret_cast<ENVELOPEDKEYBLOB*>(envelope.data()));
    }

    // The plaintext of an SM2 cipher blob through SKF_ECCPrvKeyDecrypt, SKF_PrvKeyDecrypt and
    // SKFX_PriKeyDecrypt, checked equal; empty on a failure.
    Bytes DecryptSM2(Bytes& blob, bool bSign) {
        auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
        std::vector<Bytes> plains;
        for (int way = 0; way < 3; ++way) {
            // The plaintext buffer is sized to C2, the message length.
            Bytes plain(cipher->CipherLen);
            ULONG length = static_cast<ULONG>(plain.size());
            ULONG result = SAR_FAIL;
            if (way == 0)
                result = SKF_EXPORT(SKF_ECCPrvKeyDecrypt)(m_hContainer, bSign ? 2 : 1, cipher,
                                                          plain.data(), &length);
            if (way == 1)
                result = SKF_EXPORT(SKF_PrvKeyDecrypt)(m_hContainer, bSign ? 2 : 1, cipher,
                                                       plain.data(), &length);
            if (way == 2)
                result = SKF_EXPORT(SKFX_PriKeyDecrypt)(
                    m_hContainer, bSign ? static_cast<BOOL>(0xFFFFFFFF) : 0, blob.data(),
                    static_cast<ULONG>(blob.size()), plain.data(), &length);
            EXPECT_EQ(result, SAR_OK) << "way " << way;
            // The first failing way stops the loop, so the comparisons below run only when all
            // three succeeded.
            if (result != SAR_OK) return {};
            plain.resize(length);
            plains.push_back(plain);
        }
        EXPECT_EQ(plains[0], plains[1]);
        EXPECT_EQ(plains[0], plains[2]);
        return plains[0];
    }

    // The plaintext of an RSA ciphertext through SKF_RSAPrvKeyDecrypt and SKFX_PriKeyDecrypt.
    Bytes DecryptRSA(Bytes cipher) {
        std::vector<Bytes> plains;
        for (int way = 0; way < 2; ++way) {
            // A buffer as long as the ciphertext, 128 bytes for RSA-1024, holds any PKCS#1 v1.5
            // plaintext.
            Bytes plain(cipher.size());
            ULONG length = static_cast<ULONG>(plain.size());
            const ULONG size = static_cast<ULONG>(cipher.size());
            const ULONG result =
                way == 0 ? SKF_EXPORT(SKF_RSAPrvKeyDecrypt)(m_hContainer, cipher.data(), size,
                                                            plain.data(), &length)
                         : SKF_EXPORT(SKFX_PriKeyDecrypt)(m_hContainer, 0, cipher.data(), size,
                                                          plain.data(), &length);
            EXPECT_EQ(result, SAR_OK) << "way " << way;
            if (result != SAR_OK) return {};
            plain.resize(length);
            plains.push_back(plain);
        }
        EXPECT_EQ(plains[0], plains[1]);
        return plains[0];
    }

    // What the key makes of 32 bytes, against OpenSSL's SM4-ECB under value.
    void ExpectEncryptsWith(HANDLE hKey, const Bytes& value) {
        // A zeroed parameter; the comparison below is against SM4-ECB, where no IV is used.
        BLOCKCIPHERPARAM param{};
        ASSERT_EQ(SKF_EXPORT(SKF_EncryptInit)(hKey, param), SAR_OK);
        Bytes data = RandomBytes(32);
        Bytes out(32);
        // 32 bytes are two whole SM4 blocks, so no padding is involved and the output is also 32
        // bytes.
        ULONG length = 32;
        ASSERT_EQ(SKF_EXPORT(SKF_Encrypt)(hKey, data.data(), 32, out.data(), &length), SAR_OK);
        EXPECT_EQ(out, Cipher(EVP_sm4_ecb(), value, data, true, false));
    }

    HAPPLICATION m_hApp = nullptr;
    HCONTAINER m_hContainer = nullptr;
};

TEST_F(KeyImportTest, SM2EnvelopesOfBothLayoutsBecomeTheEncryptionPair) {
    asym::PKey signer = GenerateSM2Signer();
    // The second import replaces the pair the first one made, so each iteration checks the newest
    // envelope.
    for (const bool fullField : {false, true}) {
        SCOPED_TRACE(fullField ? "whole field encrypted" : "ciphertext right-aligned");
        asym::PKey key = asym::NewSm2();
        Bytes envelope = Envelope(signer.get(), key.get(), fullField);
        ASSERT_EQ(ImportEnvelope(envelope), SAR_OK);
        Bytes exported;
        ASSERT_EQ(ExportPublicKey(0, &exported), SAR_OK);
        const auto& pubKey = reinterpret_cast<ENVELOPEDKEYBLOB*>(envelope.data())->PubKey;
        // The exported blob must match the envelope's PubKey byte for byte, zero padding included.
        EXPECT_EQ(exported, Bytes(reinterpret_cast<const BYTE*>(&pubKey),
                                  reinterpret_cast<const BYTE*>(&pubKey) + sizeof pubKey));
        const Bytes message = RandomBytes(40);
        Bytes blob = Sm2CipherBlob(key.get(), message);
        // The 40-byte message is encrypted to the imported key's point, so only that pair can
        // return it.
        EXPECT_EQ(DecryptSM2(blob, false), message);
    }
    const Bytes message = RandomBytes(24);
    Bytes toSigner = Sm2CipherBlob(signer.get(), message);
    // After both imports the signing pair still decrypts, so the envelopes reached only the
    // encryption pair.
    EXPECT_EQ(DecryptSM2(toSigner, true), message);
}

TEST_F(KeyImportTest, SM2DecryptionAnswersLengthsAndRefusesBadArguments) {
    asym::PKey signer = GenerateSM2Signer();
    Bytes blob = Sm2CipherBlob(signer.get(), RandomBytes(20));
    auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
    auto decrypt = SKF_EXPORT(SKF_ECCPrvKeyDecrypt);
    ULONG length = 0;
    // With no buffer the call answers the plaintext length, C2's 20 bytes.
    EXPECT_EQ(decrypt(m_hContainer, 2, cipher, nullptr, &length), SAR_OK);
    EXPECT_EQ(length, 20u);
    Bytes plain(19);
    length = 19;
    // One byte short is refused, and the needed length is written back.
    EXPECT_EQ(decrypt(m_hContainer, 2, cipher, plain.data(), &length), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 20u);
    // Flags other than 1 and 2 are refused.
    EXPECT_EQ(decrypt(m_hContainer, 0, cipher, plain.data(), &length), SAR_INVALIDPARAMERR);
    EXPECT_EQ(decrypt(m_hContainer, 3, cipher, plain.data(), &length), SAR_INVALIDPARAMERR);
    // The encryption pair holds no key yet.
    length = 20;
    plain.resize(20);
    EXPECT_EQ(decrypt(m_hContainer, 1, cipher, plain.data(), &length), SAR_KEYNOTFOUNTERR);
    // A blob whose CipherLen reaches past its length.
    const std::size_t before = CommandCount(0);
    EXPECT_EQ(
        SKF_EXPORT(SKFX_PriKeyDecrypt)(m_hContainer, 1, blob.data(),
                                       static_cast<ULONG>(blob.size() - 1), plain.data(), &length),
        SAR_INVALIDPARAMERR);
    // The refusal comes before any command the trace lists as 80 E8.
    EXPECT_EQ(TracedCommands(before, "80 E8"), 0u);
    EXPECT_EQ(
        SKF_EXPORT(SKF_RSAPrvKeyDecrypt)(m_hContainer, blob.data(), 128, plain.data(), &length),
        SAR_KEYINFOTYPEERR);
    // The RSA length query answers before any lookup.
    length = 0;
    // 0x5A5A is no handle opened here; the length query with no output buffer still answers with
    // the ciphertext length, 256.
    EXPECT_EQ(SKF_EXPORT(SKF_RSAPrvKeyDecrypt)(reinterpret_cast<HCONTAINER>(0x5A5A), blob.data(),
                                               256, nullptr, &length),
              SAR_OK);
    EXPECT_EQ(length, 256u);
}

// An envelope of another size, or of keys that are no pair, changes nothing: the old pair
// stays whole and decrypts.
TEST_F(KeyImportTest, EnvelopesOfOtherSizesOrOfNoPairLeaveThePairWhole) {
    asym::PKey signer = GenerateSM2Signer();
    asym::PKey key = asym::NewSm2();
    Bytes envelope = Envelope(signer.get(), key.get(), false);
    // This pair is the one every refusal below must leave in place.
    ASSERT_EQ(ImportEnvelope(envelope), SAR_OK);
    Bytes before;
    ASSERT_EQ(ExportPublicKey(0, &before), SAR_OK);
    asym::PKey other = asym::NewSm2();
    const Bytes d = asym::Sm2PrivateScalar(other.get());
    const Bytes point = asym::Sm2Point(other.get());
    Bytes offCurve = point;
    // Flipping Y's lowest bit gives the "off the curve" case its point.
    offCurve.back() ^= 1;
    const Bytes order = asym::Cat({{0xFF, 0xFF, 0xFF, 0xFE},
                                   Bytes(12, 0xFF),
                                   {0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6, 0x05, 0x2B, 0x53, 0xBB,
                                    0xF4, 0x09, 0x39, 0xD5, 0x41, 0x23}});
    struct {
        const char* name;
        Bytes d, point;
        std::function<void(ENVELOPEDKEYBLOB&)> change;
        // Size refusals come before the unwrap, so no 80 E8 command is traced for them; value
        // refusals come after it.
        bool unwrapped;  // whether the session key is unwrapped before the refusal
    } const cases[] = {
        {"ulBits 512", d, point, [](ENVELOPEDKEYBLOB& e) { e.ulBits = 512; }, false},
        {"PubKey.BitLen 512", d, point, [](ENVELOPEDKEYBLOB& e) { e.PubKey.BitLen = 512; }, false},
        {"a private key of 0", Bytes(32, 0), point, nullptr, true},
        {"a private key of n", order, point, nullptr, true},
        {"a private key of all FF bytes", Bytes(32, 0xFF), point, nullptr, true},
        {"another key's public key", d, asym::Sm2Point(key.get()), nullptr, true},
        {"a public key off the curve", d, offCurve, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool fullField : {false, true}) {
            Bytes bad = Envelope(signer.get(), c.d, c.point, fullField);
            // A null change leaves the envelope as built, so the fault lies in its d or point.
            if (c.change) c.change(*reinterpret_cast<ENVELOPEDKEYBLOB*>(bad.data()));
            const std::size_t commands = CommandCount(0);
            EXPECT_EQ(ImportEnvelope(bad), SAR_INVALIDPARAMERR);
            EXPECT_EQ(TracedCommands(commands, "80 E8") != 0, c.unwrapped);
            // Neither 00 D6 nor 04 D6 is traced, the commands this check counts as writes.
            EXPECT_EQ(TracedCommands(commands, "00 D6") + TracedCommands(commands, "04 D6"), 0u)
                << "nothing written";
        }
        Bytes after;
        ASSERT_EQ(ExportPublicKey(0, &after), SAR_OK);
        // After each case the exported public key is unchanged and the old key still decrypts.
        EXPECT_EQ(after, before);
        const Bytes message = RandomBytes(16);
        Bytes cipher = Sm2CipherBlob(key.get(), message);
        EXPECT_EQ(DecryptSM2(cipher, false), message);
    }
    Bytes wrongAlgorithm = Envelope(signer.get(), key.get(), false);
    // Only the algorithm ID changes; the content stays a valid SM4-ECB envelope.
    reinterpret_cast<ENVELOPEDKEYBLOB*>(wrongAlgorithm.data())->ulSymmAlgID = SGD_SM4_CBC;
    EXPECT_EQ(ImportEnvelope(wrongAlgorithm), SAR_INVALIDPARAMERR);
}

TEST_F(KeyImportTest, ASessionKeyWrappedForTheEncryptionPairEncryptsLikeOpenSSL) {
    asym::PKey signer = GenerateSM2Signer();
    asym::PKey key = asym::NewSm2();
    Bytes envelope = Envelope(signer.get(), key.get(), true);
    ASSERT_EQ(ImportEnvelope(envelope), SAR_OK);
    const Bytes sessionKey = RandomBytes(kSessionKeyLength);
    // The session key is wrapped for the newly imported encryption pair, not for the signer.
    Bytes wrapped = Sm2CipherBlob(key.get(), sessionKey);
    auto import = SKF_EXPORT(SKF_ImportSessionKey);
    HANDLE hKey = nullptr;
    const std::size_t before = CommandCount(0);
    EXPECT_EQ(import(m_hContainer, SGD_SM4_ECB, wrapped.data(),
                     static_cast<ULONG>(wrapped.size() - 1), &hKey),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(TracedCommands(before, "80 E8"), 0u) << "nothing decrypted";
    EXPECT_EQ(hKey, nullptr);
    ASSERT_EQ(import(m_hContainer, SGD_SM4_ECB, wrapped.data(), static_cast<ULONG>(wrapped.size()),
                     &hKey),
              SAR_OK);
    // The handle must encrypt exactly as OpenSSL does under the bytes wrapped above.
    ExpectEncryptsWith(hKey, sessionKey);
    EXPECT_EQ(SKF_EXPORT(SKF_CloseHandle)(hKey), SAR_OK);
}

class RSAKeyImportTest : public KeyImportTest, public ::testing::WithParamInterface<int> {};

// OpenSSL's PKCS#1 DER of a new key, encrypted under a session key wrapped for the RSA signing
// pair: SM4 (ECB) for 2048 bits, 3DES (CBC, zero IV) for 1024.
TEST_P(RSAKeyImportTest, AWrappedRSAKeyPairBecomesTheEncryptionPair) {
    const int bits = GetParam();
    asym::PKey signer = GenerateRSASigner(static_cast<ULONG>(bits));
    asym::PKey key = asym::NewRsa(static_cast<std::size_t>(bits));
    const Bytes der = OpenSSLDer(key.get(), "type-specific");

    const bool sm4 = bits == 2048;
    const Bytes sessionKey = RandomBytes(kSessionKeyLength);
    // The true flag makes asym::RsaPkcs1 encrypt to the key; UnwrapRSA below passes false to
    // decrypt.
    Bytes wrapped = asym::RsaPkcs1(signer.get(), sessionKey, true);
    // The DER is padded with PKCS#5 to whole blocks; EVP_des_ede_cbc is two-key 3DES, so the
    // 16-byte session key fits it too.
    Bytes encrypted = Cipher(sm4 ? EVP_sm4_ecb() : EVP_des_ede_cbc(), sessionKey, der, true, true);
    auto import = SKF_EXPORT(SKF_ImportRSAKeyPair);
    // An algorithm that differs from the one used to encrypt is refused.
    EXPECT_EQ(import(m_hContainer, SGD_SM4_CBC, wrapped.data(), static_cast<ULONG>(wrapped.size()),
                     encrypted.data(), static_cast<ULONG>(encrypted.size())),
              SAR_INVALIDPARAMERR);
    ASSERT_EQ(import(m_hContainer, sm4 ? SGD_SM4_ECB : SGD_3DES_16_CBC, wrapped.data(),
                     static_cast<ULONG>(wrapped.size()), encrypted.data(),
                     static_cast<ULONG>(encrypted.size())),
              SAR_OK);

    Bytes exported;
    ASSERT_EQ(ExportPublicKey(0, &exported), SAR_OK);
    const auto* blob = reinterpret_cast<const RSAPUBLICKEYBLOB*>(exported.data());
    const asym::RsaParts parts = asym::PartsOf(key.get());
    EXPECT_EQ(blob->BitLen, static_cast<ULONG>(bits));
    EXPECT_EQ(TakeRight(blob->Modulus, bits / 8), parts.n);
    EXPECT_EQ(TakeRight(blob->PublicExponent, 4),
              asym::Cat({Bytes(4 - parts.e.size(), 0), parts.e}));
    const Bytes message = RandomBytes(50);
    EXPECT_EQ(DecryptRSA(asym::RsaPkcs1(key.get(), message, true)), message);

    const Bytes sessionKey2 = RandomBytes(kSessionKeyLength);
    // The second session key is wrapped to the imported pair's public key, so its import proves
    // the pair can unwrap.
    Bytes wrapped2 = asym::RsaPkcs1(key.get(), sessionKey2, true);
    HANDLE hKey = nullptr;
    ASSERT_EQ(SKF_EXPORT(SKF_ImportSessionKey)(m_hContainer, SGD_SM4_ECB, wrapped2.data(),
                                               static_cast<ULONG>(wrapped2.size()), &hKey),
              SAR_OK);
    ExpectEncryptsWith(hKey, sessionKey2);
    EXPECT_EQ(SKF_EXPORT(SKF_CloseHandle)(hKey), SAR_OK);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RSAKeyImportTest, ::testing::Values(1024, 2048));

// One RSA-1024 signing pair, DER variants imported in turn under SM4: the accepted ones become
// the encryption pair, the refused ones (unreadable, or of values that are no key) leave the
// last accepted one as it was.
TEST_F(KeyImportTest, DerVariantsThroughTheImport) {
    asym::PKey signer = GenerateRSASigner(1024);
    asym::PKey key = asym::NewRsa(1024);
    const Bytes der = OpenSSLDer(key.get(), "type-specific");
    const asym::RsaParts parts = asym::PartsOf(key.get());
    // Our encoder must reproduce OpenSSL's DER exactly, so each changed variant differs from it
    // only in the changed values.
    ASSERT_EQ(Pkcs1Der(parts), der);
    // Copies the parts, applies the change, and encodes the result.
    auto changed = [&](const std::function<void(asym::RsaParts&)>& change) {
        asym::RsaParts values = parts;
        change(values);
        return Pkcs1Der(values);
    };
    const Bytes otherModulus = asym::PartsOf(asym::NewRsa(1024).get()).n;
    // Pins the layout the wide-modulus case counts on: 4 header bytes, version 02 01 00, then 02
    // 81 81 00 and 128 modulus bytes.
    ASSERT_EQ(Bytes(der.begin(), der.begin() + 11),
              (Bytes{0x30, 0x82, der[2], der[3], 0x02, 0x01, 0x00, 0x02, 0x81, 0x81, 0x00}));
    Bytes extra;
    // Eight extra INTEGERs 02 01 00 through 02 01 07 bring the sequence to 17 elements.
    for (BYTE i = 0; i < 8; ++i) extra.insert(extra.end(), {0x02, 0x01, i});
    Bytes wideModulus = {0x02, 0x01, 0x00, 0x02, 0x81, 200};
    wideModulus.insert(wideModulus.end(), 200, 0xC5);
    wideModulus.insert(wideModulus.end(), der.begin() + 4 + 3 + 3 + 129, der.end());
    struct {
        const char* name;
        Bytes der;
        ULONG result;
    } const cases[] = {
        {"PKCS#1", der, SAR_OK},
        {"indefinite length",
         asym::Cat({{0x30, 0x80}, Bytes(der.begin() + 4, der.end()), {0x00, 0x00}}), SAR_OK},
        {"more than 15 elements", ResequencedDer(der, extra), SAR_OK},
        {"PKCS#8", OpenSSLDer(key.get(), "PrivateKeyInfo"), SAR_INDATAERR},
        {"200-octet modulus",
         asym::Cat({{0x30, 0x82, static_cast<BYTE>(wideModulus.size() >> 8),
                     static_cast<BYTE>(wideModulus.size())},
                    wideModulus}),
         SAR_INDATAERR},
        {"truncated coefficient", Bytes(der.begin(), der.end() - 10), SAR_INDATAERR},
        {"coefficient off by one", changed([](auto& v) { v.qInv = BigNumOf(v.qInv, 1); }),
         SAR_INVALIDPARAMERR},
        {"dP of the other prime", changed([](auto& v) { v.dP = BigNumOf(v.d, 0, &v.q); }),
         SAR_INVALIDPARAMERR},
        {"p q other than n", changed([&](auto& v) { v.n = otherModulus; }), SAR_INVALIDPARAMERR},
        {"p a product of two primes", Pkcs1Der(PartsAroundAComposite(true)), SAR_INVALIDPARAMERR},
        {"q a product of two primes", Pkcs1Der(PartsAroundAComposite(false)), SAR_INVALIDPARAMERR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes sessionKey = RandomBytes(kSessionKeyLength);
        Bytes wrapped = asym::RsaPkcs1(signer.get(), sessionKey, true);
        // Every variant is padded and encrypted under SM4-ECB, matching the SGD_SM4_ECB passed
        // below.
        Bytes encrypted = Cipher(EVP_sm4_ecb(), sessionKey, c.der, true, true);
        const std::size_t commands = CommandCount(0);
        EXPECT_EQ(SKF_EXPORT(SKF_ImportRSAKeyPair)(
                      m_hContainer, SGD_SM4_ECB, wrapped.data(), static_cast<ULONG>(wrapped.size()),
                      encrypted.data(), static_cast<ULONG>(encrypted.size())),
                  c.result);
        if (c.result != SAR_OK) {
            EXPECT_EQ(TracedCommands(commands, "00 D6") + TracedCommands(commands, "04 D6"), 0u)
                << "nothing written";
        }
        Bytes exported;
        ASSERT_EQ(ExportPublicKey(0, &exported), SAR_OK);
        EXPECT_EQ(
            TakeRight(reinterpret_cast<const RSAPUBLICKEYBLOB*>(exported.data())->Modulus, 128),
            parts.n);
        const Bytes message = RandomBytes(20);
        EXPECT_EQ(DecryptRSA(asym::RsaPkcs1(key.get(), message, true)), message);
    }
}

TEST_F(KeyImportTest, AnRSAImportOnAnSM2SignerFailsBeforeAnyDecryption) {
    GenerateSM2Signer();
    Bytes wrapped(128, 0x5A);
    Bytes encrypted(64, 0xA5);
    const std::size_t before = CommandCount(0);
    EXPECT_EQ(SKF_EXPORT(SKF_ImportRSAKeyPair)(m_hContainer, SGD_SM4_ECB, wrapped.data(), 128,
                                               encrypted.data(), 64),
              SAR_OBJERR);
    EXPECT_EQ(TracedCommands(before, "80 CA"), 0u);
}

// The session key's bytes as OpenSSL unwraps them from both by-handle exports.
class SessionKeyExportTest : public KeyImportTest {
protected:
    Bytes UnwrapRSA(HANDLE hKey, EVP_PKEY* rsa) {
        // The RSA public blob is built from OpenSSL's key, and the wrapped bytes are decrypted
        // with its private key.
        RSAPUBLICKEYBLOB blob = RsaPublicBlob(asym::PartsOf(rsa));
        // 256 bytes cover up to a 2048-bit modulus; the reported length trims the buffer.
        Bytes wrapped(256);
        ULONG length = static_cast<ULONG>(wrapped.size());
        EXPECT_EQ(SKF_EXPORT(SKF_RSAExportSessionKeyByHandle)(hKey, &blob, wrapped.data(), &length),
                  SAR_OK);
        wrapped.resize(length);
        return asym::RsaPkcs1(rsa, wrapped, false);
    }

    Bytes UnwrapSM2(HANDLE hKey, EVP_PKEY* sm2) {
        ECCPUBLICKEYBLOB blob = Sm2PublicBlob(asym::Sm2Point(sm2));
        // The buffer fits exactly a 16-byte C2.
        Bytes out(EccCipherBlobSizeOf(kSessionKeyLength));
        auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(out.data());
        EXPECT_EQ(SKF_EXPORT(SKF_ECCExportSessionKeyByHandle)(hKey, &blob, cipher), SAR_OK);
        EXPECT_EQ(cipher->CipherLen, kSessionKeyLength);
        // A C2 of any other length returns empty rather than reading past the buffer.
        if (cipher->CipherLen != kSessionKeyLength) return {};
        return asym::Sm2Decrypt(
            sm2, asym::Cat({TakeRight(cipher->XCoordinate, 32), TakeRight(cipher->YCoordinate, 32),
                            Bytes(out.begin() + offsetof(ECCCIPHERBLOB, Cipher), out.end()),
                            Bytes(cipher->HASH, cipher->HASH + 32)}));
    }
};

TEST_F(SessionKeyExportTest, AGeneratedKeyExportsByHandleUnderRSAAndSM2) {
    auto generate = SKF_EXPORT(SKF_GenerateKey);
    // A null handle pointer is refused.
    EXPECT_EQ(generate(m_hContainer, SGD_SM4_ECB, nullptr), SAR_INVALIDPARAMERR);
    HANDLE hKey = nullptr;
    constexpr ULONG kSM1Unrun = 0x103;  // an SM1 mode no session key runs
    // The refusal leaves hKey null.
    EXPECT_EQ(generate(m_hContainer, kSM1Unrun, &hKey), SAR_NOTINITIALIZEERR);
    EXPECT_EQ(hKey, nullptr);
    ASSERT_EQ(generate(m_hContainer, SGD_SM4_ECB, &hKey), SAR_OK);
    asym::PKey rsa = asym::NewRsa(1024);
    asym::PKey sm2 = asym::NewSm2();
    const Bytes value = UnwrapRSA(hKey, rsa.get());
    ASSERT_EQ(value.size(), kSessionKeyLength);
    // Both exports must yield the same 16 bytes, and the key encrypts under them like OpenSSL.
    EXPECT_EQ(UnwrapSM2(hKey, sm2.get()), value);
    ExpectEncryptsWith(hKey, value);

    RSAPUBLICKEYBLOB blob = RsaPublicBlob(asym::PartsOf(rsa.get()));
    auto exportRSA = SKF_EXPORT(SKF_RSAExportSessionKeyByHandle);
    Bytes wrapped(128);
    ULONG length = 100;
    // A 100-byte buffer is too small for the 1024-bit modulus, and 128 is written back.
    EXPECT_EQ(exportRSA(hKey, &blob, wrapped.data(), &length), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 128u);
    length = 0;
    EXPECT_EQ(exportRSA(hKey, &blob, nullptr, &length), SAR_OK);
    EXPECT_EQ(length, 128u);
    // A BitLen of 1536 is refused.
    blob.BitLen = 1536;
    EXPECT_EQ(exportRSA(hKey, &blob, wrapped.data(), &length), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_EXPORT(SKF_CloseHandle)(hKey), SAR_OK);
}

TEST_F(SessionKeyExportTest, AKeySetOnTheDeviceExportsByHandle) {
    const Bytes value = RandomBytes(kSessionKeyLength);
    // The call gets a copy, so value stays intact for the comparisons.
    Bytes plain = value;
    HANDLE hKey = nullptr;
    // m_hDev comes from the base fixture; the key is set on the device, not in the container.
    ASSERT_EQ(SKF_EXPORT(SKF_SetSymmKey)(m_hDev, plain.data(), SGD_SM4_ECB, &hKey), SAR_OK);
    asym::PKey rsa = asym::NewRsa(2048);
    EXPECT_EQ(UnwrapRSA(hKey, rsa.get()), value);
    asym::PKey sm2 = asym::NewSm2();
    EXPECT_EQ(UnwrapSM2(hKey, sm2.get()), value);
    EXPECT_EQ(SKF_EXPORT(SKF_CloseHandle)(hKey), SAR_OK);
}

}  // namespace
