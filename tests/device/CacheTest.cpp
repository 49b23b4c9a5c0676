/*
 * Tests the keyed record tables that ICache::CreateCache opens by name in shared memory: records
 * found by key, their byte offsets, full tables, removal and reuse, fields withheld until valid,
 * enciphered PIN values, sharing and locking across processes, session-key compare-and-set, and
 * recovery from damaged headers or records. The RecordCache fixture gives each test table names
 * unique to the test and the process. It keeps every cache it made and every name it handed out,
 * and TearDown releases and removes them. Raw maps the same memory directly, so a test can read or
 * overwrite the header, records and checks behind the cache, then call the cache again to see how
 * it copes. Child processes open a table under the parent's name to test what is shared between
 * processes.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/cache/Cache.h"
#include "device/cache/CacheTable.h"
#include "platform/NamedObjects.h"
#include "softcrypto/KeyDerivation.h"
#include "support/ChildProcess.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the characters without a terminator, so "SERIAL3" gives a 7-byte key.
Bytes Key(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Byte offset of a record as Find reports it: the tests assume records lie back to back right
// after the header, so index 3 is kCacheHeaderSize + 3 * kCacheRecordSize.
std::uint32_t RecordOffset(std::uint32_t index) {
    return kCacheHeaderSize + index * kCacheRecordSize;
}

// Every test has its own table names, removed when it ends.
class RecordCache : public testing::Test {
protected:
    // Caches are released before their names are removed, so nothing this test made is left at a
    // name for a later test or run.
    void TearDown() override {
        for (ICache* cache : m_caches) cache->Release();
        for (const std::string& name : m_names) CNamedSharedMemory::Remove(name);
    }

    // Joins kind, test name and process id with dashes, e.g. "Dev-<test>-<pid>". The pid keeps
    // concurrent runs apart, and child processes reuse the returned name to reach the same table.
    std::string Name(const std::string& kind) {
        std::string name = kind + "-" +
                           testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                           std::to_string(::getpid());
        m_names.push_back(name);
        return name;
    }

    ICache* Make(std::uint32_t type, const std::string& name) {
        ICache* cache = nullptr;
        // CreateCache reports through the pointer only; a null result is flagged here but still
        // returned, so callers ASSERT on it before use.
        ICache::CreateCache(&cache, name.c_str(), type);
        EXPECT_NE(cache, nullptr);
        // Only caches that were made are kept, so TearDown never calls Release on null.
        if (cache) m_caches.push_back(cache);
        return cache;
    }

    // The table as raw shared memory, to see what other processes see.
    std::unique_ptr<CNamedSharedMemory> Raw(const std::string& name, std::uint32_t records) {
        std::unique_ptr<CNamedSharedMemory> memory;
        // The size must match the table's record count: these tests pass 8 for device and
        // session-key tables and 32 for PIN tables.
        EXPECT_EQ(CNamedSharedMemory::Open(name, CacheTableSize(records), &memory), QXR_OK);
        return memory;
    }

    std::vector<ICache*> m_caches;
    std::vector<std::string> m_names;
};

// Fills eight keys in each of two table types; the ninth is refused with a different status per
// type. The header then still claims eight records of the expected size.
TEST_F(RecordCache, FullTableRefusesANewKeyAndKeepsItsCount) {
    const std::string devName = Name("Dev");
    ICache* dev = Make(CACHE_TYPE_DEV, devName);
    ICache* format = Make(CACHE_TYPE_FORMAT_INFO, Name("Format"));
    ASSERT_TRUE(dev && format);
    const std::uint32_t sessions = 1;
    // Only the first three bytes are set; the rest of the record is zero. Field 0 writes the whole
    // format record.
    std::uint8_t formatRecord[kFormatInfoRecordSize] = {1, 2, 3};
    for (int i = 0; i < 8; ++i) {
        const Bytes serial = Key("SERIAL" + std::to_string(i));
        EXPECT_EQ(
            dev->SetInfo(serial.data(), serial.size(), &sessions, QX_CACHE_INFO_SESSION_COUNT),
            QXR_OK);
        EXPECT_EQ(format->SetInfo(serial.data(), serial.size(), formatRecord, 0), QXR_OK);
    }
    const Bytes ninth = Key("SERIAL8");
    EXPECT_EQ(dev->SetInfo(ninth.data(), ninth.size(), &sessions, QX_CACHE_INFO_SESSION_COUNT),
              QXR_OBJECT_ERROR);
    // The format table refuses with QXR_INVALID_PARAM, while the device table above answered
    // QXR_OBJECT_ERROR for the same full state.
    EXPECT_EQ(format->SetInfo(ninth.data(), ninth.size(), formatRecord, 0), QXR_INVALID_PARAM);

    auto raw = Raw(devName, 8);
    const auto* header = static_cast<const CacheHeader*>(raw->Data());
    EXPECT_EQ(header->recordCount, 8u);
    EXPECT_EQ(header->recordSize, kCacheRecordSize);
}

// Five keys take positions 0 to 4. Removing SERIAL3 frees position 3, which the next new key takes
// in preference to position 5; after ClearAll the first key set lands at position 0 again.
TEST_F(RecordCache, RemovedPositionIsReusedAndClearAllStartsOver) {
    ICache* dev = Make(CACHE_TYPE_DEV, Name("Dev"));
    ASSERT_NE(dev, nullptr);
    const std::uint16_t appId = 0x4F02;
    for (int i = 0; i < 5; ++i) {
        const Bytes serial = Key("SERIAL" + std::to_string(i));
        ASSERT_EQ(dev->SetInfo(serial.data(), serial.size(), &appId, QX_CACHE_INFO_APPID), QXR_OK);
    }
    const Bytes third = Key("SERIAL3");
    EXPECT_EQ(dev->Remove(third.data(), third.size()), 1);
    // A second removal of the same key finds nothing and returns 0 rather than failing.
    EXPECT_EQ(dev->Remove(third.data(), third.size()), 0);
    std::uint32_t offset = 0;
    EXPECT_EQ(dev->Find(third.data(), third.size(), &offset), 0);
    // Find also resets the caller's offset to kCacheNoRecord when the key is absent.
    EXPECT_EQ(offset, kCacheNoRecord);

    const Bytes newcomer = Key("NEWCOMER");
    ASSERT_EQ(dev->SetInfo(newcomer.data(), newcomer.size(), &appId, QX_CACHE_INFO_APPID), QXR_OK);
    EXPECT_EQ(dev->Find(newcomer.data(), newcomer.size(), &offset), 1);
    EXPECT_EQ(offset, RecordOffset(3));

    EXPECT_EQ(dev->ClearAll(), QXR_OK);
    EXPECT_EQ(dev->Find(newcomer.data(), newcomer.size(), &offset), 0);
    ASSERT_EQ(dev->SetInfo(third.data(), third.size(), &appId, QX_CACHE_INFO_APPID), QXR_OK);
    EXPECT_EQ(dev->Find(third.data(), third.size(), &offset), 1);
    EXPECT_EQ(offset, RecordOffset(0));
}

// A holder of a record's offset reads the key's record wherever it is now: removed and made
// again behind another key's record, or gone.
TEST_F(RecordCache, AReadByKeyFollowsTheRecordThatMoved) {
    // The key starts at position 0. Removing it lets "other" take position 0, so the key is made
    // again at position 1. GetInfoOfKey is then given the stale offset and must correct it before
    // reading.
    ICache* dev = Make(CACHE_TYPE_DEV, Name("Dev"));
    ASSERT_NE(dev, nullptr);
    const Bytes serial = Key("MOVINGSERIAL0001");
    const Bytes other = Key("MOVINGSERIAL0002");
    const std::uint32_t one = 1;
    const std::uint32_t sessions = 3;
    ASSERT_EQ(dev->SetInfo(serial.data(), serial.size(), &one, QX_CACHE_INFO_VALID), QXR_OK);
    ASSERT_EQ(dev->SetInfo(serial.data(), serial.size(), &sessions, QX_CACHE_INFO_SESSION_COUNT),
              QXR_OK);
    std::uint32_t offset = kCacheNoRecord;
    // In a fresh table this is RecordOffset(0), the offset the later reads start from.
    ASSERT_EQ(dev->Find(serial.data(), serial.size(), &offset), 1);

    ASSERT_EQ(dev->Remove(serial.data(), serial.size()), 1);
    // Set before the key is made again, so "other" takes the freed position 0 and the key moves to
    // 1.
    ASSERT_EQ(dev->SetInfo(other.data(), other.size(), &one, QX_CACHE_INFO_VALID), QXR_OK);
    ASSERT_EQ(dev->SetInfo(serial.data(), serial.size(), &one, QX_CACHE_INFO_VALID), QXR_OK);
    ASSERT_EQ(dev->SetInfo(serial.data(), serial.size(), &sessions, QX_CACHE_INFO_SESSION_COUNT),
              QXR_OK);
    std::uint32_t read = 0;
    EXPECT_EQ(dev->GetInfoOfKey(serial.data(), serial.size(), &offset, &read,
                                QX_CACHE_INFO_SESSION_COUNT),
              QXR_OK);
    EXPECT_EQ(read, sessions);
    // GetInfoOfKey writes back where it actually found the key.
    EXPECT_EQ(offset, RecordOffset(1));
    EXPECT_EQ(dev->GetInfoOfKey(serial.data(), serial.size(), &offset, &read, QX_CACHE_INFO_VALID),
              QXR_OK);
    EXPECT_EQ(offset, RecordOffset(1)) << "read where it is";

    ASSERT_EQ(dev->Remove(serial.data(), serial.size()), 1);
    EXPECT_EQ(dev->GetInfoOfKey(serial.data(), serial.size(), &offset, &read,
                                QX_CACHE_INFO_SESSION_COUNT),
              QXR_INVALID_PARAM);
    // Once the key is gone, the call fails and sets the offset to kCacheNoRecord, so the holder
    // stops using it.
    EXPECT_EQ(offset, kCacheNoRecord);
}

// A record made by setting only APPID reads as not valid, and its device fields are refused until
// VALID is set to 1. The second half checks which offsets, fields and keys are refused.
TEST_F(RecordCache, DeviceFieldsOfAnUnfilledRecordAreWithheld) {
    ICache* dev = Make(CACHE_TYPE_DEV, Name("Dev"));
    ASSERT_NE(dev, nullptr);
    const Bytes serial = Key("0102030405060708");
    const std::uint16_t appId = 0x4F02;
    ASSERT_EQ(dev->SetInfo(serial.data(), serial.size(), &appId, QX_CACHE_INFO_APPID), QXR_OK);
    std::uint32_t offset = 0;
    ASSERT_EQ(dev->Find(serial.data(), serial.size(), &offset), 1);

    // Starts at 7 so the check below shows GetInfoEx wrote 0 rather than leaving the variable
    // alone.
    std::uint32_t valid = 7;
    std::uint16_t readAppId = 0;
    EXPECT_EQ(dev->GetInfoEx(offset, &valid, QX_CACHE_INFO_VALID), QXR_OK);
    EXPECT_EQ(valid, 0u);
    EXPECT_EQ(dev->GetInfoEx(offset, &readAppId, QX_CACHE_INFO_APPID),
              QXR_KEY_OPERATION_NOT_INITIALIZED);

    valid = 1;
    ASSERT_EQ(dev->SetInfo(serial.data(), serial.size(), &valid, QX_CACHE_INFO_VALID), QXR_OK);
    EXPECT_EQ(dev->GetInfoEx(offset, &readAppId, QX_CACHE_INFO_APPID), QXR_OK);
    EXPECT_EQ(readAppId, 0x4F02);
    EXPECT_EQ(dev->GetInfo(serial.data(), serial.size(), &readAppId, QX_CACHE_INFO_APPID), QXR_OK);

    // Offsets that are not the start of a record, and unknown fields.
    EXPECT_EQ(dev->GetInfoEx(kCacheNoRecord, &valid, QX_CACHE_INFO_VALID), QXR_INVALID_PARAM);
    // An offset inside a record, not at its start, is refused.
    EXPECT_EQ(dev->GetInfoEx(offset + 1, &valid, QX_CACHE_INFO_VALID), QXR_INVALID_PARAM);
    // Position 8 is one past the last of the eight records a device table holds, as the full-table
    // test shows.
    EXPECT_EQ(dev->GetInfoEx(RecordOffset(8), &valid, QX_CACHE_INFO_VALID), QXR_INVALID_PARAM);
    EXPECT_EQ(dev->GetInfoEx(offset, &valid, QX_CACHE_INFO_SESSION_COUNTS + 1), QXR_INVALID_PARAM);
    EXPECT_EQ(dev->SetInfo(serial.data(), serial.size(), &valid, 7), QXR_INVALID_PARAM);
    const Bytes missing = Key("MISSING!");
    EXPECT_EQ(dev->GetInfo(missing.data(), missing.size(), &valid, QX_CACHE_INFO_VALID),
              QXR_INVALID_PARAM);
    // The PIN test shows a 32-byte key is accepted; one byte more is refused.
    const Bytes tooLong(33, 'K');
    EXPECT_EQ(dev->SetInfo(tooLong.data(), tooLong.size(), &valid, QX_CACHE_INFO_VALID),
              QXR_INVALID_PARAM);
}

// Deciphers a PIN record as the layout defines it, with OpenSSL.
Bytes DecipherPINValue(const std::uint8_t* record) {
    // Derives a 16-byte key from the record's stored key, whose length sits at
    // kCacheKeyLengthOffset. It then decrypts kCacheValueSize bytes with two-key triple DES in CBC
    // mode under a zero IV. With padding off, DecryptUpdate yields every full block, so no final
    // call is needed and length must equal kCacheValueSize.
    std::uint8_t key[16];
    EXPECT_EQ(DeriveKeyFromSeed(record, record[kCacheKeyLengthOffset], nullptr, 0,
                                KDF_SELECTOR_DEVICE_KEY, key, sizeof(key), KDF_MODE_SM3_SM4),
              QXR_OK);
    const std::uint8_t iv[8] = {};
    Bytes value(kCacheValueSize);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int length = 0;
    EVP_DecryptInit_ex(context, EVP_des_ede_cbc(), nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(context, 0);
    EVP_DecryptUpdate(context, value.data(), &length, record + kCacheValueOffset, kCacheValueSize);
    EVP_CIPHER_CTX_free(context);
    EXPECT_EQ(length, static_cast<int>(kCacheValueSize));
    return value;
}

TEST_F(RecordCache, PINRecordsAreEncipheredAndFieldsIndependent) {
    const std::string name = Name("PIN");
    ICache* pins = Make(CACHE_TYPE_PIN, name);
    ASSERT_NE(pins, nullptr);
    const Bytes serial = Key("00112233445566778899AABBCCDDEEFF");
    const std::uint8_t verified = 1;
    std::uint8_t pinField[kCachedPINSize];
    // Bytes 1, 2, 3, ... are all nonzero, so a value left in the clear would show up in the memcmp
    // below.
    for (std::uint32_t i = 0; i < kCachedPINSize; ++i)
        pinField[i] = static_cast<std::uint8_t>(i + 1);

    // VERIFIED and PIN are separate fields of one record. Clearing VERIFIED later must leave the
    // PIN readable.
    ASSERT_EQ(pins->SetInfo(serial.data(), serial.size(), &verified, QX_CACHE_INFO_PIN_VERIFIED),
              QXR_OK);
    ASSERT_EQ(pins->SetInfo(serial.data(), serial.size(), pinField, QX_CACHE_INFO_PIN), QXR_OK);
    std::uint8_t readVerified = 0;
    EXPECT_EQ(
        pins->GetInfo(serial.data(), serial.size(), &readVerified, QX_CACHE_INFO_PIN_VERIFIED),
        QXR_OK);
    EXPECT_EQ(readVerified, 1);

    const std::uint8_t cleared = 0;
    ASSERT_EQ(pins->SetInfo(serial.data(), serial.size(), &cleared, QX_CACHE_INFO_PIN_VERIFIED),
              QXR_OK);
    std::uint8_t readPin[kCachedPINSize] = {};
    EXPECT_EQ(pins->GetInfo(serial.data(), serial.size(), readPin, QX_CACHE_INFO_PIN), QXR_OK);
    EXPECT_EQ(Bytes(readPin, readPin + kCachedPINSize), Bytes(pinField, pinField + kCachedPINSize));

    // The stored key is compared in plain form, the value only after deciphering. The deciphered
    // value is the PIN followed by zeros up to kCacheValueSize.
    auto raw = Raw(name, 32);
    const std::uint8_t* record = static_cast<const std::uint8_t*>(raw->Data()) + RecordOffset(0);
    EXPECT_EQ(Bytes(record, record + serial.size()), serial) << "the key stays in the clear";
    EXPECT_EQ(std::memcmp(record + kCacheValueOffset, pinField, kCachedPINSize) != 0, true)
        << "the value does not";
    Bytes expected(kCacheValueSize, 0);
    std::memcpy(expected.data(), pinField, kCachedPINSize);
    EXPECT_EQ(DecipherPINValue(record), expected);
}

// A child opens the table by the same name, reads the flag the parent set and adds a second key.
// It exits with 1 if it had no cache, 4 if the set failed, 2 if the read failed, 3 for a wrong
// flag and 0 otherwise.
TEST_F(RecordCache, AnotherProcessReadsTheSamePINRecord) {
    const std::string name = Name("PIN");
    ICache* pins = Make(CACHE_TYPE_PIN, name);
    ASSERT_NE(pins, nullptr);
    const Bytes serial = Key("A1B2C3D4E5F60718");
    const std::uint8_t verified = 1;
    ASSERT_EQ(pins->SetInfo(serial.data(), serial.size(), &verified, QX_CACHE_INFO_PIN_VERIFIED),
              QXR_OK);

    ChildProcess child([&] {
        ICache* seen = nullptr;
        ICache::CreateCache(&seen, name.c_str(), CACHE_TYPE_PIN);
        if (!seen) return 1;
        std::uint8_t flag = 0;
        QXR status = seen->GetInfo(serial.data(), serial.size(), &flag, QX_CACHE_INFO_PIN_VERIFIED);
        const std::uint8_t cleared = 0;
        const Bytes other = Key("SECONDKEY-000001");
        if (seen->SetInfo(other.data(), other.size(), &cleared, QX_CACHE_INFO_PIN_VERIFIED))
            return 4;
        seen->Release();
        return status != QXR_OK ? 2 : flag == 1 ? 0 : 3;
    });
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.Wait(), 0);
    const Bytes other = Key("SECONDKEY-000001");
    std::uint32_t offset = 0;
    EXPECT_EQ(pins->Find(other.data(), other.size(), &offset), 1);
    // The child's key took position 1 because position 0 was the parent's, so both processes share
    // one record layout.
    EXPECT_EQ(offset, RecordOffset(1));
}

// What a process cached is gone once no process holds the table: the card may have changed
// meanwhile. While one process holds it, the records of those that came and went stay.
TEST_F(RecordCache, ATableNoProcessHoldsStartsEmpty) {
    const std::string name = Name("Dev");
    const Bytes serial = Key("STALESERIAL00001");
    // Runs one child that optionally writes the key, then returns Find's result. It returns 9 for
    // no cache, 8 for a failed set and -1 if the child never started.
    auto inChild = [&](bool bWrite) {
        ChildProcess child([&] {
            ICache* dev = nullptr;
            ICache::CreateCache(&dev, name.c_str(), CACHE_TYPE_DEV);
            if (!dev) return 9;
            const std::uint32_t one = 1;
            if (bWrite && dev->SetInfo(serial.data(), serial.size(), &one, QX_CACHE_INFO_VALID))
                return 8;
            std::uint32_t offset = 0;
            const int found = dev->Find(serial.data(), serial.size(), &offset);
            dev->Release();
            return found;
        });
        return child.Started() ? child.Wait() : -1;
    };
    // The writing child finds its own key; the next child starts after it exited and finds
    // nothing.
    ASSERT_EQ(inChild(true), 1);
    EXPECT_EQ(inChild(false), 0) << "a record left by a process that has gone";

    // The parent now holds the table, so a key one child writes survives for the next child and
    // for the parent.
    ICache* held = Make(CACHE_TYPE_DEV, name);
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(inChild(true), 1);
    EXPECT_EQ(inChild(false), 1);
    std::uint32_t offset = 0;
    EXPECT_EQ(held->Find(serial.data(), serial.size(), &offset), 1);
}

// Four children each run 300 rounds of lock, read, increment and write on one counter. The total
// comes to 1200 only if Lock keeps other processes out between GetInfo and SetInfo.
TEST_F(RecordCache, ProcessesUpdateOneCounterWithoutLosingAnIncrement) {
    const std::string name = Name("Dev");
    ICache* dev = Make(CACHE_TYPE_DEV, name);
    ASSERT_NE(dev, nullptr);
    const Bytes serial = Key("COUNTED-SERIAL");
    const std::uint32_t zero = 0;
    ASSERT_EQ(dev->SetInfo(serial.data(), serial.size(), &zero, QX_CACHE_INFO_SESSION_COUNT),
              QXR_OK);

    constexpr int kProcesses = 4;
    constexpr int kRounds = 300;
    auto worker = [&] {
        ICache* cache = nullptr;
        ICache::CreateCache(&cache, name.c_str(), CACHE_TYPE_DEV);
        if (!cache) return 1;
        for (int i = 0; i < kRounds; ++i) {
            if (cache->Lock() != QXR_OK) return 2;
            std::uint32_t count = 0;
            QXR status =
                cache->GetInfo(serial.data(), serial.size(), &count, QX_CACHE_INFO_SESSION_COUNT);
            ++count;
            if (status == QXR_OK) {
                status = cache->SetInfo(serial.data(), serial.size(), &count,
                                        QX_CACHE_INFO_SESSION_COUNT);
            }
            // Unlock comes before the status check, so a failing child does not leave the table
            // locked for the others.
            cache->Unlock();
            if (status != QXR_OK) return 3;
        }
        cache->Release();
        return 0;
    };
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int i = 0; i < kProcesses; ++i) children.push_back(std::make_unique<ChildProcess>(worker));
    for (auto& child : children) EXPECT_EQ(child->Wait(), 0);
    std::uint32_t count = 0;
    EXPECT_EQ(dev->GetInfo(serial.data(), serial.size(), &count, QX_CACHE_INFO_SESSION_COUNT),
              QXR_OK);
    EXPECT_EQ(count, static_cast<std::uint32_t>(kProcesses * kRounds));
}

// Field 0 of a session-key table sets the whole array of entries, here all zero. Entry 1 is
// filled, and a compare-and-set that matches process and owner changes only the state. A
// non-matching process is refused, and bad indices, operations and offsets each have their own
// status.
TEST_F(RecordCache, SessionKeyEntriesCompareAndSet) {
    ICache* keys = Make(CACHE_TYPE_SESSION_KEY, Name("SessionKey"));
    ASSERT_NE(keys, nullptr);
    const Bytes serial = Key("SESSIONSERIAL001");
    std::uint8_t entries[kSessionKeyEntriesSize] = {};
    ASSERT_EQ(keys->SetInfo(serial.data(), serial.size(), entries, 0), QXR_OK);
    std::uint32_t offset = 0;
    ASSERT_EQ(keys->Find(serial.data(), serial.size(), &offset), 1);

    SessionKeyEntry owned{1234, 0xABCD, 0x0101, SESSION_KEY_STARTED, {}};
    // A plain set writes all of entry 1, with no match or set mask.
    EXPECT_EQ(keys->UpdateSessionKeyEntry(offset, SESSION_KEY_SET, &owned, 0, 0, 1), QXR_OK);

    SessionKeyEntry update{1234, 0xABCD, 0x9999, SESSION_KEY_LOADED, {}};
    EXPECT_EQ(keys->UpdateSessionKeyEntry(offset, SESSION_KEY_COMPARE_AND_SET, &update,
                                          SESSION_KEY_MATCH_PROCESS | SESSION_KEY_MATCH_OWNER,
                                          SESSION_KEY_SET_STATE, 1),
              QXR_OK);
    SessionKeyEntry stranger{99, 0xABCD, 0x0101, SESSION_KEY_FREE, {}};
    // processId 99 does not match the stored 1234, so nothing is written.
    EXPECT_EQ(keys->UpdateSessionKeyEntry(offset, SESSION_KEY_COMPARE_AND_SET, &stranger,
                                          SESSION_KEY_MATCH_PROCESS, SESSION_KEY_SET_STATE, 1),
              QXR_OBJECT_ERROR);

    SessionKeyEntry read[kSessionKeyEntryCount] = {};
    ASSERT_EQ(keys->GetInfoEx(offset, read, 0), QXR_OK);
    EXPECT_EQ(read[1].processId, 1234u);
    EXPECT_EQ(read[1].keySlotId, 0x0101u) << "only the state changes";
    EXPECT_EQ(read[1].state, SESSION_KEY_LOADED);
    EXPECT_EQ(read[0].processId, 0u);

    // Entry index 3 is refused with QXR_KEY_NOT_FOUND, and operation code 1 with
    // QXR_INVALID_PARAM.
    EXPECT_EQ(keys->UpdateSessionKeyEntry(offset, SESSION_KEY_SET, &owned, 0, 0, 3),
              QXR_KEY_NOT_FOUND);
    EXPECT_EQ(keys->UpdateSessionKeyEntry(offset, 1, &owned, 0, 0, 0), QXR_INVALID_PARAM);
    EXPECT_EQ(keys->UpdateSessionKeyEntry(kCacheNoRecord, SESSION_KEY_SET, &owned, 0, 0, 0),
              QXR_INVALID_PARAM);
    // An offset past the eighth record gives QXR_OBJECT_ERROR, unlike kCacheNoRecord above.
    EXPECT_EQ(keys->UpdateSessionKeyEntry(RecordOffset(8), SESSION_KEY_SET, &owned, 0, 0, 0),
              QXR_OBJECT_ERROR);
}

// Each damaged header is written over a table holding a record. The next call must rebuild the
// table empty, with the current layout version and a count of 0, and keep working.
TEST_F(RecordCache, UntrustworthyHeaderRebuildsTheTable) {
    const std::string name = Name("Dev");
    ICache* dev = Make(CACHE_TYPE_DEV, name);
    ASSERT_NE(dev, nullptr);
    const Bytes serial = Key("HEADERSERIAL0001");
    const std::uint32_t one = 1;
    auto raw = Raw(name, 8);
    auto* header = static_cast<CacheHeader*>(raw->Data());

    const struct {
        const char* name;
        CacheHeader header;
    } damaged[] = {
        {"count beyond the table",
         {kCacheLayoutVersion, CacheTableSize(8), 1000, kCacheRecordSize}},
        {"wrong record size", {kCacheLayoutVersion, CacheTableSize(8), 2, 544}},
        {"records of no size", {kCacheLayoutVersion, CacheTableSize(8), 3, 0}},
        {"another layout", {4, 545, 0, 0}},
    };
    for (const auto& d : damaged) {
        // Set anew on every round, because the rebuild in the round before emptied the table.
        ASSERT_EQ(dev->SetInfo(serial.data(), serial.size(), &one, QX_CACHE_INFO_VALID), QXR_OK);
        *header = d.header;
        std::uint32_t offset = 0;
        EXPECT_EQ(dev->Find(serial.data(), serial.size(), &offset), 0) << d.name;
        EXPECT_EQ(header->layoutVersion, kCacheLayoutVersion) << d.name;
        EXPECT_EQ(header->recordCount, 0u) << d.name;
        EXPECT_EQ(dev->SetInfo(serial.data(), serial.size(), &one, QX_CACHE_INFO_VALID), QXR_OK);
        EXPECT_EQ(dev->Find(serial.data(), serial.size(), &offset), 1) << d.name;
    }
}

// Any byte of a record changed by something other than its table: the record is dropped,
// so its key is read again from the card, and it is made again when set.
TEST_F(RecordCache, ARecordChangedOutsideItsTableIsDropped) {
    // Flips one bit at the first and last key bytes, the start of the value, four bytes into it,
    // and the last byte of the record. Each time, only that record is dropped and can be set
    // again.
    const std::string name = Name("Dev");
    ICache* dev = Make(CACHE_TYPE_DEV, name);
    ASSERT_NE(dev, nullptr);
    const Bytes serial = Key("CHECKEDSERIAL001");
    const Bytes other = Key("CHECKEDSERIAL002");
    const std::uint32_t one = 1;
    const std::uint16_t appId = 0x4F02;
    auto raw = Raw(name, 8);
    auto* table = static_cast<std::uint8_t*>(raw->Data());

    for (std::uint32_t at :
         {0u, kCacheKeySize - 1, kCacheValueOffset, kCacheValueOffset + 4, kCacheRecordSize - 1}) {
        SCOPED_TRACE(at);
        ASSERT_EQ(dev->SetInfo(serial.data(), serial.size(), &one, QX_CACHE_INFO_VALID), QXR_OK);
        ASSERT_EQ(dev->SetInfo(serial.data(), serial.size(), &appId, QX_CACHE_INFO_APPID), QXR_OK);
        ASSERT_EQ(dev->SetInfo(other.data(), other.size(), &one, QX_CACHE_INFO_VALID), QXR_OK);
        // Written directly, bypassing the cache, so the per-record check no longer matches.
        table[RecordOffset(0) + at] ^= 0x01;

        std::uint16_t read = 0;
        EXPECT_EQ(dev->GetInfoEx(RecordOffset(0), &read, QX_CACHE_INFO_APPID), QXR_INVALID_PARAM);
        EXPECT_EQ(dev->GetInfo(serial.data(), serial.size(), &read, QX_CACHE_INFO_APPID),
                  QXR_INVALID_PARAM);
        std::uint32_t offset = 0;
        EXPECT_EQ(dev->Find(other.data(), other.size(), &offset), 1) << "the others stay";
        // The untouched record keeps its position 1.
        EXPECT_EQ(offset, RecordOffset(1));
        ASSERT_EQ(dev->SetInfo(serial.data(), serial.size(), &appId, QX_CACHE_INFO_APPID), QXR_OK);
        EXPECT_EQ(dev->GetInfo(serial.data(), serial.size(), &read, QX_CACHE_INFO_APPID), QXR_OK);
        EXPECT_EQ(read, appId);
        // Clears the table so the next round again puts serial at position 0 and other at position
        // 1.
        ASSERT_EQ(dev->ClearAll(), QXR_OK);
    }

    // The same for the enciphered PIN records and the session-key entries.
    const std::string pinName = Name("PIN");
    ICache* pins = Make(CACHE_TYPE_PIN, pinName);
    ASSERT_NE(pins, nullptr);
    const std::uint8_t verified = 1;
    ASSERT_EQ(pins->SetInfo(serial.data(), serial.size(), &verified, QX_CACHE_INFO_PIN_VERIFIED),
              QXR_OK);
    auto pinRaw = Raw(pinName, 32);
    // A bit flipped inside the enciphered value must also make the PIN record unreadable.
    static_cast<std::uint8_t*>(pinRaw->Data())[RecordOffset(0) + kCacheValueOffset + 9] ^= 0x80;
    std::uint8_t flag = 0;
    EXPECT_EQ(pins->GetInfo(serial.data(), serial.size(), &flag, QX_CACHE_INFO_PIN_VERIFIED),
              QXR_INVALID_PARAM);

    const std::string keysName = Name("SessionKey");
    ICache* keys = Make(CACHE_TYPE_SESSION_KEY, keysName);
    ASSERT_NE(keys, nullptr);
    SessionKeyEntry entries[kSessionKeyEntryCount] = {};
    ASSERT_EQ(keys->SetInfo(serial.data(), serial.size(), entries, 0), QXR_OK);
    SessionKeyEntry owned{77, 1, 2, SESSION_KEY_LOADED, {}};
    // Changes made through UpdateSessionKeyEntry update the record's check, so the read that
    // follows still succeeds.
    ASSERT_EQ(keys->UpdateSessionKeyEntry(RecordOffset(0), SESSION_KEY_SET, &owned, 0, 0, 1),
              QXR_OK);
    ASSERT_EQ(keys->GetInfoEx(RecordOffset(0), entries, 0), QXR_OK);
    EXPECT_EQ(entries[1].processId, 77u) << "a change through the table keeps the record whole";
    auto keysRaw = Raw(keysName, 8);
    // Overwrites one byte of the entries directly, which must make the whole record unreadable.
    static_cast<std::uint8_t*>(keysRaw->Data())[RecordOffset(0) + kCacheValueOffset + 16] = 78;
    EXPECT_EQ(keys->GetInfoEx(RecordOffset(0), entries, 0), QXR_INVALID_PARAM);
}

// Bytes another process left where no table writes them: a free record that holds a value
// is not handed out by its offset, and a second record of a key goes when the key is looked
// up, so that removing the key forgets it.
TEST_F(RecordCache, AFilledFreeRecordAndASecondRecordOfAKeyAreDropped) {
    // Serial takes position 0 and other takes 1, which is then removed, so position 1 is free.
    const std::string name = Name("Dev");
    ICache* dev = Make(CACHE_TYPE_DEV, name);
    ASSERT_NE(dev, nullptr);
    const Bytes serial = Key("REPEATEDSERIAL01");
    const Bytes other = Key("REPEATEDSERIAL02");
    const std::uint32_t one = 1;
    ASSERT_EQ(dev->SetInfo(serial.data(), serial.size(), &one, QX_CACHE_INFO_VALID), QXR_OK);
    ASSERT_EQ(dev->SetInfo(other.data(), other.size(), &one, QX_CACHE_INFO_VALID), QXR_OK);
    ASSERT_EQ(dev->Remove(other.data(), other.size()), 1);
    auto raw = Raw(name, 8);
    auto* table = static_cast<std::uint8_t*>(raw->Data());

    // Value bytes written straight into the free record must not make it readable by offset; appId
    // stays 0.
    table[RecordOffset(1) + kCacheValueOffset] = 1;         // valid
    table[RecordOffset(1) + kCacheValueOffset + 4] = 0x42;  // application
    std::uint16_t appId = 0;
    EXPECT_EQ(dev->GetInfoEx(RecordOffset(1), &appId, QX_CACHE_INFO_APPID), QXR_INVALID_PARAM);
    EXPECT_EQ(appId, 0);

    // Copies record 0 and its check into position 1. The checks sit after the eight records, one
    // SharedRecordCheck each. Copying the check makes record 1 a well-formed duplicate, not a
    // changed record.
    std::memcpy(table + RecordOffset(1), table + RecordOffset(0), kCacheRecordSize);
    std::memcpy(table + CacheChecksOffset(8) + sizeof(SharedRecordCheck),
                table + CacheChecksOffset(8), sizeof(SharedRecordCheck));
    // Removes one record of the key; Find then meets the duplicate and drops it, so it returns 0.
    EXPECT_EQ(dev->Remove(serial.data(), serial.size()), 1);
    std::uint32_t offset = 0;
    EXPECT_EQ(dev->Find(serial.data(), serial.size(), &offset), 0);
    std::uint32_t valid = 1;
    EXPECT_EQ(dev->GetInfoEx(RecordOffset(1), &valid, QX_CACHE_INFO_VALID), QXR_OK);
    EXPECT_EQ(valid, 0u) << "the second record was freed";
}

// Leaves memory of a different size at the name, filled with 0x5A; the handle goes out of scope
// before Make. Make must still give a working table whose first key lands at position 0.
TEST_F(RecordCache, TableLeftWithASmallerLayoutIsMadeAgain) {
    const std::string name = Name("Dev");
    {
        std::unique_ptr<CNamedSharedMemory> old;
        bool created = false;
        ASSERT_EQ(CNamedSharedMemory::OpenOrCreate(name, 4368, &old, &created), QXR_OK);
        std::memset(old->Data(), 0x5A, 4368);
    }
    ICache* dev = Make(CACHE_TYPE_DEV, name);
    ASSERT_NE(dev, nullptr);
    const Bytes serial = Key("LAYOUTSERIAL0001");
    const std::uint32_t one = 1;
    EXPECT_EQ(dev->SetInfo(serial.data(), serial.size(), &one, QX_CACHE_INFO_VALID), QXR_OK);
    std::uint32_t offset = 0;
    EXPECT_EQ(dev->Find(serial.data(), serial.size(), &offset), 1);
    EXPECT_EQ(offset, RecordOffset(0));
}

// CreateCache leaves an already non-null pointer as it is, even for another name and type. A type
// past CACHE_TYPE_DEV_IDENTITY leaves a null pointer null.
TEST_F(RecordCache, CreateCacheKeepsAnExistingHolderAndRefusesUnknownTypes) {
    ICache* dev = Make(CACHE_TYPE_DEV, Name("Dev"));
    ICache* same = dev;
    ICache::CreateCache(&same, Name("Other").c_str(), CACHE_TYPE_PIN);
    EXPECT_EQ(same, dev);
    ICache* unknown = nullptr;
    ICache::CreateCache(&unknown, Name("Unknown").c_str(), CACHE_TYPE_DEV_IDENTITY + 1);
    EXPECT_EQ(unknown, nullptr);
}

}  // namespace
