// The device engine over a toy token: which slot each engine takes, the states it writes
// in the session-key cache, reloading after a takeover, and the stream worker's chunks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <future>
#include <memory>
#include <string>

#include "device/cache/CacheTable.h"
#include "platform/NamedObjects.h"
#include "token/MockSymmDevice.h"
#include "token/keys/HardSymmBase.h"

namespace {

using testing::_;

// Serial of the mock device and the key of this token's record in the session-key cache; SetInfo
// and Find use its characters without the terminator.
constexpr char kSerial[] = "0123456789ABCDEF";

using Entries = std::array<SessionKeyEntry, kSessionKeyEntryCount>;

// Each test gets its own named shared-memory cache holding one record for kSerial; the engines
// made by Bound are owned by m_engines and share that cache and the mock device.
class HardSymmBaseTest : public testing::Test {
protected:
    void SetUp() override {
        // The test name and the process id keep the shared memory of different tests and runs
        // apart.
        m_name = std::string("HardSymm-") +
                 testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                 std::to_string(::getpid());
        ICache::CreateCache(&m_pCache, m_name.c_str(), CACHE_TYPE_SESSION_KEY);
        ASSERT_NE(m_pCache, nullptr);
        const std::uint8_t freeSlots[kSessionKeyEntriesSize] = {};
        // The record starts with the entry bytes in freeSlots; every later Find looks it up by the
        // same serial and length.
        ASSERT_EQ(m_pCache->SetInfo(SerialKey(), std::strlen(kSerial), freeSlots, 0), QXR_OK);
    }
    void TearDown() override {
        // Engines go first because destroying one gives its slot back through the cache (see
        // DestroyKeyFreesTheSlotAndTheTokenKey), which must still be open then.
        m_engines.clear();
        if (m_pCache) m_pCache->Release();
        // Removing the named memory keeps a later run from opening this test's table.
        CNamedSharedMemory::Remove(m_name);
    }

    static const std::uint8_t* SerialKey() {
        return reinterpret_cast<const std::uint8_t*>(kSerial);
    }

    // The fixture keeps each engine, so the pointer handed out stays valid until TearDown.
    CHardSymmBase* Bound() {
        m_engines.push_back(std::make_unique<CHardSymmBase>());
        m_engines.back()->SetIDeviceAndSessionKeyCache(&m_device, m_pCache);
        return m_engines.back().get();
    }

    // A bound engine holding a 16-byte key whose bytes are all fill.
    CHardSymmBase* Keyed(std::uint8_t fill, STDALGID algId = STD_ALG_SM1) {
        CHardSymmBase* engine = Bound();
        const Bytes key(16, fill);
        EXPECT_EQ(engine->SetKey(algId, key.data()), QXR_OK);
        return engine;
    }

    // Reads every entry of the record as it is now; tests read again after each step instead of
    // keeping an old copy.
    Entries Read() {
        Entries entries{};
        std::uint32_t offset = kCacheNoRecord;
        EXPECT_TRUE(m_pCache->Find(SerialKey(), std::strlen(kSerial), &offset));
        EXPECT_EQ(m_pCache->GetInfoEx(offset, entries.data(), 0), QXR_OK);
        return entries;
    }

    // Overwrites one entry in place, used to make an entry look as if another process had left it.
    void Write(std::uint32_t index, const SessionKeyEntry& entry) {
        std::uint32_t offset = kCacheNoRecord;
        ASSERT_TRUE(m_pCache->Find(SerialKey(), std::strlen(kSerial), &offset));
        ASSERT_EQ(m_pCache->UpdateSessionKeyEntry(offset, SESSION_KEY_SET, &entry, 0, 0, index),
                  QXR_OK);
    }

    // Started and fed one block, so that its slot is in progress.
    static void InProgress(CHardSymmBase* engine) {
        // EncryptInit alone leaves the slot started; only the update moves it to in progress, the
        // state a new key may not take.
        Bytes block(16, 1), out(16);
        std::uint32_t length = 16;
        ASSERT_EQ(engine->EncryptInit(), QXR_OK);
        ASSERT_EQ(engine->EncryptUpdate(block.data(), 16, out.data(), &length), QXR_OK);
    }

    // The mock keeps the keys it imported by id and the ids it destroyed, which the tests read;
    // ids are handed out from 0x10 upward.
    testing::NiceMock<MockSymmDevice> m_device{kSerial};
    ICache* m_pCache = nullptr;
    std::string m_name;
    std::vector<std::unique_ptr<CHardSymmBase>> m_engines;
};

// The stranger's serial has no record in the cache, so every call is refused and nothing reaches
// the token.
TEST_F(HardSymmBaseTest, EngineWithoutRecordRefusesKeyAndOperations) {
    testing::NiceMock<MockSymmDevice> stranger("FEDCBA9876543210");
    CHardSymmBase engine;
    engine.SetIDeviceAndSessionKeyCache(&stranger, m_pCache);
    const Bytes key(16, 7);
    EXPECT_CALL(stranger, ImportSessionKey).Times(0);
    EXPECT_EQ(engine.SetKey(STD_ALG_SM4, key.data()), QXR_KEY_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(engine.EncryptInit(), QXR_KEY_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(engine.DestroyKey(), QXR_KEY_OPERATION_NOT_INITIALIZED);
}

// 3DES takes a 24-byte key and 8-byte blocks, and the key lands on the token as 0x10. A second
// SetKey destroys 0x10 and loads the new key as 0x11 into the same entry 0, so entry 1 stays
// unused. Stream mode with block padding is accepted when set and refused only at EncryptInit.
TEST_F(HardSymmBaseTest, KeyRulesOfTheDeviceEngine) {
    CHardSymmBase* engine = Bound();
    const Bytes key(24, 9);
    EXPECT_EQ(engine->SetKey(STD_ALG_SM4, nullptr), QXR_INVALID_PARAM);
    EXPECT_EQ(engine->SetKey(STD_ALG_AES_128, key.data()), QXR_ALG_NOT_SUPPORTED);
    ASSERT_EQ(engine->SetKey(STD_ALG_3DES, key.data()), QXR_OK);
    EXPECT_EQ(engine->GetKeyLen(), 24u);
    EXPECT_EQ(engine->GetBlockLen(), 8u);
    Bytes back(24);
    std::uint32_t length = 24;
    ASSERT_EQ(engine->GetKey(back.data(), &length), QXR_OK);
    EXPECT_EQ(back, key);
    EXPECT_EQ(m_device.keys.at(0x10), key);

    // A second key gives the first one's slot back.
    ASSERT_EQ(engine->SetKey(STD_ALG_DES, key.data()), QXR_OK);
    EXPECT_EQ(m_device.destroyed, std::vector<std::uint16_t>{0x10});
    EXPECT_EQ(Read()[0].keySlotId, 0x11u);
    EXPECT_EQ(Read()[1].state, SESSION_KEY_FREE);

    ASSERT_EQ(engine->SetMode(SYMM_MODE_STREAM), QXR_OK);
    ASSERT_EQ(engine->SetPaddingType(SYMM_PADDING_BLOCK), QXR_OK);
    EXPECT_EQ(engine->EncryptInit(), QXR_INVALID_PARAM);
}

// Three keys fill the three entries as 0x10, 0x11 and 0x12, all loaded by this process, each with
// its own owner tag; the fourth finds none free and takes the idle entry 0, destroying 0x10 and
// loading 0x13.
TEST_F(HardSymmBaseTest, FourthKeyTakesAnIdleSlotWhoseOwnerLoadsAgainAtItsStart) {
    CHardSymmBase* first = Keyed(0x41);
    Keyed(0x42);
    Keyed(0x43);
    Entries entries = Read();
    for (std::uint32_t i = 0; i < kSessionKeyEntryCount; ++i) {
        EXPECT_EQ(entries[i].processId, static_cast<std::uint32_t>(::getpid()));
        EXPECT_EQ(entries[i].keySlotId, 0x10 + i);
        EXPECT_EQ(entries[i].state, SESSION_KEY_LOADED);
    }
    EXPECT_NE(entries[0].ownerTag, entries[1].ownerTag);

    CHardSymmBase* fourth = Keyed(0x44);
    EXPECT_EQ(m_device.destroyed, std::vector<std::uint16_t>{0x10});
    EXPECT_EQ(Read()[0].keySlotId, 0x13u);

    // The first engine's start finds its slot gone and loads its own key again.
    EXPECT_CALL(m_device, EncryptInit).Times(testing::AnyNumber());
    EXPECT_CALL(m_device, EncryptInit(0x14, SYMM_MODE_ECB, _, 16));
    // The first engine finds another key in its entry, destroys the fourth engine's 0x13, loads
    // its own bytes again as 0x14 and marks the entry started.
    ASSERT_EQ(first->EncryptInit(), QXR_OK);
    EXPECT_EQ(m_device.keys.at(0x14), Bytes(16, 0x41));
    entries = Read();
    EXPECT_EQ(entries[0].keySlotId, 0x14u);
    EXPECT_EQ(entries[0].state, SESSION_KEY_STARTED);
    Bytes in(16, 0x00), out(16);
    std::uint32_t length = 16;
    // With zero input the output equals the first key's bytes, not the fourth's, and the one-shot
    // Encrypt leaves the entry loaded again.
    ASSERT_EQ(first->Encrypt(in.data(), 16, out.data(), &length), QXR_OK);
    EXPECT_EQ(out, Bytes(16, 0x41));
    EXPECT_EQ(Read()[0].state, SESSION_KEY_LOADED);

    // Ping-pong: the idle slot that the fourth engine takes back is the first one.
    ASSERT_EQ(fourth->EncryptInit(), QXR_OK);
    EXPECT_EQ(Read()[0].keySlotId, 0x15u);
    EXPECT_EQ(m_device.destroyed, (std::vector<std::uint16_t>{0x10, 0x13, 0x14}));
}

// A slot that is only started can be taken. The first update after that fails with
// QXR_OBJECT_ERROR and ends the operation, so the next update reports none running; the entry
// keeps the fourth key's 0x13.
TEST_F(HardSymmBaseTest, SlotTakenDuringAnOperationFailsTheUpdate) {
    CHardSymmBase* first = Keyed(0x41);
    Keyed(0x42);
    Keyed(0x43);
    ASSERT_EQ(first->EncryptInit(), QXR_OK);
    Keyed(0x44);  // takes the first slot: started, not in progress
    Bytes in(16, 0), out(16);
    std::uint32_t length = 16;
    EXPECT_EQ(first->EncryptUpdate(in.data(), 16, out.data(), &length), QXR_OBJECT_ERROR);
    EXPECT_EQ(first->EncryptUpdate(in.data(), 16, out.data(), &length),
              QXR_KEY_OPERATION_NOT_INITIALIZED);
    // The failed engine did not touch the slot it lost.
    EXPECT_EQ(Read()[0].keySlotId, 0x13u);
    EXPECT_EQ(Read()[0].state, SESSION_KEY_LOADED);
}

// A one-shot call, or a Final that sends the padding block, must not compute with the key
// that took the slot.
TEST_F(HardSymmBaseTest, SlotTakenBeforeAOneShotOrAFinalFailsIt) {
    CHardSymmBase* first = Keyed(0x41);
    Keyed(0x42);
    Keyed(0x43);
    Bytes in(16, 0), out(32);
    std::uint32_t length = 16;
    ASSERT_EQ(first->EncryptInit(), QXR_OK);
    Keyed(0x44);  // takes the first slot: started, not in progress
    EXPECT_EQ(first->Encrypt(in.data(), 16, out.data(), &length), QXR_OBJECT_ERROR);

    ASSERT_EQ(first->SetPaddingType(SYMM_PADDING_BLOCK), QXR_OK);
    // The reload destroys 0x13 and loads 0x14, which Keyed(0x45) then takes the same way before
    // Final.
    ASSERT_EQ(first->EncryptInit(), QXR_OK);  // loads its key again
    Keyed(0x45);
    length = 32;
    EXPECT_EQ(first->EncryptFinal(out.data(), &length), QXR_OBJECT_ERROR);
    EXPECT_EQ(Read()[0].state, SESSION_KEY_LOADED) << "the slot's new owner keeps it";
}

// With every entry in progress a new key gets QXR_NO_KEY_SLOT, stays unready, and no key on the
// token is destroyed.
TEST_F(HardSymmBaseTest, ThreeSlotsInProgressLeaveNoSlot) {
    for (std::uint8_t fill : {0x41, 0x42, 0x43}) InProgress(Keyed(fill));
    for (const SessionKeyEntry& entry : Read()) EXPECT_EQ(entry.state, SESSION_KEY_IN_PROGRESS);
    CHardSymmBase* fourth = Bound();
    const Bytes key(16, 0x44);
    EXPECT_EQ(fourth->SetKey(STD_ALG_SSF33, key.data()), QXR_NO_KEY_SLOT);
    EXPECT_FALSE(fourth->IsSymmKeyReady());
    EXPECT_EQ(m_device.keys.size(), 3u);
}

TEST_F(HardSymmBaseTest, SlotLeftInProgressByAProcessThatIsGoneIsTaken) {
    for (std::uint8_t fill : {0x41, 0x42, 0x43}) InProgress(Keyed(fill));
    // The child exits at once and is reaped, so its pid names a process that is gone; entry 1 is
    // then rewritten to carry that pid.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    SessionKeyEntry orphan = Read()[1];
    orphan.processId = static_cast<std::uint32_t>(gone);
    Write(1, orphan);

    // Only entry 1 is taken despite being in progress: 0x11 is destroyed and the entry is loaded
    // under this process's id.
    Keyed(0x44);
    EXPECT_EQ(m_device.destroyed, std::vector<std::uint16_t>{0x11});
    EXPECT_EQ(Read()[1].processId, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(Read()[1].state, SESSION_KEY_LOADED);
}

TEST_F(HardSymmBaseTest, DestroyKeyFreesTheSlotAndTheTokenKey) {
    CHardSymmBase* engine = Keyed(0x41);
    EXPECT_TRUE(engine->IsSymmKeyReady());
    // DestroyKey and destroying an engine both free the entry and remove the key from the token,
    // leaving the token with no keys.
    ASSERT_EQ(engine->DestroyKey(), QXR_OK);
    EXPECT_FALSE(engine->IsSymmKeyReady());
    EXPECT_EQ(Read()[0].state, SESSION_KEY_FREE);
    EXPECT_EQ(m_device.destroyed, std::vector<std::uint16_t>{0x10});

    {
        CHardSymmBase released;
        released.SetIDeviceAndSessionKeyCache(&m_device, m_pCache);
        const Bytes key(16, 0x42);
        ASSERT_EQ(released.SetKey(STD_ALG_SM4, key.data()), QXR_OK);
        EXPECT_EQ(Read()[0].state, SESSION_KEY_LOADED);
    }
    EXPECT_EQ(Read()[0].state, SESSION_KEY_FREE);
    EXPECT_EQ(m_device.keys.size(), 0u);
}

// A process giving its slot back (closing a key, or unloading the library) keeps the table
// locked until the token has destroyed the key: another process that found the slot free
// before that would load into a token that has no room yet (6A 84).
TEST_F(HardSymmBaseTest, ASlotGivenBackIsFreeOnTheTokenBeforeAnotherEngineCanTakeIt) {
    std::uint16_t nextKeyId = 0x10;
    // Replaces the mock's import with one that refuses while the token already holds one key per
    // entry, as a full token would.
    ON_CALL(m_device, ImportSessionKey)
        .WillByDefault([&](std::uint16_t, STDALGID, const std::uint8_t* key, std::uint32_t length,
                           std::uint16_t* keyId) {
            if (m_device.keys.size() == kSessionKeyEntryCount) return QXR_SW_NOT_ENOUGH_MEMORY;
            *keyId = nextKeyId++;
            m_device.keys[*keyId] = Bytes(key, key + length);
            return QXR_OK;
        });
    CHardSymmBase* leaving = Keyed(0x41);
    Keyed(0x42);
    Keyed(0x43);
    CHardSymmBase* other = Bound();
    const Bytes otherKey(16, 0x44);

    // The other engine loads while the token destroys the key given back; it waits when the
    // key is held, which a probe from a third thread tells without waiting.
    bool bLoadStarted = false;
    std::future<QXR> otherLoad;
    // Runs on the first destroy, the leaving engine's. The probe on another thread tells whether
    // turn is free without waiting. If it was free, the other load is waited for before the key is
    // erased, so it meets a full token and fails the check on its result below; if it was held,
    // the load must wait and finds room once the key is gone.
    ON_CALL(m_device, DestroySessionKey).WillByDefault([&](std::uint16_t keyId) {
        if (!bLoadStarted) {
            bLoadStarted = true;
            const bool bKeyFree = std::async(std::launch::async, [&] {
                                      if (!m_device.turn.try_lock()) return false;
                                      m_device.turn.unlock();
                                      return true;
                                  }).get();
            otherLoad = std::async(std::launch::async,
                                   [&] { return other->SetKey(STD_ALG_SM1, otherKey.data()); });
            if (bKeyFree) otherLoad.wait();
        }
        m_device.destroyed.push_back(keyId);
        return m_device.keys.erase(keyId) ? QXR_OK : QXR_SW_INCORRECT_DATA;
    });
    EXPECT_EQ(leaving->DestroyKey(), QXR_OK);
    ASSERT_TRUE(otherLoad.valid());
    EXPECT_EQ(otherLoad.get(), QXR_OK);
    EXPECT_EQ(m_device.keys.size(), kSessionKeyEntryCount);
    // The engines are destroyed here, while nextKeyId, bLoadStarted and otherLoad still exist,
    // because the mock actions capture them by reference and destroying an engine removes its key
    // through the device.
    m_engines.clear();
}

// 3088 bytes go out as 1536, 1536 and 16; 0x55 is 0x0F XOR 0x5A, the input byte with the key byte.
// A 20-byte CBC decrypt is not a whole number of blocks and is refused, leaving the entry loaded.
TEST_F(HardSymmBaseTest, BlocksGoToTheTokenInPiecesOfTheWorkBuffer) {
    CHardSymmBase* engine = Keyed(0x5A);
    ASSERT_EQ(engine->SetMode(SYMM_MODE_CBC), QXR_OK);
    const Bytes in(3088, 0x0F);
    Bytes out(3088);
    std::uint32_t length = 3088;
    {
        testing::InSequence order;
        EXPECT_CALL(m_device, Encrypt(0x10, _, 1536, _, _));
        EXPECT_CALL(m_device, Encrypt(0x10, _, 1536, _, _));
        EXPECT_CALL(m_device, Encrypt(0x10, _, 16, _, _));
    }
    ASSERT_EQ(engine->EncryptInit(), QXR_OK);
    ASSERT_EQ(engine->Encrypt(in.data(), 3088, out.data(), &length), QXR_OK);
    EXPECT_EQ(out, Bytes(3088, 0x55));

    ASSERT_EQ(engine->DecryptInit(), QXR_OK);
    length = 3088;
    EXPECT_EQ(engine->Decrypt(in.data(), 20, out.data(), &length), QXR_DATA_LEN_RANGE);
    EXPECT_EQ(Read()[0].state, SESSION_KEY_LOADED);
}

// The 130-byte update sends one 128-byte chunk with the 16-byte IV, then bytes 128 and 129 padded
// with zeros to a second 128-byte chunk with no IV. That chunk's keystream covers positions 128 to
// 255, so the 100-byte update, positions 130 to 229, needs no third call and Final has nothing
// left.
TEST_F(HardSymmBaseTest, StreamKeepsTheKeystreamOfTheLastChunk) {
    CHardSymmBase* engine = Keyed(0x61, STD_ALG_SM4);
    ASSERT_EQ(engine->SetMode(SYMM_MODE_STREAM), QXR_OK);
    std::vector<Bytes> sent;
    std::vector<std::uint32_t> ivLengths;
    EXPECT_CALL(m_device, SymmEncryptDecrypt(0x10, true, _, _, _, _, _, _))
        .Times(2)
        .WillRepeatedly([&](std::uint16_t keyId, bool, const std::uint8_t*, std::uint32_t ivLength,
                            const std::uint8_t* data, std::uint32_t length, std::uint8_t* out,
                            std::uint32_t* outLength) {
            sent.emplace_back(data, data + length);
            ivLengths.push_back(ivLength);
            return m_device.ToyStream(keyId, ivLength, data, length, out, outLength);
        });
    // Stream mode uses only SymmEncryptDecrypt, never the block Encrypt.
    EXPECT_CALL(m_device, Encrypt).Times(0);

    const Bytes plain = [] {
        Bytes bytes(230);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
        return bytes;
    }();
    Bytes out(230);
    std::uint32_t length = 130;
    ASSERT_EQ(engine->EncryptInit(), QXR_OK);
    ASSERT_EQ(engine->EncryptUpdate(plain.data(), 130, out.data(), &length), QXR_OK);
    EXPECT_EQ(length, 130u);
    length = 100;
    ASSERT_EQ(engine->EncryptUpdate(plain.data() + 130, 100, out.data() + 130, &length), QXR_OK);
    EXPECT_EQ(length, 100u);
    length = 0;
    ASSERT_EQ(engine->EncryptFinal(out.data(), &length), QXR_OK);
    EXPECT_EQ(length, 0u);

    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(ivLengths, (std::vector<std::uint32_t>{16, 0}));
    EXPECT_EQ(sent[0], Bytes(plain.begin(), plain.begin() + 128));
    Bytes second = {128, 129};
    second.resize(128, 0);
    EXPECT_EQ(sent[1], second);
    for (std::uint32_t i = 0; i < 230; ++i)
        ASSERT_EQ(out[i], plain[i] ^ MockSymmDevice::StreamByte(i)) << i;
    EXPECT_EQ(Read()[0].state, SESSION_KEY_LOADED);
}

TEST_F(HardSymmBaseTest, OneShotStreamFillsTheTailToABlock) {
    CHardSymmBase* engine = Keyed(0x61, STD_ALG_SM4);
    ASSERT_EQ(engine->SetMode(SYMM_MODE_STREAM), QXR_OK);
    // The 20-byte message goes to the token once, rounded up to 32 bytes with a 16-byte IV; the
    // size query and the short-buffer attempt send nothing.
    EXPECT_CALL(m_device, SymmEncryptDecrypt(0x10, false, _, 16, _, 32, _, _));
    const Bytes cipher(20, 0xAA);
    Bytes out(20);
    std::uint32_t length = 0;
    ASSERT_EQ(engine->DecryptInit(), QXR_OK);
    ASSERT_EQ(engine->Decrypt(cipher.data(), 20, nullptr, &length), QXR_OK);
    EXPECT_EQ(length, 20u);
    length = 19;
    // A 19-byte buffer is one byte short; DecryptInit is called again before the real decrypt.
    EXPECT_EQ(engine->Decrypt(cipher.data(), 20, out.data(), &length), QXR_BUFFER_TOO_SMALL);
    ASSERT_EQ(engine->DecryptInit(), QXR_OK);
    length = 20;
    ASSERT_EQ(engine->Decrypt(cipher.data(), 20, out.data(), &length), QXR_OK);
    for (std::uint32_t i = 0; i < 20; ++i) EXPECT_EQ(out[i], 0xAA ^ MockSymmDevice::StreamByte(i));
}

}  // namespace
