// The cryptographic operations against scripted card answers: the exact commands, the
// forms learnt from the card, and replies of the wrong length or status.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "AsymmetricOracle.h"
#include "Hex.h"
#include "ScriptedDevice.h"
#include "device/DeviceLayer.h"
#include "device/DeviceMutexName.h"
#include "platform/NamedObjects.h"
#include "support/TempFolder.h"

namespace {

// Answers to the two queries OpenAndInit sends in SetUp, so every test starts with a device opened
// on these replies.
constexpr const char* kSecondGeneration = "02 03 02 00";
constexpr const char* kCurrentDate = "20 21 09 10";

// Joins the parts in order; an empty list gives an empty result.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Byte i is seed + 3i modulo 256. For example, Pattern(4, 1) gives 01 04 07 0A. The distinct bytes
// make a misplaced or shifted slice fail the comparison.
Bytes Pattern(std::size_t length, std::uint8_t seed) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 3);
    return bytes;
}

// `from + count` must not exceed the size; nothing checks it here.
Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t count) {
    return Bytes(bytes.begin() + static_cast<long>(from),
                 bytes.begin() + static_cast<long>(from + count));
}

// Each test queues, in order, the exact commands the device must send and the card's answer to
// each. CScriptedDevice replays the shared script, and TearDown checks that nothing queued was
// left unused. The path carries the process id and the test name, so the named mutex and shared
// memory of one test never meet another's.
class DeviceCryptoScript : public testing::Test {
protected:
    // The two init answers must be queued before OpenAndInit, which sends those queries.
    // Sm2SignatureFormIsLearntOnce calls SetUp a second time to open a fresh device object on the
    // same path.
    void SetUp() override {
        m_script->Expect(Hex("80 32 00 04 00"), Hex(kSecondGeneration));
        m_script->Expect(Hex("80 32 00 05 00"), Hex(kCurrentDate));
        IDevice* device = nullptr;
        ASSERT_EQ(CDevice::OpenAndInit(std::make_unique<CScriptedDevice>(m_script), m_path.c_str(),
                                       0, &device),
                  QXR_OK);
        m_pDevice = device;
    }
    // Releases the device before checking the script, then removes the named mutex and the PIN
    // cache shared memory and detaches the layer, so the next test opens everything anew.
    void TearDown() override {
        if (m_pDevice) m_pDevice->Release();
        EXPECT_TRUE(m_script->Done()) << m_script->expected.size() << " exchanges not made";
        CNamedMutex::Remove(DeviceMutexName(m_path));
        DeviceLayerAttachDetach(DEVICE_LAYER_DETACH);
        CNamedSharedMemory::Remove(kPINCacheName);
    }

    // By default the card answers with no data and 9000. The key-pair tests pass their own time
    // mode.
    void Expect(const Bytes& command, const Bytes& answer = {}, std::uint16_t sw = 0x9000,
                std::uint32_t timeMode = 1) {
        m_script->Expect(command, answer, sw, timeMode);
    }

    ScopedRegistryRoot m_registry;
    std::shared_ptr<ApduScript> m_script = std::make_shared<ApduScript>();
    std::string m_path = "/dev/hidraw-crypto-" + std::to_string(::getpid()) + "-" +
                         testing::UnitTest::GetInstance()->current_test_info()->name();
    IDevice* m_pDevice = nullptr;
};

// A 256-byte block goes as an opening command naming key file 2F11, pieces of 128 with P2 00 and
// then 01, and an empty closing command with P2 02 whose answer is the signature. A 128-byte block
// needs only the P2 00 piece before the closing.
TEST_F(DeviceCryptoScript, RsaSignatureChainsIn128BytePieces) {
    const Bytes block = Pattern(256, 1);
    const Bytes signature = Pattern(256, 9);
    Expect(Hex("80 CA 02 00 02 2F 11"));
    Expect(Cat({Hex("80 CA 00 00 80"), Slice(block, 0, 128)}));
    Expect(Cat({Hex("80 CA 00 01 80"), Slice(block, 128, 128)}));
    Expect(Hex("80 CA 00 02 00"), signature);
    Bytes out(256);
    std::uint32_t length = 256;
    ASSERT_EQ(m_pDevice->RSASignData(0x2F11, block.data(), 256, out.data(), &length), QXR_OK);
    EXPECT_EQ(out, signature);

    Expect(Hex("80 CA 02 00 02 2F 12"));
    Expect(Cat({Hex("80 CA 00 00 80"), Slice(block, 0, 128)}));
    Expect(Hex("80 CA 00 02 00"), Slice(signature, 0, 128));
    // A room of 100 is short of the 128-byte signature. The whole sequence is still sent, and the
    // call reports the 128 bytes needed.
    length = 100;
    EXPECT_EQ(m_pDevice->RSASignData(0x2F12, block.data(), 128, out.data(), &length),
              QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 128u);

    // A result of another length than the block is no signature.
    Expect(Hex("80 CA 02 00 02 2F 12"));
    Expect(Cat({Hex("80 CA 00 00 80"), Slice(block, 0, 128)}));
    // A 127-byte answer to a 128-byte block.
    Expect(Hex("80 CA 00 02 00"), Slice(signature, 0, 127));
    length = 256;
    EXPECT_EQ(m_pDevice->RSASignData(0x2F12, block.data(), 128, out.data(), &length),
              QXR_INVALID_DATA);

    // 69 85 on the opening command ends the call there, so only one exchange is scripted.
    Expect(Hex("80 CA 02 00 02 2F 13"), {}, 0x6985);
    EXPECT_EQ(m_pDevice->RSASignData(0x2F13, block.data(), 128, out.data(), &length),
              QXR_KEY_NOT_FOUND);
}

// The raw operation with a key file leaves the length as it was when the room is short.
TEST_F(DeviceCryptoScript, RawPrivateOperationInTwoHalves) {
    const Bytes data = Pattern(256, 2);
    const Bytes result = Pattern(256, 4);
    // Unlike signing, the result comes with the last piece (P2 02), and there is no empty closing
    // command. The room of 255 is one byte short of 256.
    Expect(Hex("80 C6 00 00 02 2F 11"));
    Expect(Cat({Hex("80 C6 01 00 80"), Slice(data, 0, 128)}));
    Expect(Cat({Hex("80 C6 01 02 80"), Slice(data, 128, 128)}), result);
    Bytes out(256);
    std::uint32_t length = 255;
    EXPECT_EQ(m_pDevice->PrivateKeyOperation(0x2F11, data.data(), 256, out.data(), &length),
              QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 255u);
}

// The same status word means different things depending on where it arrives. 69 85 on the opening
// command is a missing key, and on the closing command it is bad data. For SM2 decryption, 6A 80
// on the closing command is bad data, but on a middle piece it is passed on as 0xC0006A80.
TEST_F(DeviceCryptoScript, ClosingCommandStatusesOfTheCiphers) {
    const Bytes data = Pattern(128, 3);
    Bytes out(512);
    std::uint32_t length = 512;
    // Public-key encryption: 69 85 on the closing command is bad data.
    Expect(Hex("80 C6 00 00 02 2F 31"));
    Expect(Cat({Hex("80 C6 00 00 80"), data}));
    Expect(Hex("80 C6 00 02 00"), {}, 0x6985);
    EXPECT_EQ(m_pDevice->PublicKeyEncrypt(0x2F31, data.data(), 128, out.data(), &length, true),
              QXR_INVALID_DATA);
    Expect(Hex("80 C6 00 00 02 2F 31"), {}, 0x6985);
    EXPECT_EQ(m_pDevice->PublicKeyEncrypt(0x2F31, data.data(), 128, out.data(), &length, true),
              QXR_KEY_NOT_FOUND);

    // SM2 decryption: 69 85 first is a missing key, 6A 80 last is bad data.
    Bytes blobBytes(EccCipherBlobSize(130));
    auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(blobBytes.data());
    std::memset(blob->XCoordinate, 0x11, 64);
    std::memset(blob->YCoordinate, 0x22, 64);
    std::memset(blob->HASH, 0x33, 32);
    blob->CipherLen = 130;
    std::memset(blob->Cipher, 0x44, 130);
    const Bytes start =
        Cat({Hex("80 E8 00 00 62 2F 12"), Bytes(32, 0x11), Bytes(32, 0x22), Bytes(32, 0x33)});
    Expect(start, {}, 0x6985);
    EXPECT_EQ(m_pDevice->EccDecrypt(0x2F12, blob, out.data(), &length), QXR_KEY_NOT_FOUND);
    Expect(start);
    // The 130 cipher bytes split into a piece of 128 with P2 01 and a closing command with P2 02
    // carrying the last 2 bytes.
    Expect(Cat({Hex("80 E8 00 01 80"), Bytes(128, 0x44)}));
    Expect(Hex("80 E8 00 02 02 44 44"), {}, 0x6A80);
    EXPECT_EQ(m_pDevice->EccDecrypt(0x2F12, blob, out.data(), &length), QXR_INVALID_DATA);
    Expect(start);
    Expect(Cat({Hex("80 E8 00 01 80"), Bytes(128, 0x44)}), {}, 0x6A80);
    EXPECT_EQ(m_pDevice->EccDecrypt(0x2F12, blob, out.data(), &length), 0xC0006A80);

    // Raw public operation with a key passed in: 69 85 closing a 128-byte block.
    const Bytes key = Pattern(10, 5);
    // The 10-byte key is loaded with P1 80 and closed with an empty P2 02 command. The block then
    // goes as a P2 00 piece of 128 and a closing piece holding the rest: nothing for 128 bytes,
    // the second half for 256. 69 85 on that closing piece is bad data for 128 bytes, but is
    // passed on as 0xC0006985 for 256.
    for (std::uint32_t size : {128u, 256u}) {
        const Bytes block = Pattern(size, 6);
        Expect(Cat({Hex("80 C6 80 00 0A"), key}));
        Expect(Hex("80 C6 80 02 00"));
        Expect(Cat({Hex("80 C6 01 00 80"), Slice(block, 0, 128)}));
        Expect(Cat({Hex(size == 128 ? "80 C6 01 02 00" : "80 C6 01 02 80"),
                    Slice(block, 128, size - 128)}),
               {}, 0x6985);
        EXPECT_EQ(
            m_pDevice->ExtRSAPubKeyOperation(key.data(), 10, block.data(), size, out.data(), 512),
            size == 128 ? QXR_INVALID_DATA : 0xC0006985);
    }
}

// 200 bytes: one further piece of 128, a closing piece of 72; 6A 80 on the closing piece
// repeats the whole sequence once.
TEST_F(DeviceCryptoScript, ExternalSm2EncryptionRetriesOnce) {
    // Only the last 32 bytes of each 64-byte coordinate are sent. The key load's Lc of 0x44 (68)
    // is 2 + 32 + 2 + 32, and its answer is C1.
    ECCPUBLICKEYBLOB key{256, {}, {}};
    std::memset(key.XCoordinate + 32, 0xAA, 32);
    std::memset(key.YCoordinate + 32, 0xBB, 32);
    std::memset(key.XCoordinate, 0xEE, 32);  // not sent
    const Bytes data = Pattern(200, 7);
    const Bytes keyLoad =
        Cat({Hex("80 EA 00 00 44 78 20"), Bytes(32, 0xAA), Hex("79 20"), Bytes(32, 0xBB)});
    const Bytes c1 = Pattern(64, 0x40);
    const Bytes c2c3 = Pattern(232, 0x50);
    // The failing round is queued before the succeeding one, so one ExtECCEncrypt call must
    // consume both by retrying after the 6A 80.
    for (std::uint16_t closing : {0x6A80, 0x9000}) {
        Expect(keyLoad, c1);
        Expect(Cat({Hex("80 EA 00 01 80"), Slice(data, 0, 128)}));
        Expect(Cat({Hex("80 EA 00 02 48"), Slice(data, 128, 72)}),
               closing == 0x9000 ? c2c3 : Bytes{}, closing);
    }
    // 296 = 64 bytes of C1 plus 232 of C2 and C3.
    Bytes out(296);
    std::uint32_t length = 296;
    ASSERT_EQ(m_pDevice->ExtECCEncrypt(&key, data.data(), 200, out.data(), &length), QXR_OK);
    EXPECT_EQ(out, Cat({c1, c2c3}));

    // With both rounds failing, the single retry is spent and the second 6A 80 is passed on.
    for (int round = 0; round < 2; ++round) {
        Expect(keyLoad, c1);
        Expect(Cat({Hex("80 EA 00 01 80"), Slice(data, 0, 128)}));
        Expect(Cat({Hex("80 EA 00 02 48"), Slice(data, 128, 72)}), {}, 0x6A80);
    }
    EXPECT_EQ(m_pDevice->ExtECCEncrypt(&key, data.data(), 200, out.data(), &length), 0xC0006A80);

    // A C1 that is not 64 bytes fails.
    Expect(keyLoad, Slice(c1, 0, 63));
    // 16 bytes fit one closing piece (Lc 0x10), so no P2 01 piece is sent. The 63-byte C1 is then
    // what fails the call.
    Expect(Cat({Hex("80 EA 00 02 10"), Slice(data, 0, 16)}), Slice(c2c3, 0, 48));
    EXPECT_EQ(m_pDevice->ExtECCEncrypt(&key, data.data(), 16, out.data(), &length),
              QXR_INVALID_DATA);
}

// A COS that answers 6D 00 to the one-shot signature gets the three-step form from then on;
// one that answers 69 82 keeps the one-shot form.
TEST_F(DeviceCryptoScript, Sm2SignatureFormIsLearntOnce) {
    const Bytes hash = Pattern(32, 8);
    const Bytes signature = Pattern(64, 9);
    // The one-shot command's Lc of 0x22 (34) is the two-byte key file id plus the 32-byte hash.
    const Bytes oneShot = Cat({Hex("00 CB 01 00 22 2F 12"), hash});
    Bytes out(64);
    // 69 82 is passed on and does not change the form: the next call still sends the one-shot
    // command.
    Expect(oneShot, {}, 0x6982);
    EXPECT_EQ(m_pDevice->EccSignData(0x2F12, hash.data(), 32, out.data()), 0xC0006982);
    Expect(oneShot, signature);
    ASSERT_EQ(m_pDevice->EccSignData(0x2F12, hash.data(), 32, out.data()), QXR_OK);
    EXPECT_EQ(out, signature);
    Expect(oneShot, Slice(signature, 0, 63));
    EXPECT_EQ(m_pDevice->EccSignData(0x2F12, hash.data(), 32, out.data()), QXR_INVALID_DATA);

    // A second device object on an older COS.
    m_pDevice->Release();
    m_pDevice = nullptr;
    SetUp();
    Expect(oneShot, {}, 0x6D00);
    // In round 0 the one-shot command gets 6D 00 and the three-step form follows in the same call.
    // Round 1 scripts no one-shot command, so the device object must go straight to the three-step
    // form.
    for (int round = 0; round < 2; ++round) {
        Expect(Hex("80 CA 02 00 02 2F 12"));
        Expect(Hex("80 CA 00 00 00"));
        Expect(Cat({Hex("80 CA 00 02 20"), hash}), signature);
        ASSERT_EQ(m_pDevice->EccSignData(0x2F12, hash.data(), 32, out.data()), QXR_OK);
        EXPECT_EQ(out, signature);
    }
}

TEST_F(DeviceCryptoScript, ExternalSm2SignatureAndVerification) {
    const Bytes key = Pattern(32, 1);
    const Bytes hash = Pattern(32, 2);
    const Bytes signature = Pattern(64, 3);
    Expect(Hex("80 CA 82 00 00"));
    // The 32-byte private key goes with a two-byte tag prefix, giving an Lc of 0x22 (34). The hash
    // follows in its own command, and the empty closing command returns the 64-byte signature.
    Expect(Cat({Hex("80 CA 82 02 22 64 20"), key}));
    Expect(Cat({Hex("80 CA 00 00 20"), hash}));
    Expect(Hex("80 CA 00 02 00"), signature);
    Bytes out(64);
    ASSERT_EQ(m_pDevice->ExtEccSign(key.data(), 32, hash.data(), 32, out.data()), QXR_OK);
    EXPECT_EQ(out, signature);

    const Bytes keyForm = Cat({Hex("78 20"), Pattern(32, 4), Hex("79 20"), Pattern(32, 5)});
    // Verification is a single command with an Lc of 0xA4 (164): the 68-byte key form, the 32-byte
    // hash and the 64-byte signature. 6A 80 is passed on as 0xC0006A80.
    Expect(Cat({Hex("80 E6 80 00 A4"), keyForm, hash, signature}), {}, 0x6A80);
    EXPECT_EQ(m_pDevice->VerifySign(keyForm.data(), 68, hash.data(), 32, signature.data(), 64),
              0xC0006A80);
}

// The card may keep d back (6A 86 for P2 1): the device layer computes it from p, q, e.
TEST_F(DeviceCryptoScript, HandedOutPairWithoutDGetsItComputed) {
    const asym::PKey key = asym::NewRsa(1024);
    const asym::RsaParts parts = asym::PartsOf(key.get());
    const Bytes items[8] = {asym::Item1('n', parts.n),    asym::Item1('d', parts.d),
                            asym::Item1('p', parts.p),    asym::Item1('q', parts.q),
                            asym::Item1('P', parts.dP),   asym::Item1('Q', parts.dQ),
                            asym::Item1('I', parts.qInv), asym::Item1('e', parts.e)};
    // P2 0 to 7 each fetch one item; P2 1 (d) is refused with 6A 86. The 596-byte pair is n and d
    // as 130-byte items, then p, q, dP, dQ and qInv at 66 bytes each and e at 6, so 130 + 130 +
    // 330 + 6 = 596.
    for (std::uint8_t p2 = 0; p2 < 8; ++p2) {
        const Bytes command = {0x80, 0xCE, 0x00, p2, 0x01, 0x00};
        Expect(command, p2 == 1 ? Bytes{} : items[p2], p2 == 1 ? 0x6A86 : 0x9000, 0x2000002);
    }
    Bytes pair(596);
    std::uint32_t length = 596;
    ASSERT_EQ(m_pDevice->GenExtRSAKey(1024, pair.data(), &length), QXR_OK);
    ASSERT_EQ(length, 596u);
    // The computed d sits after its tag and length at offsets 130 and 131, from 132 to 259.
    const Bytes d = Slice(pair, 132, 128);
    EXPECT_EQ(pair[130], 'd');
    EXPECT_EQ(pair[131], 0x80);
    // d = e^-1 mod (p-1)(q-1), which OpenSSL's d (mod lcm) may differ from: both invert e.
    asym::BigNum p(BN_bin2bn(parts.p.data(), 64, nullptr));
    asym::BigNum q(BN_bin2bn(parts.q.data(), 64, nullptr));
    asym::BigNum e(BN_bin2bn(parts.e.data(), 4, nullptr));
    asym::BigNum phi(BN_new()), expected(BN_new());
    BN_CTX* context = BN_CTX_new();
    // BN_sub_word works in place, so p and q hold p-1 and q-1 from here on.
    BN_sub_word(p.get(), 1);
    BN_sub_word(q.get(), 1);
    BN_mul(phi.get(), p.get(), q.get(), context);
    BN_mod_inverse(expected.get(), e.get(), phi.get(), context);
    BN_CTX_free(context);
    Bytes expectedBytes(128);
    // Padded to 128 bytes so that a d with leading zero bytes still matches its fixed-width slot.
    BN_bn2binpad(expected.get(), expectedBytes.data(), 128);
    EXPECT_EQ(d, expectedBytes);
    EXPECT_EQ(Slice(pair, 0, 130), items[0]);
    EXPECT_EQ(Slice(pair, 260, 336),
              Cat({items[2], items[3], items[4], items[5], items[6], items[7]}));
}

// Each case answers every item before failingP2 well, then gives the bad answer. Every failure
// must leave the caller's buffer all CC, so no partial pair escapes. A refused P is passed on as
// 0xC0006A86, unlike a refused d, which the layer computes.
TEST_F(DeviceCryptoScript, HandedOutPairItemsAreChecked) {
    struct Case {
        const char* name;
        std::uint8_t failingP2;
        Bytes answer;
        std::uint16_t sw;
        QXR expected;
    };
    const Case cases[] = {
        {"p of 63 bytes", 2, Cat({Hex("70 3F"), Bytes(63, 1)}), 0x9000, QXR_INVALID_DATA},
        {"q tagged p", 3, Cat({Hex("70 40"), Bytes(64, 1)}), 0x9000, QXR_INVALID_DATA},
        {"e of 3 bytes", 7, Hex("65 03 01 00 01"), 0x9000, QXR_INVALID_DATA},
        {"item shorter than its length", 4, Cat({Hex("50 40"), Bytes(10, 1)}), 0x9000,
         QXR_INVALID_DATA},
        {"no item", 5, Bytes{0x51}, 0x9000, QXR_INVALID_DATA},
        {"refused P", 4, {}, 0x6A86, 0xC0006A86},
    };
    for (const Case& c : cases) {
        for (std::uint8_t p2 = 0; p2 <= c.failingP2; ++p2) {
            const Bytes command = {0x80, 0xCE, 0x00, p2, 0x01, 0x00};
            // n and d are 128 bytes and the other items 64, the sizes for a 1024-bit key. The tag
            // letter comes from the string at index p2.
            const std::size_t length = p2 <= 1 ? 128 : 64;
            Bytes item = Cat({Bytes{static_cast<std::uint8_t>("ndpqPQIe"[p2]),
                                    static_cast<std::uint8_t>(length)},
                              Bytes(length, 0x5A)});
            if (p2 == c.failingP2)
                Expect(command, c.answer, c.sw, 0x2000002);
            else
                Expect(command, item, 0x9000, 0x2000002);
        }
        Bytes pair(596, 0xCC);
        std::uint32_t length = 596;
        EXPECT_EQ(m_pDevice->GenExtRSAKey(1024, pair.data(), &length), c.expected) << c.name;
        EXPECT_EQ(pair, Bytes(596, 0xCC)) << c.name;
    }
}

TEST_F(DeviceCryptoScript, AgreementCommandsAndReplies) {
    const Bytes point = Pattern(64, 1);
    const Bytes temp = Pattern(64, 2);
    const Bytes value = Pattern(32, 3);
    const std::uint8_t idA[] = {'A', 'a'};
    const std::uint8_t idB[] = {'B', 'b', 'b'};
    const Bytes responderTail = Hex("2F 32 2F 12 10 02 41 61 03 42 62 62");
    const Bytes agreedKey = Pattern(16, 4);

    // The 96-byte answer is the 64-byte temporary point and then the 32-byte value; one byte fewer
    // fails.
    Expect(Hex("00 C7 00 00 00"), Cat({temp, value}));
    Bytes valueOut(32), tempOut(64);
    ASSERT_EQ(m_pDevice->GenerateAgreementDataWithECC(valueOut.data(), 32, tempOut.data()), QXR_OK);
    EXPECT_EQ(valueOut, value);
    EXPECT_EQ(tempOut, temp);
    Expect(Hex("00 C7 00 00 00"), Slice(Cat({temp, value}), 0, 95));
    EXPECT_EQ(m_pDevice->GenerateAgreementDataWithECC(valueOut.data(), 32, tempOut.data()),
              QXR_INVALID_DATA);

    // Responder: identifier A (the initiator's) first; the key only when it fits whole.
    const Bytes responderBody = Cat({point, temp, responderTail});
    // The Lc is the body size, 64 + 64 + 12 = 140. In the tail, the two key file ids are followed
    // by the wanted key length 0x10 and each identifier prefixed by its length.
    const Bytes responderCommand =
        Cat({Bytes{0x00, 0xC8, 0x00, 0x00, static_cast<std::uint8_t>(responderBody.size())},
             responderBody});
    Expect(responderCommand, Cat({Pattern(64, 9), Hex("10"), agreedKey}));
    Bytes key(16, 0xFF), ownTemp(64, 0);
    // A room of 15 is one byte short. The call must report 16 and leave the key's FF bytes
    // untouched, though the exchange was made.
    std::uint32_t keyLength = 15;
    EXPECT_EQ(m_pDevice->GenerateAgreementDataAndKeyWithECC(key.data(), &keyLength, 16, 0x2F32,
                                                            0x2F12, point.data(), temp.data(),
                                                            ownTemp.data(), idB, 3, idA, 2),
              QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(keyLength, 16u);
    EXPECT_EQ(key, Bytes(16, 0xFF));
    Expect(responderCommand, Cat({Pattern(64, 9), Hex("10"), agreedKey}));
    ASSERT_EQ(m_pDevice->GenerateAgreementDataAndKeyWithECC(key.data(), &keyLength, 16, 0x2F32,
                                                            0x2F12, point.data(), temp.data(),
                                                            ownTemp.data(), idB, 3, idA, 2),
              QXR_OK);
    EXPECT_EQ(key, agreedKey);
    EXPECT_EQ(ownTemp, Pattern(64, 9));

    // Initiator: the key length byte must be the wanted one and the key all there.
    const Bytes initiatorBody =
        Cat({point, temp, value, Hex("2F 31 2F 11 10 02 41 61 03 42 62 62")});
    const Bytes initiatorCommand =
        Cat({Bytes{0x00, 0xC9, 0x00, 0x00, static_cast<std::uint8_t>(initiatorBody.size())},
             initiatorBody});
    // Only the first answer is good. 08 is the wrong length byte, the third holds 15 of the 16
    // bytes it declares, and the last holds nothing.
    const Bytes answers[] = {Cat({Hex("10"), agreedKey}), Cat({Hex("08"), Slice(agreedKey, 0, 8)}),
                             Cat({Hex("10"), Slice(agreedKey, 0, 15)}), Hex("")};
    const QXR results[] = {QXR_OK, QXR_INVALID_DATA, QXR_INVALID_DATA, QXR_INVALID_DATA};
    for (int i = 0; i < 4; ++i) {
        Expect(initiatorCommand, answers[i]);
        // Reset each round, since a call may rewrite it.
        keyLength = 16;
        EXPECT_EQ(
            m_pDevice->GenerateKeyWithECC(key.data(), &keyLength, 16, 0x2F31, 0x2F11, value.data(),
                                          32, point.data(), temp.data(), idB, 3, idA, 2),
            results[i])
            << i;
    }
}

// Key file 0 means a plain key. It is sent as the block 10, key, 80 and six 00 bytes (24 bytes),
// enciphered under device key C with two-key 3DES in ECB mode. The Lc of 0x19 (25) covers the
// leading 06 byte and the 24 enciphered bytes. The two-byte answer is the new key's id.
TEST_F(DeviceCryptoScript, PlainSessionKeyTravelsUnderDeviceKeyC) {
    const Bytes key = Pattern(16, 0x30);
    CCardKey keyC;
    ASSERT_EQ(DeriveDeviceKey(DEVICE_KEY_C, &keyC), QXR_OK);
    const Bytes block = Cat({Hex("10"), key, Hex("80 00 00 00 00 00 00")});
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
    Bytes wrapped(24);
    int written = 0;
    EVP_EncryptInit_ex(context.get(), EVP_des_ede_ecb(), nullptr, keyC.Data(), nullptr);
    // With padding off and 24 a multiple of 8, EncryptUpdate writes all 24 bytes, so no
    // EncryptFinal call is needed.
    EVP_CIPHER_CTX_set_padding(context.get(), 0);
    EVP_EncryptUpdate(context.get(), wrapped.data(), &written, block.data(), 24);
    Expect(Cat({Hex("80 A0 01 00 19 06"), wrapped}), Hex("00 02"));
    std::uint16_t keyId = 0;
    ASSERT_EQ(m_pDevice->ImportSessionKey(0, STD_ALG_SM4, key.data(), 16, &keyId), QXR_OK);
    EXPECT_EQ(keyId, 2);

    // Under a key of the card: the key as given, then the algorithm byte.
    Expect(Cat({Hex("80 E8 00 00 13 00 07"), key, Hex("03")}), Hex("00 01"));
    ASSERT_EQ(m_pDevice->ImportSessionKey(7, STD_ALG_SSF33, key.data(), 16, &keyId), QXR_OK);
    EXPECT_EQ(keyId, 1);
    // A one-byte answer can't be a two-byte key id, so the DES import fails.
    Expect(Cat({Hex("80 E8 00 00 0B 00 07"), Slice(key, 0, 8), Hex("00")}), Hex("01"));
    EXPECT_EQ(m_pDevice->ImportSessionKey(7, STD_ALG_DES, key.data(), 8, &keyId), QXR_INVALID_DATA);

    Expect(Hex("80 A0 80 00 02 00 02"));
    EXPECT_EQ(m_pDevice->DestroySessionKey(2), QXR_OK);
}

TEST_F(DeviceCryptoScript, OneShotAndStartCommands) {
    const Bytes iv = Pattern(16, 1);
    const Bytes data = Pattern(32, 2);
    const Bytes result = Pattern(32, 3);
    // The Lc of 0x32 (50) is the two-byte key id, the 16-byte IV and the 32 data bytes. Without an
    // IV the Lc drops to 0x22 (34), and a 16-byte answer to 32 bytes fails.
    Expect(Cat({Hex("80 BC 20 00 32 00 01"), iv, data}), result);
    Bytes out(32);
    std::uint32_t length = 32;
    ASSERT_EQ(
        m_pDevice->SymmEncryptDecrypt(1, true, iv.data(), 16, data.data(), 32, out.data(), &length),
        QXR_OK);
    EXPECT_EQ(out, result);
    Expect(Cat({Hex("80 BC 21 01 22 00 01"), data}), Slice(result, 0, 16));
    EXPECT_EQ(
        m_pDevice->SymmEncryptDecrypt(1, false, nullptr, 0, data.data(), 32, out.data(), &length),
        QXR_INVALID_DATA);

    // The Lc of 0x0D (13) carries the 8-byte IV. The decrypt start below sends five bytes and none
    // of its 16-byte IV.
    Expect(Cat({Hex("80 A2 80 00 0D 00 02 00 01"), Slice(iv, 0, 8), Hex("00")}));
    EXPECT_EQ(m_pDevice->EncryptInit(2, 1, iv.data(), 8), QXR_OK);
    Expect(Hex("80 A2 80 00 05 00 02 01 00 00"));
    EXPECT_EQ(m_pDevice->DecryptInit(2, 2, iv.data(), 16), QXR_OK);
}

TEST_F(DeviceCryptoScript, DigestInPiecesOf128) {
    const Bytes data = Pattern(300, 4);
    const Bytes digest = Pattern(32, 5);
    // 300 = 128 + 128 + 44: an empty opening command, two P2 01 pieces, and a closing P2 02 piece
    // of 0x2C bytes that returns the digest. P1 differs between SM3 (40) and SHA-1 (00).
    Expect(Hex("80 C0 40 00 00"));
    Expect(Cat({Hex("80 C0 40 01 80"), Slice(data, 0, 128)}));
    Expect(Cat({Hex("80 C0 40 01 80"), Slice(data, 128, 128)}));
    Expect(Cat({Hex("80 C0 40 02 2C"), Slice(data, 256, 44)}), digest);
    Bytes out(32);
    std::uint32_t length = 0;
    ASSERT_EQ(m_pDevice->Digest(STD_ALG_SM3, data.data(), 300, out.data(), &length), QXR_OK);
    EXPECT_EQ(out, digest);
    EXPECT_EQ(length, 32u);

    Expect(Hex("80 C0 00 00 00"));
    EXPECT_EQ(m_pDevice->DigestInit(STD_ALG_SHA1), QXR_OK);
    Expect(Cat({Hex("80 C0 00 01 64"), Slice(data, 0, 100)}));
    EXPECT_EQ(m_pDevice->DigestUpdate(data.data(), 100), QXR_OK);
    Expect(Hex("80 C0 00 02 00"), Slice(digest, 0, 32));
    // A 32-byte answer for SHA-1 fails, yet `length` is set to 20, the SHA-1 size.
    EXPECT_EQ(m_pDevice->DigestFinal(nullptr, 0, out.data(), &length), QXR_INVALID_DATA);
    EXPECT_EQ(length, 20u);
}

TEST_F(DeviceCryptoScript, ESealCommandsAndPadding) {
    const Bytes key = Pattern(16, 6);
    Expect(Cat({Hex("80 D4 30 00 10"), key}));
    EXPECT_EQ(m_pDevice->EPSImportSymmKey(0, true, key.data(), 16), QXR_OK);
    Expect(Cat({Hex("80 D4 31 01 10"), key}));
    EXPECT_EQ(m_pDevice->EPSImportSymmKey(1, false, key.data(), 16), QXR_OK);

    struct Case {
        const char* name;
        Bytes answer;
        QXR expected;
        std::uint32_t length;
    };
    // The last byte n of the answer must lie between 1 and 16, and the last n bytes must all equal
    // n. Removing them gives the expected lengths: 16 - 3 = 13, 16 - 1 = 15, and 16 - 16 = 0 for a
    // whole block of 10. Here 11 is 17, 00 is 0, and 05 02 02 04 ends in 04 without four 04 bytes.
    const Case cases[] = {
        {"03 03 03", Cat({Pattern(13, 1), Hex("03 03 03")}), QXR_OK, 13},
        {"01", Cat({Pattern(15, 1), Hex("01")}), QXR_OK, 15},
        {"whole block of 10", Bytes(16, 0x10), QXR_OK, 0},
        {"11", Cat({Pattern(15, 1), Hex("11")}), QXR_INVALID_DATA, 0},
        {"00", Cat({Pattern(15, 1), Hex("00")}), QXR_INVALID_DATA, 0},
        {"04 not repeated", Cat({Pattern(12, 1), Hex("05 02 02 04")}), QXR_INVALID_DATA, 0},
    };
    const Bytes data = Pattern(16, 7);
    for (const Case& c : cases) {
        Expect(Hex("80 A2 00 00 04 00 01 00 00"));
        Expect(Cat({Hex("80 A2 01 00 10"), data}), c.answer);
        Bytes out(16, 0xEE);
        std::uint32_t length = 16;
        EXPECT_EQ(m_pDevice->EPSEncryptAndDecrypt(true, 0xA2, 2, false, nullptr, 0, data.data(), 16,
                                                  out.data(), &length),
                  c.expected)
            << c.name;
        if (c.expected == QXR_OK) {
            EXPECT_EQ(length, c.length) << c.name;
        }
    }
    // A padding count beyond the data.
    Expect(Hex("80 A2 00 00 04 00 01 00 00"));
    // A count of 9 exceeds the 4 bytes answered.
    Expect(Hex("80 A2 01 00 04 01 02 03 04"), Hex("01 02 03 09"));
    Bytes out(4);
    std::uint32_t length = 4;
    EXPECT_EQ(m_pDevice->EPSEncryptAndDecrypt(true, 0xA2, 2, false, nullptr, 0,
                                              Hex("01 02 03 04").data(), 4, out.data(), &length),
              QXR_INVALID_DATA);

    // CBC with the key of A6, in pieces of 240; a short answer fails.
    const Bytes iv = Pattern(16, 8);
    const Bytes long_ = Pattern(256, 9);
    // The start's Lc of 0x14 (20) carries the 16-byte IV. 256 = 240 + 16, and the second answer is
    // one byte short.
    Expect(Cat({Hex("80 A2 00 00 14 00 00 01 01"), iv}));
    Expect(Cat({Hex("80 A2 01 00 F0"), Slice(long_, 0, 240)}), Slice(long_, 0, 240));
    Expect(Cat({Hex("80 A2 01 00 10"), Slice(long_, 240, 16)}), Slice(long_, 0, 15));
    Bytes wide(256);
    length = 256;
    EXPECT_EQ(m_pDevice->EPSEncryptAndDecrypt(false, 0xA6, 1, true, iv.data(), 16, long_.data(),
                                              256, wide.data(), &length),
              QXR_INVALID_DATA);
}

TEST_F(DeviceCryptoScript, ExportedKeyFilesAreChecked) {
    struct Case {
        const char* name;
        Bytes file;
        QXR expected;
    };
    const Bytes x = Pattern(32, 1);
    const Bytes y = Pattern(32, 2);
    const Case cases[] = {
        {"SM2", Cat({Hex("78 20"), x, Hex("79 20"), y}), QXR_OK},
        {"size byte 40", Cat({Hex("78 40"), x, Hex("79 20"), y}), QXR_KEY_INVALID},
        {"RSA tag with SM2 size", Cat({Hex("6E 20"), x, Hex("79 20"), y}), QXR_INVALID_DATA},
        {"second item too long", Cat({Hex("78 20"), x, Hex("79 21"), y, Hex("00")}),
         QXR_KEY_INVALID},
        {"second tag", Cat({Hex("78 20"), x, Hex("65 20"), y}), QXR_KEY_INVALID},
        {"short file", Cat({Hex("78 20"), x}), QXR_KEY_INVALID},
    };
    // The file's first block tells the content's length; a file that ends before it is
    // read to its end.
    for (const Case& c : cases) {
        // The file's size is used as the offset of the further read and to compute the 68 - size
        // bytes still wanted. For the short file of 34 bytes, that read is 00 B0 00 22 22.
        const auto size = static_cast<std::uint8_t>(c.file.size());
        Expect(Hex("00 A4 00 00 02 2F 31"));
        Expect(Hex("00 B0 00 00 F0"), c.file);
        if (size < 68)
            Expect(Bytes{0x00, 0xB0, 0x00, size, static_cast<std::uint8_t>(68 - size)}, {}, 0x6B00);
        Bytes out(266, 0xCC);
        auto length = static_cast<std::uint32_t>(out.size());
        EXPECT_EQ(m_pDevice->ExportPublicKey(0x2F31, out.data(), &length), c.expected) << c.name;
        if (c.expected == QXR_OK) {
            // Each item comes back with its tag, a two-byte length and the value, so 2 × (3 + 32)
            // = 70 bytes.
            EXPECT_EQ(Slice(out, 0, 70), Cat({Hex("78 00 20"), x, Hex("79 00 20"), y}));
        }
    }

    // A room short of the key gets the length needed and not a byte of the key.
    Expect(Hex("00 A4 00 00 02 2F 31"));
    Expect(Hex("00 B0 00 00 F0"), cases[0].file);
    // One byte short of the 70 the converted key needs.
    Bytes out(69, 0xCC);
    auto length = static_cast<std::uint32_t>(out.size());
    EXPECT_EQ(m_pDevice->ExportPublicKey(0x2F31, out.data(), &length), QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 70u);
    EXPECT_EQ(out, Bytes(69, 0xCC));
}

}  // namespace
