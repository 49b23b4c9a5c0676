/*
 * Exercises the per-key certificate cache end to end: certificates are registered into the user's
 * stores and listed in a cache file named after a key serial, and UnRegisterAndClearCertCache
 * later removes from the stores what the file lists and deletes the file. Each test gets its own
 * ScopedCertRoot holding the cache folder and the stores, and the suite shares one root and two
 * user certificates. Many tests fork, so appends, clears and lock holds happen in separate
 * processes. This checks the file lock guarding each cache file, and what becomes of store and
 * cache locks across a fork and at process end.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "CertTestSupport.h"
#include "platform/CertCache.h"
#include "platform/CertCacheFile.h"
#include "platform/CertCacheSlot.h"
#include "platform/CertRegistration.h"
#include "platform/CertStore.h"
#include "platform/Certificate.h"
#include "platform/FileReplace.h"
#include "support/ChildProcess.h"
#include "support/LogFolder.h"
#include "support/SleepingChild.h"
#include "support/TempFolder.h"
#include "support/TestCertificates.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kProvider = "Tavrimon QXK40652 CSP V1.0";
constexpr const char* kContainer = "\\\\@1\\Exchange";

class CertCacheTest : public LogFolderTest {
protected:
    void SetUp() override {
        LogFolderTest::SetUp();
        // Logs at the error level; the removal-report test switches to the info level to see its
        // report.
        Configure(1 << 20, 2, LOG_ERR, false);
    }

    // Made once and shared by every test; both user certificates are signed by Root.
    static void SetUpTestSuite() {
        s_root = MakeTestCert({.subject = {{"CN", "Root"}}, .authority = true});
        s_user = MakeTestCert({.subject = {{"CN", "Alice"}}}, &s_root);
        s_other = MakeTestCert({.subject = {{"CN", "Bob"}}}, &s_root);
    }
    static void TearDownTestSuite() { s_root = s_user = s_other = {}; }

    fs::path CacheFile(const std::string& serial) const {
        // Tests build the path themselves so size, mode and existence are checked apart from the
        // code under test.
        return m_root.Path() / "QXCertCache" / ("QXEC2C7B2ED3-" + serial + ".certc");
    }

    std::uintmax_t CacheSize(const std::string& serial) const {
        std::error_code error;
        auto size = fs::file_size(CacheFile(serial), error);
        // A missing file reads as size 0, so sizes can be compared before the file exists.
        return error ? 0 : size;
    }

    // Registers the certificate and lists it in the key's cache file.
    static QXR RegisterAndCache(std::uint32_t certClass, const Bytes& der, const char* serial) {
        // Stops at the first failing step and answers its status, so a failed registration adds no
        // cache entry.
        auto certificate = MakeCertificate(certClass, der);
        if (!certificate) return QXR_FAILED;
        if (QXR status = certificate->Register(kProvider, kContainer, 1); status != QXR_OK)
            return status;
        return certificate->AddToCache(serial);
    }

    static TestCert s_root, s_user, s_other;
    ScopedCertRoot m_root;
};

TestCert CertCacheTest::s_root, CertCacheTest::s_user, CertCacheTest::s_other;

// Runs the work in a child process; answers the child's exit status.
int InChild(const std::function<int()>& work) {
    // _exit keeps the child from running the parent's exit handlers copied by fork; a failed fork,
    // a failed wait or a death by signal all answer -1.
    pid_t child = fork();
    if (child == 0) _exit(work());
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace

TEST_F(CertCacheTest, CacheWrittenByOneProcessIsClearedByAnother) {
    ASSERT_EQ(InChild([] {
                  return RegisterAndCache(CERT_CLASS_USER, s_user.der, "SN0001") == QXR_OK &&
                                 RegisterAndCache(CERT_CLASS_AUTHORITY, s_root.der, "SN0001") ==
                                     QXR_OK
                             ? 0
                             : 1;
              }),
              0);
    // Each listed certificate takes one slot, so two of them make a file of two slots.
    EXPECT_EQ(CacheSize("SN0001"), 2 * kCertCacheSlotSize);
    struct stat status {};
    ASSERT_EQ(::stat(CacheFile("SN0001").c_str(), &status), 0);
    // The file is readable by its owner only, and its folder likewise.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(CacheFile("SN0001").parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    // The user certificate lands in MY and the authority in ROOT.
    EXPECT_EQ(StoreCertificates("MY"), std::vector<Bytes>{s_user.der});
    EXPECT_EQ(StoreCertificates("ROOT"), std::vector<Bytes>{s_root.der});

    EXPECT_EQ(UnRegisterAndClearCertCache("SN0001"), QXR_OK);
    EXPECT_FALSE(fs::exists(CacheFile("SN0001")));
    // Every store is checked empty, not just the two that were filled.
    for (const char* store : {"MY", "TARNEQ", "CA", "ROOT"})
        EXPECT_TRUE(StoreEntries(store).empty()) << store;
}

TEST_F(CertCacheTest, AnAuthorityStaysWhileAnotherKeyListsIt) {
    ASSERT_EQ(RegisterAndCache(CERT_CLASS_USER, s_user.der, "KEYA"), QXR_OK);
    ASSERT_EQ(RegisterAndCache(CERT_CLASS_AUTHORITY, s_root.der, "KEYA"), QXR_OK);
    ASSERT_EQ(RegisterAndCache(CERT_CLASS_USER, s_other.der, "KEYB"), QXR_OK);
    ASSERT_EQ(RegisterAndCache(CERT_CLASS_AUTHORITY, s_root.der, "KEYB"), QXR_OK);

    // Root stays after clearing KEYA because KEYB still lists it; clearing KEYB then removes it.
    EXPECT_EQ(UnRegisterAndClearCertCache("KEYA"), QXR_OK);
    EXPECT_EQ(StoreCertificates("MY"), std::vector<Bytes>{s_other.der});
    EXPECT_EQ(StoreCertificates("ROOT"), std::vector<Bytes>{s_root.der});
    EXPECT_EQ(UnRegisterAndClearCertCache("KEYB"), QXR_OK);
    EXPECT_TRUE(StoreEntries("MY").empty());
    EXPECT_TRUE(StoreEntries("ROOT").empty());
}

TEST_F(CertCacheTest, ACertificateIsListedOnce) {
    auto certificate = MakeCertificate(CERT_CLASS_USER, s_user.der);
    // Adding the same certificate three times keeps a single slot.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(certificate->AddToCache("SN"), QXR_OK);
    EXPECT_EQ(CacheSize("SN"), kCertCacheSlotSize);
}

TEST_F(CertCacheTest, AFullCacheRefusesTheNextAndKeepsWhatItHas) {
    TestKey key = MakeTestKey();
    // The certificates differ only in serial, so they fill every slot.
    for (std::uint8_t i = 0; i < kCertCacheMaxSlots; ++i) {
        TestCert cert =
            MakeTestCert({.subject = {{"CN", "Alice"}}, .serial = {1, i}}, &s_root, key);
        ASSERT_EQ(MakeCertificate(CERT_CLASS_USER, cert.der)->AddToCache("FULL"), QXR_OK) << +i;
    }
    // One more is refused with the same range status as an oversized certificate, and the file
    // keeps its size.
    EXPECT_EQ(MakeCertificate(CERT_CLASS_USER, s_user.der)->AddToCache("FULL"), QXR_DATA_LEN_RANGE);
    EXPECT_EQ(CacheSize("FULL"), kCertCacheMaxSlots * kCertCacheSlotSize);
}

// A certificate gone from the key frees its slot, which the next certificate takes: a cache
// that keeps up with its key never fills, and a freed slot is zeros, as peers read it.
TEST_F(CertCacheTest, ARemovedCertificateFreesItsSlotForTheNext) {
    TestKey key = MakeTestKey();
    std::vector<Bytes> cached;
    for (std::uint8_t i = 0; i < kCertCacheMaxSlots; ++i) {
        cached.push_back(
            MakeTestCert({.subject = {{"CN", "Alice"}}, .serial = {2, i}}, &s_root, key).der);
        ASSERT_EQ(MakeCertificate(CERT_CLASS_USER, cached.back())->AddToCache("FULL"), QXR_OK)
            << +i;
    }
    // Removal frees slot 7 in place, so the file does not shrink.
    EXPECT_EQ(RemoveCertFromCache("FULL", cached[7], CERT_CLASS_USER), QXR_OK);
    EXPECT_EQ(CacheSize("FULL"), kCertCacheMaxSlots * kCertCacheSlotSize);
    CCertCacheFile file;
    ASSERT_EQ(file.Open(CacheFile("FULL"), false), QXR_OK);
    CertCacheSlot slot{};
    std::size_t read = 0;
    ASSERT_EQ(file.ReadSlot(7, &slot, &read), QXR_OK);
    EXPECT_EQ(slot, CertCacheSlot{});
    file.Close();

    // The full cache takes Root because it reuses freed slot 7, with its class kept beside the
    // slot.
    EXPECT_EQ(RegisterAndCache(CERT_CLASS_AUTHORITY, s_root.der, "FULL"), QXR_OK);
    EXPECT_EQ(CacheSize("FULL"), kCertCacheMaxSlots * kCertCacheSlotSize);
    ASSERT_EQ(file.Open(CacheFile("FULL"), false), QXR_OK);
    ASSERT_EQ(file.ReadSlot(7, &slot, &read), QXR_OK);
    EXPECT_EQ(DecodeCertCacheSlot(slot, file.ReadClass(7)),
              (CertCacheRecord{s_root.der, CERT_CLASS_AUTHORITY}));
    file.Close();
    // With slot 7 taken again the cache is full once more.
    EXPECT_EQ(MakeCertificate(CERT_CLASS_USER, s_user.der)->AddToCache("FULL"), QXR_DATA_LEN_RANGE);
    // Only Root was registered, so the other listed certificates are in no store: the clear
    // reports failure yet still removes Root.
    EXPECT_EQ(UnRegisterAndClearCertCache("FULL"), QXR_FAILED) << "99 never registered";
    EXPECT_TRUE(StoreEntries("ROOT").empty());
}

// Only the slots that list the certificate with its class are freed; a key without a cache
// file gets none.
TEST_F(CertCacheTest, ARemovalFreesOnlyWhatListsTheCertificate) {
    struct Case {
        const char* name;
        const Bytes* der;
        std::uint32_t certClass;
        std::vector<Bytes> left;
    };
    // Every case starts from the same three slots, Alice as user, Root as authority and Bob as
    // user, and lists what remains in slot order; asking for Root as a user or Alice as an
    // authority matches nothing.
    const Case cases[] = {
        {"user", &s_user.der, CERT_CLASS_USER, {s_root.der, s_other.der}},
        {"authority", &s_root.der, CERT_CLASS_AUTHORITY, {s_user.der, s_other.der}},
        {"root as user", &s_root.der, CERT_CLASS_USER, {s_user.der, s_root.der, s_other.der}},
        {"not listed", &s_user.der, CERT_CLASS_AUTHORITY, {s_user.der, s_root.der, s_other.der}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(MakeCertificate(CERT_CLASS_USER, s_user.der)->AddToCache("SN"), QXR_OK);
        ASSERT_EQ(MakeCertificate(CERT_CLASS_AUTHORITY, s_root.der)->AddToCache("SN"), QXR_OK);
        ASSERT_EQ(MakeCertificate(CERT_CLASS_USER, s_other.der)->AddToCache("SN"), QXR_OK);
        EXPECT_EQ(RemoveCertFromCache("SN", *c.der, c.certClass), QXR_OK);
        // Freed slots stay in place, so the file keeps three slots.
        EXPECT_EQ(CacheSize("SN"), 3 * kCertCacheSlotSize);
        std::vector<Bytes> left;
        CCertCacheFile file;
        ASSERT_EQ(file.Open(CacheFile("SN"), false), QXR_OK);
        for (std::size_t i = 0; i < 3; ++i) {
            CertCacheSlot slot{};
            std::size_t read = 0;
            ASSERT_EQ(file.ReadSlot(i, &slot, &read), QXR_OK);
            if (auto record = DecodeCertCacheSlot(slot, file.ReadClass(i)))
                left.push_back(record->der);
        }
        EXPECT_EQ(left, c.left);
        // Deleting the file lets the next case start from an empty cache.
        ASSERT_EQ(file.Delete(), QXR_OK);
    }
    // A key with no file is a successful no-op, and no file is created.
    EXPECT_EQ(RemoveCertFromCache("NOFILE", s_user.der, CERT_CLASS_USER), QXR_OK);
    EXPECT_FALSE(fs::exists(CacheFile("NOFILE")));
    // An empty DER or an empty serial is refused.
    EXPECT_EQ(RemoveCertFromCache("SN", {}, CERT_CLASS_USER), QXR_INVALID_PARAM);
    EXPECT_EQ(RemoveCertFromCache("", s_user.der, CERT_CLASS_USER), QXR_INVALID_PARAM);
}

// A certificate the cache lists but no store holds (never registered, or removed by the
// user) is reported, below the error level, once the rest is done.
TEST_F(CertCacheTest, FailedRemovalsAreReportedAfterTheRestIsDone) {
    // The info level lets the report below the error level reach the log.
    Configure(1 << 20, 2, LOG_INF, false);
    // Bob is cached but never registered, so removing him from the stores fails while Alice's
    // removal and the file's deletion still go through.
    ASSERT_EQ(MakeCertificate(CERT_CLASS_USER, s_other.der)->AddToCache("SN"), QXR_OK);
    ASSERT_EQ(RegisterAndCache(CERT_CLASS_USER, s_user.der, "SN"), QXR_OK);
    EXPECT_EQ(UnRegisterAndClearCertCache("SN"), QXR_FAILED);
    EXPECT_TRUE(StoreEntries("MY").empty());
    EXPECT_FALSE(fs::exists(CacheFile("SN")));
    const std::vector<std::string> lines = ReadLog(0);
    EXPECT_THAT(lines,
                testing::Contains(testing::AllOf(
                    testing::HasSubstr(" - INF - "),
                    testing::EndsWith("  UnRegisterAndClearCertCacheByFileName 0 failed.:"))));
    // The failure is logged nowhere as an error.
    EXPECT_THAT(lines, testing::Each(testing::Not(testing::HasSubstr(" - ERR - "))));
}

TEST_F(CertCacheTest, CertificatesLargerThanASlotAreRefused) {
    TestCert large =
        MakeTestCert({.subject = {{"CN", "Large"}}, .comment = std::string(2100, 'c')}, &s_root);
    ASSERT_GT(large.der.size(), kCertCacheSlotSize);
    EXPECT_EQ(MakeCertificate(CERT_CLASS_USER, large.der)->AddToCache("SN"), QXR_DATA_LEN_RANGE);
    // A non-SEQUENCE is refused as invalid data.
    EXPECT_EQ(MakeCertificate(CERT_CLASS_USER, {0x04, 0x01, 0x00})->AddToCache("SN"),
              QXR_INVALID_DATA);
    // Neither refusal creates the file.
    EXPECT_FALSE(fs::exists(CacheFile("SN")));
}

TEST_F(CertCacheTest, CertificatesFillingAWholeSlotAreCachedAndRemoved) {
    // The comment's length that brings the DER to exactly one slot. Each certificate gets a
    // random serial number and signature, whose encodings vary by a byte or two: the length
    // is corrected until one lands on the slot exactly.
    auto filling = [](TestCertRequest request, const TestCert* signer) {
        // Each attempt moves the comment by the DER's distance from a slot: a DER three bytes over
        // shortens it by 3, one two bytes short lengthens it by 2, and std::min keeps the unsigned
        // value from wrapping below zero.
        std::size_t comment = 1800;
        TestCert cert;
        // The 64 tries bound the loop, and the ASSERTs below catch a miss.
        for (int attempt = 0; attempt < 64; ++attempt) {
            request.comment = std::string(comment, 'c');
            cert = MakeTestCert(request, signer);
            if (cert.der.size() == kCertCacheSlotSize) break;
            comment += kCertCacheSlotSize;
            comment -= std::min(comment, cert.der.size());
        }
        return cert;
    };
    // A null signer makes the root self-signed.
    const TestCert root = filling({.subject = {{"CN", "Full Root"}}, .authority = true}, nullptr);
    const TestCert user = filling({.subject = {{"CN", "Full User"}}}, &root);
    ASSERT_EQ(root.der.size(), kCertCacheSlotSize);
    ASSERT_EQ(user.der.size(), kCertCacheSlotSize);

    ASSERT_EQ(RegisterAndCache(CERT_CLASS_USER, user.der, "FULLSLOT"), QXR_OK);
    ASSERT_EQ(RegisterAndCache(CERT_CLASS_AUTHORITY, root.der, "FULLSLOT"), QXR_OK);
    EXPECT_EQ(CacheSize("FULLSLOT"), 2 * kCertCacheSlotSize);
    EXPECT_EQ(StoreCertificates("ROOT"), std::vector<Bytes>{root.der});

    EXPECT_EQ(UnRegisterAndClearCertCache("FULLSLOT"), QXR_OK);
    for (const char* store : {"MY", "TARNEQ", "CA", "ROOT"})
        EXPECT_TRUE(StoreEntries(store).empty()) << store;
    // Nothing remains in the cache folder after the clear.
    EXPECT_TRUE(fs::is_empty(CacheFile("FULLSLOT").parent_path()));
}

TEST_F(CertCacheTest, AnOlderFileWithTheClassInTheSlotIsCleared) {
    // Only the store entry is made through the code; the cache file is then written by hand in the
    // older layout, one slot with the class in its last byte.
    ASSERT_EQ(MakeCertificate(CERT_CLASS_AUTHORITY, s_root.der)->Register(kProvider, kContainer, 1),
              QXR_OK);
    fs::path file;
    ASSERT_EQ(CertCacheFilePath("OLDER", &file), QXR_OK);
    CertCacheSlot slot{};
    ASSERT_EQ(EncodeCertCacheSlot(s_root.der, &slot), QXR_OK);
    slot.back() = CERT_CLASS_AUTHORITY;
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(slot.data()), slot.size());
    ASSERT_EQ(StoreCertificates("ROOT"), std::vector<Bytes>{s_root.der});

    // The clear reads the authority class from the last byte and removes Root from ROOT.
    EXPECT_EQ(UnRegisterAndClearCertCache("OLDER"), QXR_OK);
    EXPECT_TRUE(StoreEntries("ROOT").empty());
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(CertCacheTest, SerialNumbersThatNameNoFileAreRefused) {
    auto certificate = MakeCertificate(CERT_CLASS_USER, s_user.der);
    // A null, empty, parent-relative or slash-containing serial names no file inside the cache
    // folder, and both calls refuse it.
    for (const char* serial : {static_cast<const char*>(nullptr), "", "../SN", "a/b"}) {
        EXPECT_EQ(certificate->AddToCache(serial), QXR_INVALID_PARAM);
        EXPECT_EQ(UnRegisterAndClearCertCache(serial), QXR_INVALID_PARAM);
    }
    // A 201-character serial is refused as well.
    EXPECT_EQ(certificate->AddToCache(std::string(201, 'S').c_str()), QXR_INVALID_PARAM);
    const fs::path folder = m_root.Path() / "QXCertCache";
    // No refused call leaves anything in the cache folder.
    EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder));
}

TEST_F(CertCacheTest, ClearingAKeyWithoutACacheFileDoesNothing) {
    EXPECT_EQ(UnRegisterAndClearCertCache("ABSENT"), QXR_OK);
    EXPECT_FALSE(fs::exists(CacheFile("ABSENT")));
    fs::path folder;
    // The folder is reported under the test root even for a key that has no file.
    ASSERT_EQ(GetCertCacheFolder(&folder), QXR_OK);
    EXPECT_EQ(folder, m_root.Path() / "QXCertCache");
}

TEST_F(CertCacheTest, FilesOfBrokenSizeAreDeleted) {
    // Neither 3000 nor 1 byte is a whole number of slots, and the last size is one slot over the
    // maximum.
    for (std::size_t size :
         {std::size_t{3000}, std::size_t{1}, (kCertCacheMaxSlots + 1) * kCertCacheSlotSize}) {
        SCOPED_TRACE(size);
        auto write = [&] {
            ASSERT_TRUE(MakeCertificate(CERT_CLASS_USER, s_user.der)->AddToCache("BROKEN") ==
                        QXR_OK);
            fs::resize_file(CacheFile("BROKEN"), size);
        };
        write();
        // Both an append and a clear refuse such a file with QXR_FAILED and delete it, so the next
        // use starts over.
        EXPECT_EQ(MakeCertificate(CERT_CLASS_USER, s_user.der)->AddToCache("BROKEN"), QXR_FAILED);
        EXPECT_FALSE(fs::exists(CacheFile("BROKEN")));
        write();
        EXPECT_EQ(UnRegisterAndClearCertCache("BROKEN"), QXR_FAILED);
        EXPECT_FALSE(fs::exists(CacheFile("BROKEN")));
    }
}

TEST_F(CertCacheTest, SlotsThatHoldNoCertificateAreSkipped) {
    ASSERT_EQ(RegisterAndCache(CERT_CLASS_USER, s_user.der, "MIXED"), QXR_OK);
    ASSERT_EQ(RegisterAndCache(CERT_CLASS_USER, s_other.der, "MIXED"), QXR_OK);
    // Slot 0: zeros; slot 1 keeps Bob; slot 2: a length past the slot; slot 3: a class
    // this system does not know.
    std::fstream file(CacheFile("MIXED"), std::ios::in | std::ios::out | std::ios::binary);
    const CertCacheSlot zeros{};
    file.write(reinterpret_cast<const char*>(zeros.data()), zeros.size());
    // Its header claims 0x7FF0 content bytes, far past a slot.
    CertCacheSlot overlong{0x30, 0x82, 0x7F, 0xF0};
    CertCacheSlot unknownClass{};
    ASSERT_EQ(EncodeCertCacheSlot(s_user.der, &unknownClass), QXR_OK);
    unknownClass.back() = 9;
    // Seeking past slot 1 keeps Bob; slots 2 and 3 follow and grow the file to four.
    file.seekp(2 * kCertCacheSlotSize);
    file.write(reinterpret_cast<const char*>(overlong.data()), overlong.size());
    file.write(reinterpret_cast<const char*>(unknownClass.data()), unknownClass.size());
    file.close();
    ASSERT_EQ(CacheSize("MIXED"), 4 * kCertCacheSlotSize);

    // Broken slots are skipped rather than failing the clear; Alice stays in MY because slot 0,
    // which listed her, is now zeros.
    EXPECT_EQ(UnRegisterAndClearCertCache("MIXED"), QXR_OK);
    EXPECT_EQ(StoreCertificates("MY"), std::vector<Bytes>{s_user.der});
    EXPECT_FALSE(fs::exists(CacheFile("MIXED")));
}

// A clear deletes the file under its lock; an append that waited for that lock goes to a new
// file, not to the deleted one.
TEST_F(CertCacheTest, AnAppendWaitsForTheLockAndNeverGoesToADeletedFile) {
    ASSERT_EQ(MakeCertificate(CERT_CLASS_USER, s_other.der)->AddToCache("SN"), QXR_OK);
    // The pipe holds the child's append back until the parent has the file open.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char signal = 0;
        // A failed read, as when the pipe closes early, makes the child fail instead of appending.
        bool started = ::read(go[0], &signal, 1) == 1;
        _exit(started && MakeCertificate(CERT_CLASS_USER, s_user.der)->AddToCache("SN") == QXR_OK
                  ? 0
                  : 1);
    }
    CCertCacheFile held;
    EXPECT_EQ(held.Open(CacheFile("SN"), false), QXR_OK);
    EXPECT_EQ(::write(go[1], "g", 1), 1);
    ::usleep(100000);  // lets the child reach the lock; the outcome does not depend on it
    // The file is deleted while held; the child's append then lands in a newly created file.
    EXPECT_EQ(held.Delete(), QXR_OK);
    held.Close();
    ::close(go[0]);
    ::close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    CCertCacheFile cache;
    ASSERT_EQ(cache.Open(CacheFile("SN"), false), QXR_OK);
    std::size_t count = 0;
    ASSERT_EQ(cache.SlotCount(&count), QXR_OK);
    // Only the child's certificate is there, since Bob went with the deleted file.
    ASSERT_EQ(count, 1u);
    CertCacheSlot slot{};
    std::size_t read = 0;
    ASSERT_EQ(cache.ReadSlot(0, &slot, &read), QXR_OK);
    EXPECT_EQ(DecodeCertCacheSlot(slot, cache.ReadClass(0)),
              (CertCacheRecord{s_user.der, CERT_CLASS_USER}));
}

TEST_F(CertCacheTest, TwoProcessesRegisteringAtOnceLoseNothing) {
    // Thirty each plus Root, which both add, gives 61 slots with Root listed once.
    constexpr int kEach = 30;
    TestKey key = MakeTestKey();
    std::vector<Bytes> mine, theirs;
    for (std::uint8_t i = 0; i < kEach; ++i) {
        mine.push_back(
            MakeTestCert({.subject = {{"CN", "P"}}, .serial = {1, i}}, &s_root, key).der);
        theirs.push_back(
            MakeTestCert({.subject = {{"CN", "C"}}, .serial = {2, i}}, &s_root, key).der);
    }
    // Both register everything first and then list it, so the appends come close together.
    auto work = [&](const std::vector<Bytes>& certificates) {
        std::vector<CertificatePtr> objects;
        for (const auto& der : certificates)
            objects.push_back(MakeCertificate(CERT_CLASS_USER, der));
        // Both processes add Root, and the cache lists it once.
        objects.push_back(MakeCertificate(CERT_CLASS_AUTHORITY, s_root.der));
        for (const auto& object : objects)
            if (object->Register(kProvider, kContainer, 1) != QXR_OK) return 1;
        for (const auto& object : objects)
            if (object->AddToCache("SHARED") != QXR_OK) return 1;
        return 0;
    };
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(work(theirs));
    EXPECT_EQ(work(mine), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    auto expected = mine;
    expected.insert(expected.end(), theirs.begin(), theirs.end());
    std::sort(expected.begin(), expected.end());
    auto registered = StoreCertificates("MY");
    std::sort(registered.begin(), registered.end());
    EXPECT_EQ(registered, expected);
    EXPECT_EQ(StoreCertificates("ROOT"), std::vector<Bytes>{s_root.der});
    // A lost or doubled append would change this count.
    EXPECT_EQ(CacheSize("SHARED"), (2 * kEach + 1) * kCertCacheSlotSize);

    // All share one key pair, so each removal must take the certificate itself.
    EXPECT_EQ(UnRegisterAndClearCertCache("SHARED"), QXR_OK);
    for (const char* store : {"MY", "TARNEQ", "ROOT"}) EXPECT_TRUE(StoreEntries(store).empty());
}

// A process that keeps the cache file's lock (stopped while writing it) costs another one a
// bounded wait and an error, and the cache stays as it was.
TEST_F(CertCacheTest, ALockKeptByAStoppedProcessEndsInAnErrorAndLosesNothing) {
    ASSERT_EQ(MakeCertificate(CERT_CLASS_USER, s_user.der)->AddToCache("SN"), QXR_OK);
    const std::uintmax_t size = CacheSize("SN");
    // flock on a separate descriptor conflicts with the cache code's lock, so the append below
    // must wait and give up.
    const int kept = ::open(CacheFile("SN").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(kept, 0);
    ASSERT_EQ(::flock(kept, LOCK_EX), 0);
    // Refused after the bounded wait, leaving the file's size unchanged.
    EXPECT_NE(MakeCertificate(CERT_CLASS_USER, s_other.der)->AddToCache("SN"), QXR_OK);
    EXPECT_EQ(CacheSize("SN"), size);
    ::close(kept);
    // Closing the descriptor drops the lock, and the same append then succeeds.
    EXPECT_EQ(MakeCertificate(CERT_CLASS_USER, s_other.der)->AddToCache("SN"), QXR_OK);
    EXPECT_GT(CacheSize("SN"), size);
}

// A program forks while another of its threads holds a file lock of the user's stores or of
// the key's cache, and its child lives on: the lock goes with the thread's hold, so the next
// registration takes the lock at once and is stored and cached.
TEST_F(CertCacheTest, AChildForkedWhileAThreadHoldsAFileLockKeepsNoneOfIt) {
    CCertStore store;
    ASSERT_EQ(CCertStore::Open("MY", &store), ERROR_SUCCESS);
    fs::path cacheFile;
    ASSERT_EQ(CertCacheFilePath("SN", &cacheFile), QXR_OK);
    struct Case {
        const char* name;
        const TestCert& registered;
        // take acquires a lock and answers an owner that keeps it held while that owner lives.
        std::function<std::shared_ptr<void>()> take;
    };
    const Case cases[] = {
        {"the store's write lock", s_user,
         [&] {
             auto lock = std::make_shared<CFileWriteLock>(
                 m_root.Path() / "CertStores" / "MY" / ".lock", 0600);
             EXPECT_EQ(lock->Error(), 0);
             return lock;
         }},
        {"the cache file's lock", s_other,
         [&] {
             auto cache = std::make_shared<CCertCacheFile>();
             EXPECT_EQ(cache->Open(cacheFile, true), QXR_OK);
             return cache;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> taken, forked;
        // holder keeps the lock from taken until after the fork, then drops it when held goes out
        // of scope.
        std::thread holder([&] {
            const std::shared_ptr<void> held = c.take();
            taken.set_value();
            forked.get_future().wait();
        });
        taken.get_future().wait();
        // Forked while holder holds the lock; the child pauses forever, so a lock it kept would
        // stay held.
        ChildProcess child([] {
            for (;;) ::pause();
            return 0;
        });
        forked.set_value();
        holder.join();
        ASSERT_TRUE(child.Started());

        // Had the child kept the lock, this would wait and fail as in the stopped-process test.
        EXPECT_EQ(RegisterAndCache(CERT_CLASS_USER, c.registered.der, "SN"), QXR_OK);
        EXPECT_EQ(FindRegisteredCertificate(c.registered.der, CERT_CLASS_USER), ERROR_SUCCESS);
        EXPECT_EQ(::kill(child.Pid(), 0), 0) << "the child lives on";
    }
    // Each case cached one certificate under SN.
    EXPECT_EQ(CacheSize("SN"), 2 * kCertCacheSlotSize);
}

// A program ends while a thread of its holds a file lock of the user's stores or of the key's
// cache, beside a child it forked during the hold, which lives on: the lock goes with the
// program, so the next registration is stored and cached well within the wait for a lock that
// another process keeps.
TEST_F(CertCacheTest, AProgramThatEndsHoldingAFileLockLeavesItToNoChildOfIts) {
    // Lies within the wait for a lock another process keeps, so a registration that had to wait
    // that lock out would miss this bound.
    constexpr auto kFreshBound = std::chrono::seconds(5);
    CCertStore store;
    ASSERT_EQ(CCertStore::Open("MY", &store), ERROR_SUCCESS);
    fs::path cacheFile;
    ASSERT_EQ(CertCacheFilePath("SN", &cacheFile), QXR_OK);
    const fs::path storeLock = m_root.Path() / "CertStores" / "MY" / ".lock";
    struct Case {
        const char* name;
        std::function<bool()> hold;
    };
    const Case cases[] = {
        {"the store's write lock",
         [&] { return (new CFileWriteLock(storeLock, 0600))->Error() == 0; }},
        {"the cache file's lock",
         [&] { return (new CCertCacheFile())->Open(cacheFile, true) == QXR_OK; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SleepingChild child;
        ChildProcess program(
            [&] { return EndWhileAThreadHolds(ForkAt::WhileHolding, &child, c.hold); });
        // A child pid above zero shows the fork happened; otherwise the message reports how the
        // program ended.
        ASSERT_GT(child.Pid(), 0) << "the program ended with " << program.Wait();
        ASSERT_EQ(program.Wait(), 0);

        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(RegisterAndCache(CERT_CLASS_USER, s_user.der, "SN"), QXR_OK);
        // Being well under the bound shows no lock was waited for.
        EXPECT_LT(std::chrono::steady_clock::now() - start, kFreshBound);
        // The child forked during the hold is still alive, so a lock that went with it would still
        // be held.
        EXPECT_TRUE(child.Lives());
    }
}
