// The small-file cache over the device layer's own file operations on the virtual key.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "FormattedKey.h"
#include "device/cache/FileInAppCache.h"
#include "support/ChildProcess.h"

namespace {

// Ten records of 265 bytes make the 2650-byte file, so record indices run from 0 to 9.
constexpr std::uint16_t kRecordFile = 0xEF02;
constexpr std::uint32_t kRecordSize = 265;
constexpr std::uint32_t kFullLength = 2650;
const std::string kSerial = "0102030405060708";

// Byte i is seed + 3·i, wrapped to 8 bits. Seed 1 gives 1, 4, 7, …, so neighbouring records differ
// and a read at the wrong offset shows up.
Bytes Pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 3);
    return bytes;
}

// The caller keeps offset + length within bytes; nothing here checks it.
Bytes Part(const Bytes& bytes, std::size_t offset, std::size_t length) {
    return Bytes(bytes.begin() + offset, bytes.begin() + offset + length);
}

// The cache's shared objects carry a prefix of this process, so parallel tests don't meet.
class FileCacheOnKey : public FormattedKey {
protected:
    // The prefix extends any inherited one with "fck", the process id and "_", so pid 4242 gives
    // "fck4242_". The inherited value is kept so TearDown can put it back.
    void SetUp() override {
        if (const char* inherited = std::getenv("QXK_NAME_PREFIX")) m_inheritedPrefix = inherited;
        const std::string prefix = m_inheritedPrefix + "fck" + std::to_string(::getpid()) + "_";
        ::setenv("QXK_NAME_PREFIX", prefix.c_str(), 1);
        FormattedKey::SetUp();
    }
    // The shared memory and mutex are removed while this test's prefix is still set, so the names
    // removed are the ones this test made. Only after that is the environment restored.
    void TearDown() override {
        FormattedKey::TearDown();
        CNamedSharedMemory::Remove(kFileInAppCacheName);
        CNamedMutex::Remove(kFileInAppMutexName);
        if (m_inheritedPrefix.empty())
            ::unsetenv("QXK_NAME_PREFIX");
        else
            ::setenv("QXK_NAME_PREFIX", m_inheritedPrefix.c_str(), 1);
    }

    // The record through the cache, and how many block reads reached the card for it.
    static QXR ReadRecord(IDevice* device, CVirtualCardDevice* transport, std::uint32_t index,
                          Bytes* record, std::size_t* cardReads) {
        // The exchange log is cleared first, so the count covers only this one read.
        transport->ForgetExchanges();
        record->assign(kRecordSize, 0);
        std::uint32_t length = kRecordSize;
        // The record's offset is index · 265, so index 2 reads bytes 530 to 794. kFullLength gives
        // the cache the whole file's length.
        const QXR status = CFileInAppShareMemory::GetInstance()->GetFileInApp(
            device, kSerial.data(), kSerial.size(), kAppId, kRecordFile, record->data(),
            index * kRecordSize, &length, kFullLength);
        *cardReads = 0;
        // Block reads are counted by the second byte of each command sent during the read.
        for (const CardExchange& exchange : transport->Exchanges())
            if (exchange.command[1] == 0xB0) ++*cardReads;
        return status;
    }

    std::string m_inheritedPrefix;
};

TEST_P(FileCacheOnKey, RecordsAreReadFromTheKeyOnceAndAWriteReachesTheKeyAndAnotherProcess) {
    const Bytes records = Pattern(kFullLength, 1);
    // The whole file is written to the key first, so the cache reads known content.
    ASSERT_EQ(
        m_pDevice->WriteFile(kRecordFile, 0, records.data(), kFullLength, FILE_TRANSFER_PLAIN),
        QXR_OK);

    Bytes record;
    std::size_t cardReads = 0;
    ASSERT_EQ(ReadRecord(m_pDevice, m_pTransport, 2, &record, &cardReads), QXR_OK);
    EXPECT_EQ(record, Part(records, 2 * kRecordSize, kRecordSize));
    // 2650 bytes in 240-byte blocks is 11 full blocks plus one of 10 bytes, which makes 12.
    EXPECT_EQ(cardReads, 12u) << "the whole file, in blocks of 240 bytes";
    ASSERT_EQ(ReadRecord(m_pDevice, m_pTransport, 9, &record, &cardReads), QXR_OK);
    EXPECT_EQ(record, Part(records, 9 * kRecordSize, kRecordSize));
    // Record 9 comes from the copy kept by the first read.
    EXPECT_EQ(cardReads, 0u);

    const Bytes written = Pattern(kRecordSize, 0x80);
    // This writes record 1, at offset 265, through the cache. The next line checks that the bytes
    // reached the key itself.
    ASSERT_EQ(CFileInAppShareMemory::GetInstance()->WriteFileInApp(
                  m_pDevice, kSerial.data(), kSerial.size(), kAppId, kRecordFile, written.data(),
                  kRecordSize, kRecordSize),
              QXR_OK);
    EXPECT_EQ(Part(CardFile(kAppId, kRecordFile)->Content(), kRecordSize, kRecordSize), written);

    // The child expects the written record 1 with no card reads. Status 1 means a failed or wrong
    // read, and 2 means the card was asked.
    ChildProcess other([&] {
        CFileInAppShareMemory::ReleaseInstance();  // maps the table by name itself
        Bytes got;
        std::size_t reads = 0;
        if (ReadRecord(m_pDevice, m_pTransport, 1, &got, &reads) != QXR_OK || got != written)
            return 1;
        return reads == 0 ? 0 : 2;
    });
    EXPECT_EQ(other.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Profiles, FileCacheOnKey, AllProfiles(), KeySetupName);

}  // namespace
