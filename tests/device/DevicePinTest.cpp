/*
 * Parameterized tests of PIN handling through IDevice: verify, change and unblock, try counters,
 * the PIN-cached flag and its sharing across processes, verification of a kept PIN against a
 * change mark, the legacy and newest-COS gates, and the exact command bytes against the oracle
 * helpers. DevicePin adds Info and TriesLeft on top of FormattedKey. LegacyDevicePin and
 * NewCOSDevicePin are instantiated only with the matching profiles. DevicePinBytes pairs each sent
 * command with the card challenge it answered through LastWithChallenge. Many steps call
 * ForgetExchanges first and then count commands with SentWith, so the counts cover only what
 * followed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CardOracle.h"
#include "FormattedKey.h"
#include "platform/Registry.h"
#include "softcrypto/SoftCrypto.h"
#include "support/ChildProcess.h"

namespace {

class DevicePin : public FormattedKey {
protected:
    // user true reads the user PIN's info and false the SO PIN's; a failing call is recorded by
    // EXPECT and the test continues.
    PINInfo Info(bool user) {
        PINInfo info;
        EXPECT_EQ(m_pDevice->GetPINInfo(&info, user), QXR_OK);
        return info;
    }
    // Starts at 99 so that a call which never writes the counter shows as 99 rather than a
    // plausible count.
    std::uint32_t TriesLeft(std::uint32_t pinType) {
        std::uint32_t left = 99;
        EXPECT_EQ(m_pDevice->GetPinTryCounter(&left, pinType), QXR_OK);
        return left;
    }
};

TEST_P(DevicePin, WrongPinsCountDownToTheBlockAndUnblockGivesANewOne) {
    const PINInfo fresh = Info(true);
    EXPECT_EQ(fresh.maxTries, kUserTries);
    EXPECT_EQ(fresh.remainingTries, kUserTries);
    EXPECT_EQ(fresh.changed, 0u);
    EXPECT_EQ(Info(false).maxTries, kSoTries);

    EXPECT_EQ(m_pDevice->VerifyPIN(kUserPin, PIN_TYPE_USER), QXR_OK);
    // Each wrong PIN returns the base status ORed with the tries left, counting down from
    // kUserTries - 1 to 1. The final wrong PIN returns QXR_SW_PIN_NO_TRIES instead.
    for (std::uint32_t left = kUserTries - 1; left > 0; --left)
        EXPECT_EQ(m_pDevice->VerifyPIN("wrong", PIN_TYPE_USER), 0xC00063C0 | left);
    EXPECT_EQ(m_pDevice->VerifyPIN("wrong", PIN_TYPE_USER), QXR_SW_PIN_NO_TRIES);
    EXPECT_EQ(TriesLeft(PIN_TYPE_USER), 0u);
    // Once blocked, even the right PIN is refused as locked.
    EXPECT_EQ(m_pDevice->VerifyPIN(kUserPin, PIN_TYPE_USER), QXR_PIN_LOCKED);

    ASSERT_EQ(m_pDevice->UnblockPIN(kSoPin, "fresh-user"), QXR_OK);
    EXPECT_EQ(TriesLeft(PIN_TYPE_USER), kUserTries);
    EXPECT_EQ(TriesLeft(PIN_TYPE_SO), kSoTries);
    EXPECT_EQ(m_pDevice->VerifyPIN(kUserPin, PIN_TYPE_USER), 0xC00063C0 | (kUserTries - 1));
    EXPECT_EQ(m_pDevice->VerifyPIN("fresh-user", PIN_TYPE_USER), QXR_OK);
}

TEST_P(DevicePin, ChangedPinsReplaceTheOldAndAreMarked) {
    ASSERT_EQ(m_pDevice->ChangePIN(kUserPin, "new user PIN", PIN_TYPE_USER), QXR_OK);
    // Only the PIN that was changed gets its changed flag; the SO PIN's stays 0.
    EXPECT_EQ(Info(true).changed, 1u);
    EXPECT_EQ(Info(false).changed, 0u);
    EXPECT_EQ(m_pDevice->VerifyPIN(kUserPin, PIN_TYPE_USER), 0xC00063C0 | (kUserTries - 1));
    EXPECT_EQ(m_pDevice->VerifyPIN("new user PIN", PIN_TYPE_USER), QXR_OK);
    EXPECT_EQ(TriesLeft(PIN_TYPE_USER), kUserTries);

    // A wrong old SO PIN costs an SO try, with the same tries-left status form as a verify.
    EXPECT_EQ(m_pDevice->ChangePIN("not the SO PIN", "x", PIN_TYPE_SO),
              0xC00063C0 | (kSoTries - 1));
    ASSERT_EQ(m_pDevice->ChangePIN(kSoPin, "new SO PIN", PIN_TYPE_SO), QXR_OK);
    EXPECT_EQ(Info(false).changed, 1u);
    EXPECT_EQ(m_pDevice->VerifyPIN("new SO PIN", PIN_TYPE_SO), QXR_OK);
    // The SO's new PIN is also the one that unblocks.
    EXPECT_EQ(m_pDevice->UnblockPIN(kSoPin, "whatever"), 0xC00063C0 | (kSoTries - 1));
    EXPECT_EQ(m_pDevice->UnblockPIN("new SO PIN", "after unblock"), QXR_OK);
    EXPECT_EQ(m_pDevice->VerifyPIN("after unblock", PIN_TYPE_USER), QXR_OK);
}

TEST_P(DevicePin, WrongSOPinInAnUnblockCostsAnSOTry) {
    EXPECT_EQ(m_pDevice->UnblockPIN("not the SO PIN", "x"), 0xC00063C0 | (kSoTries - 1));
    EXPECT_EQ(TriesLeft(PIN_TYPE_SO), kSoTries - 1);
    // A wrong SO PIN in an unblock leaves the user PIN as it was.
    EXPECT_EQ(m_pDevice->VerifyPIN(kUserPin, PIN_TYPE_USER), QXR_OK);
    ASSERT_EQ(m_pDevice->UnblockPIN(kSoPin, "y"), QXR_OK);
    // A legacy COS leaves the SO counter alone; the host puts it back with an SO verify.
    EXPECT_EQ(TriesLeft(PIN_TYPE_SO), kSoTries);
}

// Each step and the flag it leaves, in order.
TEST_P(DevicePin, UserPinFlagFollowsVerifyDFSelectionAndClearing) {
    // action is run against the device; status is what it must return and flag is what IsPINCached
    // must report afterwards.
    struct Step {
        const char* name;
        std::function<QXR(IDevice*)> action;
        QXR status;
        int flag;
    };
    const std::uint16_t appId = kAppId;
    // Selecting an EF keeps the flag and selecting the DF clears it. A wrong user PIN or an SO
    // verify while verified keeps it, and ClearSecureState clears it. Because no right user PIN
    // comes between the two wrong ones, the last step shows the counter at kUserTries - 2.
    const std::vector<Step> steps = {
        {"user verify", [](IDevice* d) { return d->VerifyPIN(kUserPin, PIN_TYPE_USER); }, QXR_OK,
         1},
        {"EF selection", [](IDevice* d) { return d->SelectFile(0xEF02); }, QXR_OK, 1},
        {"DF selection", [&](IDevice* d) { return d->SelectFile(appId); }, QXR_OK, 0},
        {"user verify again", [](IDevice* d) { return d->VerifyPIN(kUserPin, PIN_TYPE_USER); },
         QXR_OK, 1},
        {"wrong user PIN while in", [](IDevice* d) { return d->VerifyPIN("wrong", PIN_TYPE_USER); },
         0xC00063C0 | (kUserTries - 1), 1},
        {"SO verify", [](IDevice* d) { return d->VerifyPIN(kSoPin, PIN_TYPE_SO); }, QXR_OK, 1},
        {"clearing", [](IDevice* d) { return d->ClearSecureState(); }, QXR_OK, 0},
        {"wrong user PIN while out",
         [](IDevice* d) { return d->VerifyPIN("wrong", PIN_TYPE_USER); },
         0xC00063C0 | (kUserTries - 2), 0},
    };
    EXPECT_EQ(m_pDevice->IsPINCached(), 0);
    for (const Step& step : steps) {
        EXPECT_EQ(step.action(m_pDevice), step.status) << step.name;
        EXPECT_EQ(m_pDevice->IsPINCached(), step.flag) << step.name;
    }
}

TEST_P(DevicePin, PinCacheFlagIsSharedWithAnotherProcess) {
    ASSERT_EQ(m_pDevice->VerifyPIN(kUserPin, PIN_TYPE_USER), QXR_OK);
    ChildProcess child([&] {
        CVirtualCardDevice* transport = nullptr;
        IDevice* other = Open(m_card, &transport);
        // 10 separates a failed open from the other failure, which returns 1.
        if (!other) return 10;
        const int seen = other->IsPINCached();
        const QXR cleared = other->ClearSecureState();
        other->Release();
        return seen == 1 && cleared == QXR_OK ? 0 : 1;
    });
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(m_pDevice->IsPINCached(), 0);
}

// Application creation with a one-character user PIN starts that PIN without tries.
TEST_P(DevicePin, OneCharacterUserPinStartsBlocked) {
    ASSERT_EQ(m_pDevice->SelectFile(0x3F00), QXR_OK);
    ASSERT_EQ(m_pDevice->CreateApp(0x4F03, kAppSize, 0, 0, kSoPin, kSoTries, "7", kUserTries),
              QXR_OK);
    const PINInfo info = Info(true);
    EXPECT_EQ(info.maxTries, kUserTries);
    // Its maximum is still kUserTries, but no tries remain, so even the right PIN is locked until
    // an SO unblock.
    EXPECT_EQ(info.remainingTries, 0u);
    EXPECT_EQ(m_pDevice->VerifyPIN("7", PIN_TYPE_USER), QXR_PIN_LOCKED);
    EXPECT_EQ(m_pDevice->UnblockPIN(kSoPin, "77"), QXR_OK);
    EXPECT_EQ(m_pDevice->VerifyPIN("77", PIN_TYPE_USER), QXR_OK);
}

TEST_P(DevicePin, BadArgumentsSendNothing) {
    EXPECT_EQ(m_pDevice->VerifyPIN(nullptr, PIN_TYPE_USER), QXR_INVALID_PARAM);
    EXPECT_EQ(m_pDevice->ChangePIN(kUserPin, nullptr, PIN_TYPE_USER), QXR_INVALID_PARAM);
    EXPECT_EQ(m_pDevice->UnblockPIN(nullptr, "x"), QXR_INVALID_PARAM);
    EXPECT_EQ(m_pDevice->GetPINInfo(nullptr, true), QXR_INVALID_PARAM);
    EXPECT_EQ(m_pDevice->GetPinTryCounter(nullptr, PIN_TYPE_USER), QXR_INVALID_PARAM);
    // An SO try count of 16 and a user try count of 0 are both refused before anything is sent.
    EXPECT_EQ(m_pDevice->CreateApp(0x4F03, kAppSize, 0, 0, kSoPin, 16, kUserPin, 5),
              QXR_INVALID_PARAM);
    EXPECT_EQ(m_pDevice->CreateApp(0x4F03, kAppSize, 0, 0, kSoPin, 5, kUserPin, 0),
              QXR_INVALID_PARAM);
    EXPECT_TRUE(m_pTransport->Exchanges().empty());
}

// A PIN kept at a mark goes to the card only while nothing says it may be stale: a change of
// that PIN by another device object since, or, where the count of changes cannot be trusted
// (the facts were made afresh since the mark), a try counter below its maximum. Under facts
// only this user writes, a counter below its maximum is another program's typo, which the kept
// PIN gives back. A stale PIN that nothing flagged costs one try, and never a second, in any
// device object.
TEST_P(DevicePin, AKeptPINIsSentOnlyWhileNothingSaysItIsStale) {
    // kept is the PIN held since the mark; elsewhere runs on a second device object between the
    // mark and the two VerifyKeptPIN calls; first and again are those calls' results; triesLeft is
    // the counter at the end.
    struct Row {
        const char* name;
        std::uint32_t pinType;
        const char* kept;
        std::function<QXR(IDevice*)> elsewhere;
        QXR first;
        QXR again;
        std::size_t verifies;  // sent by both calls
        std::uint32_t triesLeft;
    };
    const std::uint32_t user = kUserTries;
    const std::uint32_t so = kSoTries;
    // In the row "a stale PIN nothing flagged", the first call sends the wrong kept PIN, costs one
    // try and returns the tries-left status. The second call is then refused as stale without
    // sending, giving 1 verify and user - 1 tries. In the last row, the other object has already
    // spent that one try, so this object sends nothing at all.
    const Row rows[] = {
        {"nothing since", PIN_TYPE_USER, kUserPin, nullptr, QXR_OK, QXR_OK, 2, user},
        {"the user PIN changed", PIN_TYPE_USER, kUserPin,
         [](IDevice* d) { return d->ChangePIN(kUserPin, "CHANGED-1", PIN_TYPE_USER); },
         QXR_KEPT_PIN_STALE, QXR_KEPT_PIN_STALE, 0, user},
        {"the user PIN unblocked", PIN_TYPE_USER, kUserPin,
         [](IDevice* d) { return d->UnblockPIN(kSoPin, "UNBLOCKED-1"); }, QXR_KEPT_PIN_STALE,
         QXR_KEPT_PIN_STALE, 0, user},
        {"the SO PIN changed", PIN_TYPE_SO, kSoPin,
         [](IDevice* d) { return d->ChangePIN(kSoPin, "SO-CHANGED", PIN_TYPE_SO); },
         QXR_KEPT_PIN_STALE, QXR_KEPT_PIN_STALE, 0, so},
        {"the other PIN changed", PIN_TYPE_USER, kUserPin,
         [](IDevice* d) { return d->ChangePIN(kSoPin, "SO-CHANGED", PIN_TYPE_SO); }, QXR_OK, QXR_OK,
         2, user},
        {"a wrong user PIN first", PIN_TYPE_USER, kUserPin,
         [](IDevice* d) { return d->VerifyPIN("wrong", PIN_TYPE_USER) == 0xC00063C4 ? QXR_OK : 1; },
         QXR_OK, QXR_OK, 2, user},
        {"a wrong SO PIN first", PIN_TYPE_SO, kSoPin,
         [](IDevice* d) { return d->VerifyPIN("wrong", PIN_TYPE_SO) == 0xC00063C7 ? QXR_OK : 1; },
         QXR_OK, QXR_OK, 2, so},
        {"a wrong user PIN first, the facts made afresh since", PIN_TYPE_USER, kUserPin,
         [this](IDevice* d) {
             // Removing the facts makes the change count untrustworthy, so the counter lowered by
             // the wrong verify now marks the kept PIN stale: 0 verifies, and the counter stays at
             // user - 1.
             CCardFacts::Remove(m_path);
             return d->VerifyPIN("wrong", PIN_TYPE_USER) == 0xC00063C4 ? QXR_OK : 1;
         },
         QXR_KEPT_PIN_STALE, QXR_KEPT_PIN_STALE, 0, user - 1},
        {"the facts made afresh since, nothing else", PIN_TYPE_USER, kUserPin,
         [this](IDevice*) {
             // Facts made afresh with the counter still at its maximum say nothing is stale, so
             // the kept PIN is sent.
             CCardFacts::Remove(m_path);
             return QXR_OK;
         },
         QXR_OK, QXR_OK, 2, user},
        {"a stale PIN nothing flagged", PIN_TYPE_USER, "NOT-THE-PIN", nullptr,
         0xC00063C0 | (kUserTries - 1), QXR_KEPT_PIN_STALE, 1, user - 1},
        {"a stale PIN nothing flagged, kept by another too", PIN_TYPE_USER, "NOT-THE-PIN",
         [](IDevice* d) {
             return d->VerifyKeptPIN("NOT-THE-PIN", PIN_TYPE_USER,
                                     d->PINChangeMark(PIN_TYPE_USER)) == 0xC00063C4
                        ? QXR_OK
                        : 1;
         },
         QXR_KEPT_PIN_STALE, QXR_KEPT_PIN_STALE, 0, user - 1},
    };
    // Each row creates a fresh application, 0x4F11 onward, so tries and changes from one row never
    // reach the next.
    std::uint16_t appId = 0x4F10;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(m_pDevice->SelectFile(0x3F00), QXR_OK);
        ASSERT_EQ(
            m_pDevice->CreateApp(++appId, kAppSize, 0, 0, kSoPin, kSoTries, kUserPin, kUserTries),
            QXR_OK);
        // The mark is taken before the elsewhere action, so any change that action makes counts as
        // happening since the mark.
        const std::uint64_t mark = m_pDevice->PINChangeMark(row.pinType);
        if (row.elsewhere) {
            CVirtualCardDevice* transport = nullptr;
            IDevice* other = Open(m_card, &transport);
            ASSERT_NE(other, nullptr);
            EXPECT_EQ(row.elsewhere(other), QXR_OK);
            other->Release();
        }
        m_pTransport->ForgetExchanges();
        EXPECT_EQ(m_pDevice->VerifyKeptPIN(row.kept, row.pinType, mark), row.first);
        EXPECT_EQ(m_pDevice->VerifyKeptPIN(row.kept, row.pinType, mark), row.again);
        // Counts verifies in both forms: the newest COS sends the 0x80/0x18 form and the others
        // the 0x04/0x20 form, as VerifyMatchesOpenSSL shows.
        EXPECT_EQ(SentWith(0x04, 0x20).size() + SentWith(0x80, 0x18).size(), row.verifies);
        EXPECT_EQ(TriesLeft(row.pinType), row.triesLeft);
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, DevicePin, AllKeySetups(), KeySetupName);

// The legacy gates of a COS built before the cut-over date.
class LegacyDevicePin : public DevicePin {};

TEST_P(LegacyDevicePin, BlockedSOPinIsRefusedWithoutSendingTheCommand) {
    ASSERT_TRUE(Legacy());
    for (std::uint32_t i = 0; i < kSoTries; ++i) m_pDevice->VerifyPIN("wrong", PIN_TYPE_SO);
    EXPECT_EQ(TriesLeft(PIN_TYPE_SO), 0u);
    m_pTransport->ForgetExchanges();
    // With the SO counter at zero, verify, change and unblock are all refused as locked, and none
    // of the three commands is sent.
    EXPECT_EQ(m_pDevice->VerifyPIN(kSoPin, PIN_TYPE_SO), QXR_PIN_LOCKED);
    EXPECT_EQ(m_pDevice->ChangePIN(kSoPin, "x", PIN_TYPE_SO), QXR_PIN_LOCKED);
    EXPECT_EQ(m_pDevice->UnblockPIN(kSoPin, "x"), QXR_PIN_LOCKED);
    EXPECT_TRUE(SentWith(0x04, 0x20).empty());
    EXPECT_TRUE(SentWith(0x84, 0x5E).empty());
    EXPECT_TRUE(SentWith(0x84, 0x24).empty());

    // The locked application stays selectable while it is current.
    EXPECT_EQ(m_pDevice->SelectFile(kAppId), QXR_OK);
    ASSERT_EQ(m_pDevice->SelectFile(0x3F00), QXR_OK);
    EXPECT_EQ(m_pDevice->SelectFile(kAppId), QXR_OK);
}

// With one SO try left a wrong SO PIN fails in the verify that precedes the unblock.
TEST_P(LegacyDevicePin, LastSOTryIsSpentOnAVerifyNotOnTheUnblock) {
    // Leaves exactly one SO try. The unblock then sends one verify, which fails with no tries
    // left, and the unblock command itself is never sent.
    for (std::uint32_t i = 0; i + 1 < kSoTries; ++i) m_pDevice->VerifyPIN("wrong", PIN_TYPE_SO);
    m_pTransport->ForgetExchanges();
    EXPECT_EQ(m_pDevice->UnblockPIN("wrong", "x"), QXR_SW_PIN_NO_TRIES);
    EXPECT_TRUE(SentWith(0x84, 0x24).empty());
    EXPECT_EQ(SentWith(0x04, 0x20).size(), 1u);
}

// Only G1, in the default protocol and in T0.
INSTANTIATE_TEST_SUITE_P(Profiles, LegacyDevicePin,
                         testing::Values(KeySetup{CardProfile::G1},
                                         KeySetup{CardProfile::G1, CardProtocol::T0}),
                         KeySetupName);

// The newest COS's own forms.
class NewCOSDevicePin : public DevicePin {};

// The newest COS carries the new PIN in a block of 16 bytes while it fits, else 32; a PIN
// that fits neither is refused before anything is sent.
TEST_P(NewCOSDevicePin, NewPinBlockSizes) {
    // 13 characters plus the two leading bytes make 15, which fits 16; 14 make 16, which is not
    // below 16 and so takes 32. The extra 13 bytes per command are the 5-byte outer header plus
    // the 9 inner header bytes and MAC bytes NewPinCommand builds, less its own count. A
    // 30-character PIN needs 33 bytes with the 0x80 marker, so it fits neither size.
    const std::string thirteen(13, '3'), fourteen(14, '4'), thirty(30, '0');
    ASSERT_EQ(m_pDevice->ChangePIN(kUserPin, thirteen.c_str(), PIN_TYPE_USER), QXR_OK);
    ASSERT_EQ(m_pDevice->ChangePIN(thirteen.c_str(), fourteen.c_str(), PIN_TYPE_USER), QXR_OK);
    const auto sent = SentWith(0x84, 0x16);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].size(), 5u + 16 + 13);
    EXPECT_EQ(sent[1].size(), 5u + 32 + 13);
    m_pTransport->ForgetExchanges();
    EXPECT_EQ(m_pDevice->ChangePIN(fourteen.c_str(), thirty.c_str(), PIN_TYPE_USER),
              QXR_PIN_LEN_RANGE);
    EXPECT_EQ(m_pDevice->UnblockPIN(kSoPin, thirty.c_str()), QXR_PIN_LEN_RANGE);
    EXPECT_TRUE(m_pTransport->Exchanges().empty());
    // The refused calls left the 14-character PIN in place.
    EXPECT_EQ(m_pDevice->VerifyPIN(fourteen.c_str(), PIN_TYPE_USER), QXR_OK);
}

INSTANTIATE_TEST_SUITE_P(Profiles, NewCOSDevicePin,
                         testing::Values(KeySetup{CardProfile::G3},
                                         KeySetup{CardProfile::G3, CardProtocol::T0}),
                         KeySetupName);

// The bytes of each PIN command against what OpenSSL computes from the card's challenge.
class DevicePinBytes : public FormattedKey {
protected:
    Bytes Challenge() const { return LastWithChallenge(0x00, 0x84).second; }
};

using oracle::Cat;
using oracle::Cipher;
using oracle::Ecb;
using oracle::Mac;
using oracle::PinKey;

// The newest COS's change and unblock block: length, 00, text, 80, zeros.
Bytes NewPinBlock(const std::string& pin) {
    // For "1234" the block is 04 00 '1' '2' '3' '4' 80, padded with zeros to 16. Content of 16
    // bytes or more pads to 32.
    Bytes block{static_cast<std::uint8_t>(pin.size()), 0x00};
    block.insert(block.end(), pin.begin(), pin.end());
    block.push_back(0x80);
    block.resize(pin.size() + 2 < 16 ? 16 : 32, 0x00);
    return block;
}

// SM4-ECB encrypts the PIN block under key, and the inner part repeats the command header with
// length cipher + 6 ahead of the cipher. The MAC over the inner part uses the challenge. The outer
// length of cipher + 13 covers the 9-byte inner header, the cipher and a 4-byte MAC; a 16-byte
// cipher gives 29.
Bytes NewPinCommand(std::uint8_t ins, std::uint8_t p2, const Bytes& key, const Bytes& challenge,
                    const std::string& newPin) {
    const Bytes cipher = Ecb(Cipher::Sm4, key, NewPinBlock(newPin));
    const Bytes inner = Cat({{0x84, ins, 0x00, p2, 0x00, 0x00,
                              static_cast<std::uint8_t>(cipher.size() + 6), 0x4F, 0x02},
                             cipher});
    return Cat({{0x84, ins, 0x00, p2, static_cast<std::uint8_t>(cipher.size() + 13)},
                inner,
                Mac(Cipher::Sm4, key, challenge, inner)});
}

TEST_P(DevicePinBytes, VerifyMatchesOpenSSL) {
    for (const std::uint32_t pinType : {PIN_TYPE_USER, PIN_TYPE_SO}) {
        const std::string pin = pinType == PIN_TYPE_USER ? kUserPin : kSoPin;
        ASSERT_EQ(m_pDevice->VerifyPIN(pin.c_str(), pinType), QXR_OK);
        const Bytes key = PinKey(pin);
        Bytes expected;
        if (NewCOS()) {
            const auto [sent, challenge] = LastWithChallenge(0x80, 0x18);
            const std::uint8_t q = pinType == PIN_TYPE_USER ? 0x01 : 0x00;
            // The challenge is zero-padded to 16 bytes and then SM4-encrypted under the PIN's key.
            Bytes block = challenge;
            block.resize(16, 0x00);
            expected =
                Cat({{0x80, 0x18, 0x00, q, 0x19, 0x80, 0x18, 0x00, q, 0x00, 0x00, 0x12, 0x4F, 0x02},
                     Ecb(Cipher::Sm4, key, block)});
            EXPECT_EQ(sent, expected);
        } else {
            const auto [sent, challenge] = LastWithChallenge(0x04, 0x20);
            const std::uint8_t p2 = pinType == PIN_TYPE_USER ? 0x00 : 0x01;
            // Legacy verify: the challenge is 3DES-encrypted under the PIN key, and the MAC covers
            // a header with length 08 plus the cryptogram. The sent length 0C adds the 4 MAC
            // bytes.
            const Bytes cryptogram = Ecb(Cipher::TripleDes, key, challenge);
            const Bytes covered = Cat({{0x04, 0x20, 0x00, p2, 0x08}, cryptogram});
            expected = Cat({{0x04, 0x20, 0x00, p2, 0x0C},
                            cryptogram,
                            Mac(Cipher::TripleDes, key, challenge, covered)});
            EXPECT_EQ(sent, expected);
        }
    }
}

TEST_P(DevicePinBytes, ChangeAndUnblockMatchOpenSSL) {
    ASSERT_EQ(m_pDevice->ChangePIN(kUserPin, "changed", PIN_TYPE_USER), QXR_OK);
    ASSERT_EQ(m_pDevice->UnblockPIN(kSoPin, "unblocked"), QXR_OK);
    const Bytes soKey = PinKey(kSoPin);
    const Bytes userKey = PinKey(kUserPin);
    if (NewCOS()) {
        const auto [change, changeChallenge] = LastWithChallenge(0x84, 0x16);
        EXPECT_EQ(change, NewPinCommand(0x16, 0x01, userKey, changeChallenge, "changed"));
        const auto [unblock, unblockChallenge] = LastWithChallenge(0x84, 0x1A);
        EXPECT_EQ(unblock, NewPinCommand(0x1A, 0x00, soKey, unblockChallenge, "unblocked"));
        return;
    }
    const auto [change, changeChallenge] = LastWithChallenge(0x84, 0x5E);
    // Both the challenge and the new PIN's key are encrypted under the old user key, and the MAC
    // covers the header with length 0x18; the sent length 0x1C adds the MAC.
    const Bytes changeData = Cat({Ecb(Cipher::TripleDes, userKey, changeChallenge),
                                  Ecb(Cipher::TripleDes, userKey, PinKey("changed"))});
    EXPECT_EQ(change, Cat({{0x84, 0x5E, 0x01, 0x00, 0x1C},
                           changeData,
                           Mac(Cipher::TripleDes, userKey, changeChallenge,
                               Cat({{0x84, 0x5E, 0x01, 0x00, 0x18}, changeData}))}));

    const auto [unblock, unblockChallenge] = LastWithChallenge(0x84, 0x24);
    // The 56-byte block holds 0x11 at byte 0, the new PIN's SHA-1 from byte 2, 0x80 at byte 50 and
    // zeros elsewhere, 3DES-encrypted under the SO key. The sent length 0x3C is 0x38 plus the 4
    // MAC bytes.
    Bytes block(56, 0x00);
    block[0] = 0x11;
    const Bytes digest = oracle::Sha1("unblocked");
    std::copy(digest.begin(), digest.end(), block.begin() + 2);
    block[50] = 0x80;
    const Bytes unblockData = Ecb(Cipher::TripleDes, soKey, block);
    EXPECT_EQ(unblock, Cat({{0x84, 0x24, 0x00, 0x01, 0x3C},
                            unblockData,
                            Mac(Cipher::TripleDes, soKey, unblockChallenge,
                                Cat({{0x84, 0x24, 0x00, 0x01, 0x38}, unblockData}))}));
}

// The application's key records: PIN keys are SHA-1 digests, device keys A and C come from
// the seed, the auxiliary keys are zero unless the machine's registry sets them.
TEST_P(DevicePinBytes, ApplicationKeyRecords) {
    std::uint8_t keyA[16], keyC[16];
    std::uint8_t seed[KDF_SEED_LENGTH];
    ASSERT_EQ(GetDerivationSeed(seed), QXR_OK);
    ASSERT_EQ(DeriveKeyFromSeed(seed, 16, nullptr, 0, 64, keyA, 16, 1), QXR_OK);
    ASSERT_EQ(DeriveKeyFromSeed(seed, 16, nullptr, 0, 112, keyC, 16, 1), QXR_OK);
    struct Expected {
        std::uint8_t type, slot;
        Bytes parameters, key;
    };
    // Multiplying by 0x11 puts the try count in both nibbles: 3 tries give 0x33.
    const std::uint8_t so = kSoTries * 0x11, user = kUserTries * 0x11;
    const Expected records[] = {
        {0x39, 0x00, {0xF0, 0x22, 0xFF, 0x12}, Bytes(keyA, keyA + 16)},
        {0x3A, 0x01, {0xF0, 0x55, so, 0x15}, PinKey(kSoPin)},
        {0x3B, 0x01, {0xF0, 0x55, 0x00, 0x05}, PinKey(kSoPin)},
        {0x3A, 0x00, {0xF0, 0x54, user, 0x14}, PinKey(kUserPin)},
        {0x3B, 0x00, {0xF0, 0x54, 0xFF, 0x10}, PinKey(kUserPin)},
        {0x36, 0x00, {0xF0, 0x22, 0xFF, 0x10}, Bytes(keyC, keyC + 16)},
        {0x38, 0x00, {0x33, 0x33, 0xFF, 0x10}, PinKey(kSoPin)},
        {0x30, 0x00, {0x44, 0x44, 0x00, 0x60}, Bytes(16, 0x00)},
        {0x31, 0x00, {0x44, 0x44, 0x00, 0x60}, Bytes(16, 0x00)},
        {0x30, 0x01, {0x44, 0x44, 0x00, 0x60}, Bytes(16, 0x00)},
        {0x31, 0x01, {0x44, 0x44, 0x00, 0x60}, Bytes(16, 0x00)},
    };
    // Each record is looked up by application, type and slot, and both its four parameter bytes
    // and its key must match.
    for (const Expected& expected : records) {
        const auto record = CardKeyRecord(kAppId, expected.type, expected.slot);
        ASSERT_TRUE(record) << std::hex << int(expected.type) << "/" << int(expected.slot);
        EXPECT_EQ(Bytes({record->Parameter(1), record->Parameter(2), record->Parameter(3),
                         record->Parameter(4)}),
                  expected.parameters);
        EXPECT_EQ(Bytes(record->Key().begin(), record->Key().end()), expected.key);
    }

    // The 64 configured bytes are 0 to 63; auxiliary record i must take its own slice, bytes 16i
    // to 16i + 15.
    Bytes configured(64);
    for (std::size_t i = 0; i < configured.size(); ++i)
        configured[i] = static_cast<std::uint8_t>(i);
    CRegKey registryKey;
    ASSERT_EQ(CRegKey::Create(RegHive::LocalMachine, KDF_SEED_REGISTRY_KEY, &registryKey),
              ERROR_SUCCESS);
    ASSERT_EQ(registryKey.SetValue(kApplicationKeysRegistryValue, RegValue::Binary(configured)),
              ERROR_SUCCESS);
    ASSERT_EQ(m_pDevice->SelectFile(0x3F00), QXR_OK);
    ASSERT_EQ(m_pDevice->CreateApp(0x4F03, kAppSize, 0, 0, kSoPin, 3, kUserPin, 3), QXR_OK);
    const std::pair<std::uint8_t, std::uint8_t> auxiliary[] = {
        {0x30, 0}, {0x31, 0}, {0x30, 1}, {0x31, 1}};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto record = CardKeyRecord(0x4F03, auxiliary[i].first, auxiliary[i].second);
        ASSERT_TRUE(record);
        EXPECT_EQ(Bytes(record->Key().begin(), record->Key().end()),
                  Bytes(configured.begin() + 16 * i, configured.begin() + 16 * (i + 1)));
    }
    // A 16-byte value is not accepted as application keys, so the next application creation fails
    // with QXR_INVALID_DATA.
    ASSERT_EQ(registryKey.SetValue(kApplicationKeysRegistryValue, RegValue::Binary(Bytes(16))),
              ERROR_SUCCESS);
    ASSERT_EQ(m_pDevice->SelectFile(0x3F00), QXR_OK);
    EXPECT_EQ(m_pDevice->CreateApp(0x4F04, kAppSize, 0, 0, kSoPin, 3, kUserPin, 3),
              QXR_INVALID_DATA);
}

// Runs over every profile, where the other suites run over key setups or chosen profiles.
INSTANTIATE_TEST_SUITE_P(Profiles, DevicePinBytes, AllProfiles(), KeySetupName);

}  // namespace
