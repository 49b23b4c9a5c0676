/*
 * Tests for the shared small-file cache and the large-file cache, run against an in-memory card
 * that counts every read and write, so each test can tell whether bytes came from a kept copy or
 * from the card. Every test gets a name prefix of its own for the caches' named shared memory and
 * mutexes. Forked children inherit that prefix and map the same table, which lets one process's
 * reads, writes and removals be checked from another. The card's shared count of file changes is
 * reset to 1 for each test, and the cases move it to show when a kept copy may still serve a read.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "FileStoreDevice.h"
#include "device/DeviceLayer.h"
#include "device/cache/FileInAppCache.h"
#include "platform/Log.h"
#include "platform/NamedObjects.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Two applications let a removal scoped to one of them be told apart from a removal of the whole
// key.
constexpr std::uint16_t kApp = 0x3F01;
constexpr std::uint16_t kOtherApp = 0x3F02;
constexpr std::uint16_t kRecordFile = 0xEF02;
constexpr std::uint32_t kRecordSize = 265;
constexpr std::uint32_t kFullLength = 2650;
const std::string kSerial = "0102030405060708";
// A second key serial, which a removal scoped to kSerial must leave untouched.
const std::string kOtherSerial = "A1B2C3D4E5F60718";

// Byte i is seed + 7·i, wrapped to 8 bits. Two seeds one apart therefore differ in every byte,
// which the fresh-read test relies on.
Bytes Pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

Bytes Part(const Bytes& bytes, std::size_t offset, std::size_t length) {
    return Bytes(bytes.begin() + offset, bytes.begin() + offset + length);
}

// Each test has shared objects of its own, removed when it ends; children made with fork
// inherit the names.
class FileCacheTest : public testing::Test {
protected:
    // The static counter makes each test of a process unique, so the third test of pid 4242 uses
    // "fc4242-3_". The card's file and the change count are reset because the count sits in shared
    // memory and an earlier test may have moved it or set it to 0.
    void SetUp() override {
        static int s_tests = 0;
        if (const char* inherited = std::getenv("QXK_NAME_PREFIX")) m_inheritedPrefix = inherited;
        const std::string prefix = m_inheritedPrefix + "fc" + std::to_string(::getpid()) + "-" +
                                   std::to_string(++s_tests) + "_";
        ::setenv("QXK_NAME_PREFIX", prefix.c_str(), 1);
        m_card.files[kRecordFile] = Pattern(kFullLength, 1);
        CFileStoreDevice::FileChanges() = 1;
    }

    // The device layer is detached first. Both caches' objects are then removed under this test's
    // prefix before the inherited prefix is restored.
    void TearDown() override {
        UtilityAttachDetach(DEVICE_LAYER_DETACH);
        CNamedSharedMemory::Remove(kFileInAppCacheName);
        CNamedSharedMemory::Remove(kLargeFileInAppCacheName);
        CNamedMutex::Remove(kFileInAppMutexName);
        CNamedMutex::Remove(kLargeFileInAppMutexName);
        if (m_inheritedPrefix.empty())
            ::unsetenv("QXK_NAME_PREFIX");
        else
            ::setenv("QXK_NAME_PREFIX", m_inheritedPrefix.c_str(), 1);
    }

    static IFileInAppShareMemory* Cache() { return CFileInAppShareMemory::GetInstance(); }

    // out is sized to the request. The length the cache returns goes into a local and is not
    // passed back, so callers compare the whole buffer.
    static QXR Read(CFileStoreDevice& card, std::uint16_t fileId, std::uint32_t offset,
                    std::uint32_t length, Bytes* out, std::uint32_t fullLength = kFullLength,
                    const std::string& serial = kSerial, std::uint16_t appId = kApp) {
        out->assign(length, 0);
        return Cache()->GetFileInApp(&card, serial.data(), serial.size(), appId, fileId,
                                     out->data(), offset, &length, fullLength);
    }

    static QXR Write(CFileStoreDevice& card, std::uint16_t fileId, std::uint32_t offset,
                     const Bytes& data, const std::string& serial = kSerial) {
        return Cache()->WriteFileInApp(&card, serial.data(), serial.size(), kApp, fileId,
                                       data.data(), offset, data.size());
    }

    // The record at index i as the card holds it.
    Bytes CardRecord(std::uint32_t i) {
        return Part(m_card.files[kRecordFile], i * kRecordSize, kRecordSize);
    }

    std::string m_inheritedPrefix;
    CFileStoreDevice m_card;
};

TEST_F(FileCacheTest, UncachedRecordIsReadWholeOnceAndServedToAnotherProcessFromMemory) {
    Bytes record;
    ASSERT_EQ(Read(m_card, kRecordFile, 2 * kRecordSize, kRecordSize, &record), QXR_OK);
    EXPECT_EQ(record, CardRecord(2));
    // One card read brings in the whole 2650-byte file.
    EXPECT_EQ(m_card.reads, 1);
    ASSERT_EQ(Read(m_card, kRecordFile, 9 * kRecordSize, kRecordSize, &record), QXR_OK);
    EXPECT_EQ(record, CardRecord(9));
    EXPECT_EQ(m_card.reads, 1) << "the whole file was kept";

    const Bytes expected = CardRecord(2);
    // The child's card holds 0xEE throughout. A read served from the card would therefore fail the
    // comparison with status 2, and any card read at all gives status 3.
    ChildProcess other([&] {
        CFileInAppShareMemory::ReleaseInstance();  // this process maps the table itself
        CFileStoreDevice card;
        card.files[kRecordFile] = Bytes(kFullLength, 0xEE);
        Bytes got;
        if (Read(card, kRecordFile, 2 * kRecordSize, kRecordSize, &got) != QXR_OK) return 1;
        if (got != expected) return 2;
        return card.reads == 0 ? 0 : 3;
    });
    EXPECT_EQ(other.Wait(), 0);
}

// A file that another program deleted after its caller found it listed is a race the caller
// handles: its read leaves no line in a log kept at the error level, which any other failed
// read of the card does.
TEST_F(FileCacheTest, OnlyAReadThatFoundNoFileIsLoggedBelowTheErrorLevel) {
    // Each row gives the status the card read returns and how many lines the error-level log must
    // then hold.
    const struct {
        QXR answer;
        std::size_t errorLines;
    } cases[] = {{QXR_SW_FILE_NOT_FOUND, 0}, {QXR_FILE_NOT_EXIST, 0}, {QXR_DEVICE_ERROR, 1}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.answer);
        const TempFolder logs;
        // The logger is rebuilt for every row, so each status writes into an empty folder at level
        // LOG_ERR.
        CLogger::DestroyInstance();
        CLogger::GetInstance()->Configure(logs.Path().c_str(), "QXK_T", 0, 1, LOG_ERR, true);
        Bytes out(kRecordSize);
        std::uint32_t length = kRecordSize;
        // The last argument stands in for the card read and returns the row's status. GetFileInApp
        // must pass that status back unchanged.
        EXPECT_EQ(Cache()->GetFileInApp(&m_card, kSerial.data(), kSerial.size(), kApp, kRecordFile,
                                        out.data(), 0, &length, kFullLength,
                                        [&](std::uint8_t*, std::uint32_t*) { return row.answer; }),
                  row.answer);
        // The logger is destroyed before its file is opened, so the test reads the file only after
        // the logger has finished with it.
        CLogger::DestroyInstance();
        std::vector<std::string> lines;
        std::ifstream log(logs.Path() / "QXK_T_0.log");
        for (std::string line; std::getline(log, line);) lines.push_back(line);
        EXPECT_EQ(lines.size(), row.errorLines);
    }
}

TEST_F(FileCacheTest, WriteThroughTheCacheIsSeenByAnotherProcessWithoutReadingTheCard) {
    Bytes record;
    // This first read keeps the whole file, so the later checks on records 0 and 9 test the copy.
    ASSERT_EQ(Read(m_card, kRecordFile, 0, kRecordSize, &record), QXR_OK);
    const Bytes before0 = CardRecord(0);
    const Bytes before9 = CardRecord(9);
    const Bytes written = Pattern(kRecordSize, 0x80);

    // The child releases its inherited instance and waits until the parent's write has finished.
    SignalPipe writeDone;
    ChildProcess other([&] {
        CFileInAppShareMemory::ReleaseInstance();
        if (!writeDone.WaitForSignal()) return 1;
        CFileStoreDevice card;  // would answer the card's old content
        card.files[kRecordFile] = Pattern(kFullLength, 1);
        Bytes got;
        if (Read(card, kRecordFile, kRecordSize, kRecordSize, &got) != QXR_OK || got != written)
            return 2;
        if (Read(card, kRecordFile, 0, kRecordSize, &got) != QXR_OK || got != before0) return 3;
        if (Read(card, kRecordFile, 9 * kRecordSize, kRecordSize, &got) != QXR_OK ||
            got != before9) {
            // Record 9 ends at byte 2650. A copy cut short by the write at record 1 would fail
            // here.
            return 4;  // the copy keeps its length
        }
        return card.reads == 0 ? 0 : 5;
    });
    // The write lands after the fork, so the child can only see it through the shared table.
    ASSERT_EQ(Write(m_card, kRecordFile, kRecordSize, written), QXR_OK);
    EXPECT_EQ(CardRecord(1), written);
    writeDone.Signal();
    EXPECT_EQ(other.Wait(), 0);
}

// After each of these writes the next read must give the card's bytes, whatever the cache
// held before.
TEST_F(FileCacheTest, WritesTheCopyCannotHoldLeaveNoWrongBytesBehind) {
    // In the second case, a copy of 1000 bytes is met by a write covering bytes 900 to 1099, which
    // crosses its end. In the third, the card keeps 265 / 2 = 132 bytes before it fails with the
    // case's status.
    const struct {
        const char* name;
        std::uint32_t cachedLength;  // 0: not cached before the write
        std::uint32_t offset;
        std::uint32_t length;
        QXR cardFailure;
        QXR expected;
    } cases[] = {
        {"file not cached", 0, kRecordSize, kRecordSize, QXR_OK, QXR_OK},
        {"write past the cached length", 1000, 900, 200, QXR_OK, QXR_OK},
        {"card write fails half way", kFullLength, 0, kRecordSize, 0xC0006581, 0xC0006581},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_card.files[kRecordFile] = Pattern(kFullLength, 1);
        Bytes got;
        if (c.cachedLength != 0) {
            // A 100-byte read, with fullLength set to the case's cached length, leaves a copy of
            // exactly that length.
            ASSERT_EQ(Read(m_card, kRecordFile, 0, 100, &got, c.cachedLength), QXR_OK);
        }
        m_card.failNextWrite = c.cardFailure;
        EXPECT_EQ(Write(m_card, kRecordFile, c.offset, Pattern(c.length, 0x40)), c.expected);

        // Whatever the write did to the copy, exactly one card read must follow it.
        const int readsBefore = m_card.reads;
        ASSERT_EQ(Read(m_card, kRecordFile, 0, 1200, &got), QXR_OK);
        EXPECT_EQ(got, Part(m_card.files[kRecordFile], 0, 1200));
        EXPECT_EQ(m_card.reads, readsBefore + 1) << "read again from the card";
        // App 0 removes every entry of the serial, so the next case starts uncached.
        ASSERT_EQ(Cache()->RemoveFileInApp(kSerial.data(), kSerial.size(), 0), QXR_OK);
    }
}

// A copy is used only while the key's count of file changes stands where the copy was read
// or written: after each of these the next read gives the card's bytes, read once, and a copy
// kept again serves the read after it where the key keeps a count.
TEST_F(FileCacheTest, ACopyServesOnlyWhileTheKeysFileChangesStandWhereItWasStamped) {
    const Bytes written = Pattern(kRecordSize, 0x60);
    const Bytes otherUsers = Pattern(kRecordSize, 0x70);
    // Another user's write, which moves the count but not this user's copy.
    const auto writeOfAnotherUser = [&] {
        // The count is moved and record 3 patched directly, so this device's own write count stays
        // where it was.
        ++CFileStoreDevice::FileChanges();
        std::copy(otherUsers.begin(), otherUsers.end(),
                  m_card.files[kRecordFile].begin() + 3 * kRecordSize);
    };
    // kept tells whether the copy made by the fresh read serves the third read. With the count at
    // 0, every read goes to the card.
    const struct {
        const char* name;
        std::function<void()> change;
        bool kept;
    } cases[] = {
        {"another user wrote a record", writeOfAnotherUser, true},
        {"the key keeps no count", [] { CFileStoreDevice::FileChanges() = 0; }, false},
        {"another user wrote while this process wrote",
         [&] {
             // This runs after the device has already moved the count for this process's own
             // write, so one write moves it twice.
             m_card.duringNextWrite = writeOfAnotherUser;
             ASSERT_EQ(Write(m_card, kRecordFile, kRecordSize, written), QXR_OK);
         },
         true},
        {"this process wrote while a stopped process kept the table's lock",
         [&] {
             // The child takes the table's lock and keeps it until resumed, so this process writes
             // while the table is locked by another.
             SignalPipe locked, resume;
             ChildProcess stopped([&] {
                 if (Cache()->Lock() != QXR_OK) return 1;
                 locked.Signal();
                 const bool resumed = resume.WaitForSignal();
                 Cache()->Unlock();
                 return resumed ? 0 : 2;
             });
             ASSERT_TRUE(locked.WaitForSignal());
             EXPECT_EQ(Write(m_card, kRecordFile, kRecordSize, written), QXR_OK)
                 << "the card took the write";
             resume.Signal();
             EXPECT_EQ(stopped.Wait(), 0);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Count, card and table are reset before each case, and the full read that follows stamps
        // a new copy.
        CFileStoreDevice::FileChanges() = 1;
        m_card.files[kRecordFile] = Pattern(kFullLength, 1);
        ASSERT_EQ(Cache()->RemoveFileInApp(kSerial.data(), kSerial.size(), 0), QXR_OK);
        Bytes got;
        ASSERT_EQ(Read(m_card, kRecordFile, 0, kFullLength, &got), QXR_OK);
        c.change();

        const int readsBefore = m_card.reads;
        ASSERT_EQ(Read(m_card, kRecordFile, 0, kFullLength, &got), QXR_OK);
        EXPECT_EQ(got, m_card.files[kRecordFile]);
        EXPECT_EQ(m_card.reads, readsBefore + 1) << "read again from the card";
        ASSERT_EQ(Read(m_card, kRecordFile, 0, kFullLength, &got), QXR_OK);
        EXPECT_EQ(got, m_card.files[kRecordFile]);
        EXPECT_EQ(m_card.reads, readsBefore + (c.kept ? 1 : 2));
    }
}

TEST_F(FileCacheTest, FullTableLongFileOrLongSerialStepAsideAndTheCardAccessStillSucceeds) {
    Bytes got;
    // This fills every entry with a 100-byte file at ids 0x1000 + i, each of them kept by its
    // read.
    for (std::uint16_t i = 0; i < kFileInAppEntryCount; ++i) {
        m_card.files[0x1000 + i] = Pattern(100, static_cast<std::uint8_t>(i));
        ASSERT_EQ(Read(m_card, 0x1000 + i, 0, 100, &got, 100), QXR_OK);
    }
    // One character longer than the key field.
    const std::string longSerial(kFileCacheKeySize + 1, 'S');
    const struct {
        const char* name;
        std::uint16_t fileId;
        std::uint32_t fileLength;
        std::string serial;
    } cases[] = {
        {"a file more than the table holds", 0x2000, 100, kSerial},
        {"a file longer than an entry", 0x2001, kFileInAppMaxLength + 1, kSerial},
        {"a serial number longer than the key field", kRecordFile, kFullLength, longSerial},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fileId != kRecordFile) m_card.files[c.fileId] = Pattern(c.fileLength, 9);
        // For the long file and the long serial, the table is emptied first, so its size or its
        // serial is the only thing that can stop it being kept. The first case keeps the table
        // full.
        if (c.fileLength > kFileInAppMaxLength || c.serial != kSerial) {
            ASSERT_EQ(Cache()->RemoveFileInApp(kSerial.data(), kSerial.size(), 0), QXR_OK);
        }
        const int readsBefore = m_card.reads;
        // Each round reads the last 50 bytes, at offset fileLength − 50. Both rounds must reach
        // the card.
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(Read(m_card, c.fileId, c.fileLength - 50, 50, &got, c.fileLength, c.serial),
                      QXR_OK);
            EXPECT_EQ(got, Part(m_card.files[c.fileId], c.fileLength - 50, 50));
        }
        EXPECT_EQ(m_card.reads, readsBefore + 2) << "nothing was kept";

        const Bytes data = Pattern(10, 0x33);
        // The write reaches the card even when nothing is cached.
        EXPECT_EQ(Write(m_card, c.fileId, 0, data, c.serial), QXR_OK);
        EXPECT_EQ(Part(m_card.files[c.fileId], 0, 10), data);
    }
}

TEST_F(FileCacheTest, RemovingAKeyInOneProcessPurgesItsFilesForTheOthers) {
    Bytes got;
    // This keeps four entries, one for each serial and app, with one card read for each.
    for (const std::string* serial : {&kSerial, &kOtherSerial}) {
        for (std::uint16_t app : {kApp, kOtherApp})
            ASSERT_EQ(Read(m_card, kRecordFile, 0, 10, &got, kFullLength, *serial, app), QXR_OK);
    }
    ASSERT_EQ(m_card.reads, 4);
    // Returns how many card reads one 10-byte read took: 0 when served from a copy, 1 when read
    // from the card.
    auto readsFor = [&](const std::string& serial, std::uint16_t app) {
        const int before = m_card.reads;
        EXPECT_EQ(Read(m_card, kRecordFile, 0, 10, &got, kFullLength, serial, app), QXR_OK);
        return m_card.reads - before;
    };

    ChildProcess removeOneApp([&] {
        return Cache()->RemoveFileInApp(kSerial.data(), kSerial.size(), kOtherApp) == QXR_OK ? 0
                                                                                             : 1;
    });
    ASSERT_EQ(removeOneApp.Wait(), 0);
    EXPECT_EQ(readsFor(kSerial, kApp), 0);
    // This read keeps kSerial's kOtherApp entry again, so the removal of the whole key below has
    // two entries to purge.
    EXPECT_EQ(readsFor(kSerial, kOtherApp), 1);

    // App 0 removes every entry of kSerial, while kOtherSerial's entries stay.
    ChildProcess removeTheKey([&] {
        return Cache()->RemoveFileInApp(kSerial.data(), kSerial.size(), 0) == QXR_OK ? 0 : 1;
    });
    ASSERT_EQ(removeTheKey.Wait(), 0);
    EXPECT_EQ(readsFor(kSerial, kApp), 1);
    EXPECT_EQ(readsFor(kSerial, kOtherApp), 1);
    EXPECT_EQ(readsFor(kOtherSerial, kApp), 0);
    EXPECT_EQ(readsFor(kOtherSerial, kOtherApp), 0);
}

TEST_F(FileCacheTest, CardReadThatRacedAWriteIsNotKept) {
    const Bytes newRecord = Pattern(kRecordSize, 0x55);
    // Another writer changes the file after this read took the card's old bytes.
    m_card.afterNextRead = [&] { ASSERT_EQ(Write(m_card, kRecordFile, 0, newRecord), QXR_OK); };
    Bytes got;
    ASSERT_EQ(Read(m_card, kRecordFile, 0, kRecordSize, &got), QXR_OK);
    EXPECT_EQ(got, Pattern(kRecordSize, 1)) << "what the card held when it was read";
    ASSERT_EQ(Read(m_card, kRecordFile, 0, kRecordSize, &got), QXR_OK);
    EXPECT_EQ(got, newRecord);
    // The second read must reach the card, since the first read's bytes were older than the write.
    EXPECT_EQ(m_card.reads, 2);
}

TEST_F(FileCacheTest, ACardChangedWhileNoProcessHeldTheCacheIsReadFresh) {
    // The child reads and ends. The parent then changes the card's bytes directly, without a write
    // and without moving the count.
    ChildProcess earlier([&] {
        Bytes got;
        return Read(m_card, kRecordFile, 0, 10, &got) == QXR_OK ? 0 : 1;
    });
    ASSERT_EQ(earlier.Wait(), 0);
    m_card.files[kRecordFile] = Pattern(kFullLength, 2);

    Bytes got;
    ASSERT_EQ(Read(m_card, kRecordFile, 0, 10, &got), QXR_OK);
    EXPECT_EQ(got, Part(m_card.files[kRecordFile], 0, 10));
    EXPECT_EQ(m_card.reads, 1);
}

TEST_F(FileCacheTest, ProcessDyingWithTheLockOrADamagedTableLeaveTheCacheEmpty) {
    Bytes got;
    ASSERT_EQ(Read(m_card, kRecordFile, 0, 10, &got), QXR_OK);
    // The child returns while still holding the lock. The parent's next read must still succeed,
    // and it finds the table cleared.
    ChildProcess dies([&] {
        return Cache()->Lock() == QXR_OK ? 0 : 1;  // ends holding it
    });
    ASSERT_EQ(dies.Wait(), 0);
    ASSERT_EQ(Read(m_card, kRecordFile, 0, 10, &got), QXR_OK);
    EXPECT_EQ(m_card.reads, 2) << "the table was cleared";

    std::unique_ptr<CNamedSharedMemory> raw;
    // The table is opened raw at its full size. The first entry after the header is the record
    // file's entry.
    ASSERT_EQ(CNamedSharedMemory::Open(
                  kFileInAppCacheName,
                  sizeof(FileTableHeader) + kFileInAppEntryCount * sizeof(FileInAppEntry), &raw),
              QXR_OK);
    auto* entry = reinterpret_cast<FileInAppEntry*>(static_cast<std::uint8_t*>(raw->Data()) +
                                                    sizeof(FileTableHeader));
    ASSERT_EQ(entry->id.used, 1u);
    // The entry is given a length that does not match what was kept.
    entry->fileLength = 60000;
    ASSERT_EQ(Read(m_card, kRecordFile, 2600, 50, &got), QXR_OK);
    EXPECT_EQ(got, Part(m_card.files[kRecordFile], 2600, 50));
    EXPECT_EQ(m_card.reads, 3) << "a damaged entry is dropped";

    // The copy kept by the previous read serves this one.
    ASSERT_EQ(Read(m_card, kRecordFile, 2600, 50, &got), QXR_OK);
    EXPECT_EQ(m_card.reads, 3) << "the entry read again is kept";
    // Byte 2610 lies inside the requested range of 2600 to 2649.
    entry->content[2610] ^= 0x01;
    ASSERT_EQ(Read(m_card, kRecordFile, 2600, 50, &got), QXR_OK);
    EXPECT_EQ(got, Part(m_card.files[kRecordFile], 2600, 50));
    EXPECT_EQ(m_card.reads, 4) << "a byte changed outside the table";

    // A different layout version in the header.
    static_cast<FileTableHeader*>(raw->Data())->layoutVersion = 7;
    ASSERT_EQ(Read(m_card, kRecordFile, 0, 10, &got), QXR_OK);
    EXPECT_EQ(m_card.reads, 5) << "a foreign header empties the table";
}

TEST_F(FileCacheTest, RequestsOutsideTheFileAreRefusedBeforeTheCardIsAsked) {
    // Each row must be refused with no card access. 0xFFFFFFF8 + 10 wraps in 32 bits to 2, so a
    // check on that sum alone would pass the offset.
    Bytes out(100);
    const struct {
        const char* name;
        std::uint32_t serialLength;
        std::uint32_t offset;
        std::uint32_t length;
        std::uint32_t fullLength;
        bool device;
    } refused[] = {
        {"no serial number", 0, 0, 10, kFullLength, true},
        {"nothing to read", 16, 0, 0, kFullLength, true},
        {"beyond the full length", 16, kFullLength - 5, 10, kFullLength, true},
        {"offset wrapping around", 16, 0xFFFFFFF8, 10, kFullLength, true},
        {"no device", 16, 0, 10, kFullLength, false},
    };
    for (const auto& r : refused) {
        std::uint32_t length = r.length;
        EXPECT_EQ(
            Cache()->GetFileInApp(r.device ? &m_card : nullptr, kSerial.data(), r.serialLength,
                                  kApp, kRecordFile, out.data(), r.offset, &length, r.fullLength),
            QXR_INVALID_PARAM)
            << r.name;
    }
    EXPECT_EQ(m_card.reads, 0);

    // The card holds less than the caller thought: what it holds is kept and served; a
    // refused write drops the copy, since the cache cannot tell what reached the card.
    m_card.files[kRecordFile].resize(1000);
    Bytes got;
    EXPECT_EQ(Read(m_card, kRecordFile, 990, 20, &got), QXR_INVALID_PARAM);
    EXPECT_EQ(Read(m_card, kRecordFile, 990, 10, &got), QXR_OK);
    EXPECT_EQ(got, Part(m_card.files[kRecordFile], 990, 10));
    EXPECT_EQ(Write(m_card, kRecordFile, 995, Bytes(10, 1)), QXR_DATA_LEN_RANGE);
    EXPECT_EQ(Read(m_card, kRecordFile, 990, 10, &got), QXR_OK);
    EXPECT_EQ(got, Part(m_card.files[kRecordFile], 990, 10));
    // One card read for the refused 20-byte read and one for the read after the dropped copy.
    EXPECT_EQ(m_card.reads, 2);
}

TEST_F(FileCacheTest, WithoutSharedObjectsBothCachesExistAndAnswerNotInitialized) {
    ::setenv("QXK_NAME_PREFIX", std::string(300, 'x').c_str(), 1);  // no such names
    IFileInAppShareMemory* files = CFileInAppShareMemory::GetInstance();
    ILargeFileInAppShareMemory* large = CLargeFileInAppShareMemory::GetInstance();
    ASSERT_NE(files, nullptr);
    ASSERT_NE(large, nullptr);
    Bytes out(10);
    std::uint32_t length = 10;
    const char* serial = kSerial.data();
    EXPECT_EQ(files->GetFileInApp(&m_card, serial, 16, kApp, kRecordFile, out.data(), 0, &length,
                                  kFullLength),
              QXR_NOT_INITIALIZED);
    EXPECT_EQ(files->WriteFileInApp(&m_card, serial, 16, kApp, kRecordFile, out.data(), 0, 10),
              QXR_NOT_INITIALIZED);
    EXPECT_EQ(files->RemoveFileInApp(serial, 16, 0), QXR_NOT_INITIALIZED);
    EXPECT_EQ(files->Lock(), QXR_NOT_INITIALIZED);
    EXPECT_EQ(large->ReadFile(&m_card, serial, 16, kApp, kRecordFile, out.data(), &length),
              QXR_NOT_INITIALIZED);
    EXPECT_EQ(
        large->ReadLengthPrefixedFile(&m_card, serial, 16, kApp, kRecordFile, nullptr, &length),
        QXR_NOT_INITIALIZED);
    EXPECT_EQ(large->Invalidate(serial, 16, 0), QXR_NOT_INITIALIZED);
    EXPECT_EQ(large->DeleteFile(&m_card, serial, 16, kApp, kRecordFile), QXR_NOT_INITIALIZED);
    EXPECT_EQ(large->Lock(), QXR_NOT_INITIALIZED);
    // No call touched the card, and DeleteFile left the file in place.
    EXPECT_EQ(m_card.reads + m_card.writes, 0);
    EXPECT_EQ(m_card.files.count(kRecordFile), 1u);
    // The second call returns the same instance.
    EXPECT_EQ(CFileInAppShareMemory::GetInstance(), files) << "made once";
}

TEST_F(FileCacheTest, LengthPrefixedFileGivesTheContentAfterItsPrefix) {
    ILargeFileInAppShareMemory* large = CLargeFileInAppShareMemory::GetInstance();
    constexpr std::uint16_t kCertFile = 0x2F51;
    // The prefix bytes 0x01 and 0x02 read as 0x0102, which is 258, the length of the content that
    // follows. Padding of 0xFF takes the file to 400 bytes.
    Bytes file = {0x01, 0x02};
    const Bytes content = Pattern(258, 3);
    file.insert(file.end(), content.begin(), content.end());
    file.resize(400, 0xFF);
    m_card.files[kCertFile] = file;
    auto read = [&](std::uint8_t* out, std::uint32_t* length) {
        return large->ReadLengthPrefixedFile(&m_card, kSerial.data(), kSerial.size(), kApp,
                                             kCertFile, out, length);
    };

    std::uint32_t length = 0;
    // With no buffer, only the length is returned.
    EXPECT_EQ(read(nullptr, &length), QXR_OK);
    EXPECT_EQ(length, 258u);
    Bytes out(300);
    // One byte short is refused, and the length needed, 258, is returned.
    length = 257;
    EXPECT_EQ(read(out.data(), &length), QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 258u);
    length = out.size();
    EXPECT_EQ(read(out.data(), &length), QXR_OK);
    ASSERT_EQ(length, 258u);
    EXPECT_EQ(Part(out, 0, 258), content);

    const struct {
        const char* name;
        Bytes file;
    } incompleteFiles[] = {
        {"shorter than its prefix says", Part(file, 0, 200)},
        {"shorter than a prefix", {0x01}},
        {"a prefix of 0, as a file made but never completed", Bytes(400, 0x00)},
    };
    // Case one: 200 bytes is less than the 2 + 258 = 260 the prefix asks for.
    for (const auto& s : incompleteFiles) {
        m_card.files[kCertFile] = s.file;
        length = out.size();
        EXPECT_EQ(read(out.data(), &length), QXR_INVALID_DATA) << s.name;
    }
}

TEST_F(FileCacheTest, LargeFilesAreReadWrittenAndDeletedOnTheCardEveryTime) {
    ILargeFileInAppShareMemory* large = CLargeFileInAppShareMemory::GetInstance();
    constexpr std::uint16_t kConfigFile = 0x5E00;
    m_card.files[kConfigFile] = Pattern(880, 5);
    const char* serial = kSerial.data();

    Bytes out(880);
    // The large cache keeps nothing, so both rounds read the card.
    for (int round = 0; round < 2; ++round) {
        std::uint32_t length = 880;
        ASSERT_EQ(large->ReadFile(&m_card, serial, 16, kApp, kConfigFile, out.data(), &length),
                  QXR_OK);
        EXPECT_EQ(out, m_card.files[kConfigFile]);
    }
    EXPECT_EQ(m_card.reads, 2);

    const Bytes entry = Pattern(44, 0x70);
    ASSERT_EQ(large->WriteFileAt(&m_card, serial, 16, kApp, kConfigFile, entry.data(), 44, 44),
              QXR_OK);
    EXPECT_EQ(Part(m_card.files[kConfigFile], 44, 44), entry);
    ASSERT_EQ(large->WriteFile(&m_card, serial, 16, kApp, kConfigFile, entry.data(), 44), QXR_OK);
    EXPECT_EQ(Part(m_card.files[kConfigFile], 0, 44), entry);
    // 870 + 44 = 914 passes the end of the 880-byte file.
    EXPECT_EQ(large->WriteFileAt(&m_card, serial, 16, kApp, kConfigFile, entry.data(), 870, 44),
              QXR_DATA_LEN_RANGE);

    EXPECT_EQ(large->Invalidate(serial, 16, 0), QXR_OK);
    EXPECT_EQ(large->DeleteFile(&m_card, serial, 16, kApp, kConfigFile), QXR_OK);
    EXPECT_EQ(m_card.files.count(kConfigFile), 0u);
    // The card's own not-found status is passed back.
    EXPECT_EQ(large->DeleteFile(&m_card, serial, 16, kApp, kConfigFile),
              CFileStoreDevice::kFileNotFound);
    std::uint32_t length = 0;
    EXPECT_EQ(large->ReadFile(&m_card, serial, 16, kApp, kConfigFile, out.data(), &length),
              QXR_INVALID_PARAM);
    // A serial length of 0 is refused before the card is asked.
    EXPECT_EQ(large->DeleteFile(&m_card, serial, 0, kApp, kConfigFile), QXR_INVALID_PARAM);
}

}  // namespace
