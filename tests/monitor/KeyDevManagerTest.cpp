/*
 * Tests the key device manager against the fake keys of KeyDevFixture by reading back what lands
 * in the MY, TARNEQ and ROOT certificate stores, which cache files exist, and which slot record
 * each key holds. Each test adds keys, drives the manager through registration, an arrival
 * message, a rescan, cache clearing or removal, and then checks stores, cache and slots. The
 * rescan suite runs one scenario for each kind of change made on the key between two scans. It
 * also records whether the kept certificate stays registered throughout. Other tests cover the
 * ninth key, the largest certificate, a cache that refuses a write, unreadable serials, failed
 * locks and the error log.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "monitor/KeyDevFixture.h"
#include "platform/Log.h"
#include "support/RegisteredCertificates.h"
#include "support/TempFolder.h"

namespace {

using testing::_;
using testing::Return;

// Builds a certificate whose DER is exactly size bytes, in up to 50 tries. It pads a comment
// field, then corrects the comment by the measured difference. For example, 2048 starts with 1648
// comment characters, and a 2051-byte result shrinks the comment by 3 and tries again. size must
// be above 400. When no try matches, it reports a test failure and returns an empty vector.
std::vector<std::uint8_t> CertOfSize(std::size_t size) {
    TestCertRequest request{.subject = {{"CN", "Large"}}, .keyUsage = "digitalSignature"};
    const TestKey key = MakeTestKey(true);  // signatures of one length
    request.comment = std::string(size - 400, 'x');
    for (int attempt = 0; attempt < 50; ++attempt) {
        TestCert cert = MakeTestCert(request, nullptr, key);
        if (cert.der.size() == size) return cert.der;
        const auto difference = static_cast<long>(size) - static_cast<long>(cert.der.size());
        // The comment never drops below one character, even when the difference asks for a shorter
        // one.
        request.comment.resize(static_cast<std::size_t>(
            std::max(1L, static_cast<long>(request.comment.size()) + difference)));
    }
    ADD_FAILURE() << "no certificate of " << size << " bytes";
    return {};
}

class KeyDevManagerTest : public KeyDevFixture {};

// A second registration of the same path adds nothing. The manager reports the path and serial
// upper-cased. Removal by a path that differs only in case still finds the record and clears the
// entries, the cache file and the slot.
TEST_F(KeyDevManagerTest, SignatureOnlyContainerIsRegisteredUnderItsSlotAndCached) {
    const TestCert cert = UserCert("Alice");
    AddKey({.path = "/dev/hidraw3",
            .serial = "k0001",
            .slotId = 3,
            .containers = {{.name = "Alice", .signatureCert = cert.der}}});

    EXPECT_EQ(m_manager.RegisterCertificatesInDevice("/dev/hidraw3"), QXR_OK);
    EXPECT_EQ(m_manager.RegisterCertificatesInDevice("/dev/hidraw3"), QXR_OK);

    // Both user stores hold the same single entry. Its key provider info names slot 3 and the
    // container, and keySpec is AT_SIGNATURE because only a signature certificate exists.
    for (const char* store : {"MY", "TARNEQ"}) {
        const auto entries = Store(store);
        ASSERT_EQ(entries.size(), 1u) << store;
        EXPECT_EQ(entries[0].der, cert.der);
        ASSERT_TRUE(entries[0].keyProvInfo);
        EXPECT_EQ(entries[0].keyProvInfo->containerName, "\\\\@3\\Alice");
        EXPECT_EQ(entries[0].keyProvInfo->providerName, kCSPProviderName);
        EXPECT_EQ(entries[0].keyProvInfo->keySpec, AT_SIGNATURE);
    }
    EXPECT_EQ(m_manager.SlotDevPath(0), "/DEV/HIDRAW3");
    EXPECT_EQ(m_manager.SlotSerial(0), "K0001");
    // Only one record is in use, so the second slot answers an empty path.
    EXPECT_EQ(m_manager.SlotDevPath(1), "");
    EXPECT_TRUE(std::filesystem::exists(CacheFile("K0001")));

    // The path is given in a different case from the one used at registration.
    EXPECT_EQ(m_manager.UnregisterCertificatesInDevice("/dev/HIDRAW3"), QXR_OK);
    EXPECT_TRUE(Store("MY").empty());
    EXPECT_TRUE(Store("TARNEQ").empty());
    EXPECT_FALSE(std::filesystem::exists(CacheFile("K0001")));
    EXPECT_EQ(m_manager.SlotDevPath(0), "");
}

// A CA-type container with rootCertificate set lands in ROOT only and not in MY, and it is still
// cached.
TEST_F(KeyDevManagerTest, AuthorityContainerRegistersItsRootUnderThePlainName) {
    const TestCert root = MakeTestCert({.subject = {{"CN", "Root"}}, .authority = true});
    AddKey({.path = "/dev/hidraw0",
            .serial = "K0002",
            .slotId = 1,
            .containers = {{.name = "CA",
                            .type = CONTAINER_TYPE_CA,
                            .rootCertificate = 1,
                            .signatureCert = root.der}}});

    m_manager.RegisterCertificatesInDevice("/dev/hidraw0");

    const auto entries = Store("ROOT");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].der, root.der);
    EXPECT_TRUE(Store("MY").empty());
    EXPECT_TRUE(std::filesystem::exists(CacheFile("K0002")));
}

// Two arrival messages with one key register each certificate of the container once and use a
// single slot record.
TEST_F(KeyDevManagerTest, RegisteringAllKeysTwiceLeavesOneRegistration) {
    const TestCert exchange = UserCert("Exchange");
    const TestCert signature = UserCert("Signature");
    AddKey({.path = "/dev/hidraw0",
            .serial = "K1",
            .slotId = 1,
            .containers = {
                {.name = "Both", .exchangeCert = exchange.der, .signatureCert = signature.der}}});

    EXPECT_EQ(m_manager.HandleDevArrivalMsg(), QXR_OK);
    EXPECT_EQ(m_manager.HandleDevArrivalMsg(), QXR_OK);

    EXPECT_EQ(Store("MY").size(), 2u);
    // Each cached certificate takes one kCertCacheSlotSize slot, so registering again would grow
    // the file past two slots.
    EXPECT_EQ(std::filesystem::file_size(CacheFile("K1")), 2 * kCertCacheSlotSize);
    EXPECT_EQ(m_manager.SlotDevPath(0), "/DEV/HIDRAW0");
    EXPECT_EQ(m_manager.SlotDevPath(1), "");
}

// True when the DER is among the certificates that StoreCertificates lists for the store.
bool Registered(const char* store, const std::vector<std::uint8_t>& der) {
    const auto certificates = StoreCertificates(store);
    return std::find(certificates.begin(), certificates.end(), der) != certificates.end();
}

// True when the DER is among the certificates that CachedCertificates returns.
bool Cached(const std::vector<std::uint8_t>& der) {
    const auto certificates = CachedCertificates();
    return std::find(certificates.begin(), certificates.end(), der) != certificates.end();
}

// What happens on the key between its registration and the scan a broadcast asks for.
struct KeyChange {
    // Printed as the parameter's value and, stripped to letters and digits, used as the test's
    // name.
    const char* what;
    // Changes the fake key or its token mock after the first scan and before the second.
    void (*apply)(FakeKey& key, MockToken& token);
    bool goneCertStays;  // the certificate of the container "Gone" is registered after it
};

// Lets gtest print a failing instance by its description instead of its bytes.
void PrintTo(const KeyChange& change, std::ostream* out) { *out << change.what; }

// Each instance runs the same scenario with one KeyChange.
class KeyDevRescan : public KeyDevFixture, public testing::WithParamInterface<KeyChange> {};

// The scan never takes out what the key still holds, not even for a moment, and takes out
// what left the key only after it read every listed container.
TEST_P(KeyDevRescan, KeepsWhatTheKeyHoldsAndRemovesOnlyWhatLeftIt) {
    const TestCert kept = UserCert("Kept");
    const TestCert gone = UserCert("Gone");
    FakeKey& key = AddKey({.path = "/dev/hidraw0",
                           .serial = "K1",
                           .slotId = 1,
                           .containers = {{.name = "Kept", .signatureCert = kept.der},
                                          {.name = "Gone", .signatureCert = gone.der}}});
    // The first scan registers both Kept and Gone, which is the starting point for every change.
    ASSERT_EQ(m_manager.HandleDevArrivalMsg(), QXR_OK);
    ASSERT_TRUE(Registered("MY", kept.der) && Registered("MY", gone.der));
    std::vector<bool> keptDuringScan;
    // From here on, each GetSlotID call records whether Kept is still in MY and answers slot 1. A
    // single false means the certificate was taken out and put back.
    ON_CALL(*static_cast<SlotDevice*>(Token(0)->GetIDevice()), GetSlotID)
        .WillByDefault([&](std::uint32_t* slot) {
            keptDuringScan.push_back(Registered("MY", kept.der));
            *slot = 1;
            return QXR_OK;
        });
    // The change is applied after the hook is set and before ClearCertCacheOfAbsentDevices, so
    // both of the following calls see it.
    GetParam().apply(key, *static_cast<MockToken*>(Token(0)));

    EXPECT_EQ(m_manager.ClearCertCacheOfAbsentDevices(), QXR_OK);
    EXPECT_EQ(m_manager.HandleDevArrivalMsg(), QXR_OK);

    EXPECT_THAT(keptDuringScan, testing::Each(true));
    for (const char* store : {"MY", "TARNEQ"}) {
        EXPECT_TRUE(Registered(store, kept.der)) << store;
        EXPECT_EQ(Registered(store, gone.der), GetParam().goneCertStays) << store;
    }
    EXPECT_TRUE(Cached(kept.der));
    // Gone's cache entry follows its registration and leaves only in the scenario where it left
    // the key.
    EXPECT_EQ(Cached(gone.der), GetParam().goneCertStays);
    EXPECT_EQ(m_manager.SlotSerial(0), "K1");
}

// Of the five changes, only a container leaving while everything else reads removes Gone. A failed
// listing, a listed container that cannot be opened, or an unreadable certificate elsewhere all
// keep it.
INSTANTIATE_TEST_SUITE_P(
    Changes, KeyDevRescan,
    testing::Values(KeyChange{"a container left the key",
                              [](FakeKey& key, MockToken&) { key.containers.pop_back(); }, false},
                    KeyChange{"nothing changed", [](FakeKey&, MockToken&) {}, true},
                    KeyChange{
                        "the listing fails",
                        [](FakeKey&, MockToken& token) {
                            ON_CALL(token, EnumContainer).WillByDefault(Return(QXR_DEVICE_ERROR));
                        },
                        true},
                    KeyChange{"a listed container cannot be opened",
                              [](FakeKey&, MockToken& token) {
                                  // Gone fails with QXR_FILE_NOT_EXIST rather than the
                                  // QXR_CONTAINER_NOT_EXISTS the fixture answers for an unknown
                                  // name, and its certificate is expected to stay.
                                  ON_CALL(token, OpenContainer(testing::StrEq("Gone"), _, _))
                                      .WillByDefault(Return(QXR_FILE_NOT_EXIST));
                              },
                              true},
                    KeyChange{"a container left and another's certificate cannot be read",
                              [](FakeKey& key, MockToken&) {
                                  key.containers.pop_back();
                                  // After pop_back only Kept remains at index 0. Its export now
                                  // fails, yet Kept is expected to stay registered and Gone too.
                                  key.containers[0].exportAnswer = QXR_DEVICE_ERROR;
                              },
                              true}),
    [](const testing::TestParamInfo<KeyChange>& info) {
        // Only letters and digits survive, so "the listing fails" becomes "thelistingfails".
        std::string name;
        for (const char* c = info.param.what; *c; ++c)
            if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
        return name;
    });

// A key the scan could not reach keeps its record, so that its removal still takes its
// certificates out.
TEST_F(KeyDevManagerTest, AKeyTheScanCouldNotReachIsCleanedUpWhenItGoes) {
    const TestCert cert = UserCert("Unreached");
    AddKey({.path = "/dev/hidraw0",
            .serial = "K1",
            .containers = {{.name = "C", .signatureCert = cert.der}}});
    m_manager.HandleDevArrivalMsg();
    ASSERT_TRUE(Registered("MY", cert.der));
    // The first two GetToken calls after this fail with QXR_DEVICE_ERROR. Once both WillOnce
    // actions are used up, later calls fall back to the fixture's ON_CALL default.
    EXPECT_CALL(m_tokenMgr, GetToken)
        .Times(testing::AnyNumber())
        .WillOnce(Return(QXR_DEVICE_ERROR))
        .WillOnce(Return(QXR_DEVICE_ERROR));
    m_manager.ClearCertCacheOfAbsentDevices();
    m_manager.HandleDevArrivalMsg();
    // The key the scan could not reach keeps its registration through the clearing and the rescan.
    EXPECT_TRUE(Registered("MY", cert.der));

    // GetToken works again here, and removal by path takes the certificate out of MY and out of
    // the cache.
    m_manager.UnregisterCertificatesInDevice("/dev/hidraw0");

    EXPECT_FALSE(Registered("MY", cert.der));
    EXPECT_FALSE(Cached(cert.der));
}

// Another user's program deletes a container: no broadcast reaches this user's monitor, but
// the key's shared count of file changes moves, and the certificate leaves with the container.
TEST_F(KeyDevManagerTest, AContainerAnotherUserDeletedLeavesWhenTheKeysCountMoves) {
    const TestCert kept = UserCert("Kept");
    const TestCert theirs = UserCert("Theirs");
    FakeKey& key = AddKey({.path = "/dev/hidraw0",
                           .serial = "K1",
                           .containers = {{.name = "Kept", .signatureCert = kept.der},
                                          {.name = "Theirs", .signatureCert = theirs.der}}});
    m_manager.HandleDevArrivalMsg();
    ASSERT_TRUE(Registered("MY", theirs.der));
    key.containers.pop_back();

    // The file change count has not moved, so Theirs stays registered although its container is
    // gone.
    EXPECT_EQ(m_manager.RescanChangedKeys(), QXR_OK);
    EXPECT_TRUE(Registered("MY", theirs.der)) << "a scan although nothing said the key changed";

    // Raising the first count that GetFileChangeCounts answers is what makes the next
    // RescanChangedKeys read the key again.
    ++key.fileChanges;
    EXPECT_EQ(m_manager.RescanChangedKeys(), QXR_OK);
    for (const char* store : {"MY", "TARNEQ"}) {
        EXPECT_TRUE(Registered(store, kept.der)) << store;
        EXPECT_FALSE(Registered(store, theirs.der)) << store;
    }
    EXPECT_FALSE(Cached(theirs.der));
}

// Nine keys on slots 0 to 8 are each registered by path. The test expects eight of them to get a
// store entry and a cache file, with S8, the ninth, getting neither.
TEST_F(KeyDevManagerTest, NinthKeyFindsNoRecordAndGetsNoCertificate) {
    for (int i = 0; i < 9; ++i)
        AddKey({.path = "/dev/hidraw" + std::to_string(i),
                .serial = "S" + std::to_string(i),
                .slotId = static_cast<std::uint32_t>(i),
                .containers = {
                    {.name = "C", .signatureCert = UserCert("K" + std::to_string(i)).der}}});

    for (int i = 0; i < 9; ++i)
        m_manager.RegisterCertificatesInDevice(("/dev/hidraw" + std::to_string(i)).c_str());

    // One certificate per key, for the eight keys that got a record.
    EXPECT_EQ(Store("MY").size(), 8u);
    EXPECT_TRUE(std::filesystem::exists(CacheFile("S7")));
    EXPECT_FALSE(std::filesystem::exists(CacheFile("S8")));
}

// Removing a path that has no record leaves the registered key's store entry, cache file and slot
// untouched.
TEST_F(KeyDevManagerTest, RemovingAKeyWithoutRecordChangesNothing) {
    AddKey({.path = "/dev/hidraw0",
            .serial = "K1",
            .containers = {{.name = "C", .signatureCert = UserCert("One").der}}});
    m_manager.RegisterCertificatesInDevice("/dev/hidraw0");

    m_manager.UnregisterCertificatesInDevice("/dev/hidraw9");

    EXPECT_EQ(Store("MY").size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(CacheFile("K1")));
    EXPECT_EQ(m_manager.SlotSerial(0), "K1");
}

// GONE and KEPT go absent, and KEPT's cache file is made read-only with chmod 0400. Clearing
// deletes only GONE's file, and HERE, still present, keeps its file.
TEST_F(KeyDevManagerTest, CacheFilesOfAbsentKeysGoUnlessReadOnly) {
    AddKey({.path = "/dev/hidraw0",
            .serial = "GONE",
            .containers = {{.name = "C", .signatureCert = UserCert("Gone").der}}});
    AddKey({.path = "/dev/hidraw1",
            .serial = "KEPT",
            .containers = {{.name = "C", .signatureCert = UserCert("Kept").der}}});
    AddKey({.path = "/dev/hidraw2",
            .serial = "HERE",
            .containers = {{.name = "C", .signatureCert = UserCert("Here").der}}});
    m_manager.HandleDevArrivalMsg();
    ASSERT_EQ(Store("MY").size(), 3u);
    Key(0).present = false;
    Key(1).present = false;
    ::chmod(CacheFile("KEPT").c_str(), 0400);

    EXPECT_EQ(m_manager.ClearCertCacheOfAbsentDevices(), QXR_OK);

    EXPECT_FALSE(std::filesystem::exists(CacheFile("GONE")));
    EXPECT_TRUE(std::filesystem::exists(CacheFile("KEPT")));
    EXPECT_TRUE(std::filesystem::exists(CacheFile("HERE")));
    // Three registrations minus GONE's leave two, and KEPT's certificate stays along with its
    // read-only cache file.
    EXPECT_EQ(Store("MY").size(), 2u);
}

// A DER of 2048 bytes, the size the test names the largest, must be registered and cached whole.
TEST_F(KeyDevManagerTest, CertificateOfTheLargestSizeIsRegisteredAndCached) {
    const std::vector<std::uint8_t> large = CertOfSize(2048);
    ASSERT_EQ(large.size(), 2048u);
    AddKey({.path = "/dev/hidraw0",
            .serial = "BIG",
            .containers = {{.name = "C", .signatureCert = large}}});

    m_manager.RegisterCertificatesInDevice("/dev/hidraw0");

    ASSERT_EQ(Store("MY").size(), 1u);
    EXPECT_EQ(Store("MY")[0].der, large);
    EXPECT_TRUE(std::filesystem::exists(CacheFile("BIG")));
}

// A certificate registered but not cached would stay in the stores after its key goes, as
// removal reads the cache: a cache that cannot take it (its file's place is a folder here)
// takes the registration back.
TEST_F(KeyDevManagerTest, CertificateTheCacheCannotTakeIsNotLeftRegistered) {
    // A folder at the cache file's path makes the cache write for FULL fail.
    std::filesystem::create_directories(CacheFile("FULL"));
    AddKey({.path = "/dev/hidraw0",
            .serial = "FULL",
            .containers = {{.name = "C", .signatureCert = CertOfSize(1200)}}});

    m_manager.RegisterCertificatesInDevice("/dev/hidraw0");

    // Neither user store keeps the certificate once its cache write has failed.
    EXPECT_TRUE(Store("MY").empty());
    EXPECT_TRUE(Store("TARNEQ").empty());
}

// Keys A1, B2 and C3 sit at /dev/A1, /dev/B2 and /dev/C3. Once A1's GetSN fails, clearing keeps
// all three cache files and store entries.
TEST_F(KeyDevManagerTest, UnreadableSerialSkipsOnlyThatKey) {
    for (const char* serial : {"A1", "B2", "C3"})
        AddKey({.path = std::string("/dev/") + serial,
                .serial = serial,
                .containers = {{.name = "C", .signatureCert = UserCert(serial).der}}});
    m_manager.HandleDevArrivalMsg();
    ASSERT_EQ(Store("MY").size(), 3u);
    Key(0).serialFails = true;

    m_manager.ClearCertCacheOfAbsentDevices();
    EXPECT_EQ(Store("MY").size(), 3u);
    for (const char* serial : {"A1", "B2", "C3"})
        EXPECT_TRUE(std::filesystem::exists(CacheFile(serial))) << serial;

    // The key whose serial number cannot be read keeps its record and its registrations.
    m_manager.HandleDevArrivalMsg();
    // Slot records stay in the order of first registration, with A1 still in slot 0.
    EXPECT_EQ(m_manager.SlotSerial(0), "A1");
    EXPECT_EQ(m_manager.SlotSerial(1), "B2");
    EXPECT_EQ(m_manager.SlotSerial(2), "C3");
    EXPECT_EQ(Store("MY").size(), 3u);
}

// Every Lock with kLockTimeoutMs fails, and Unlock must never be called. Registration and removal
// still go ahead: the certificate is added, then taken out.
TEST_F(KeyDevManagerTest, LockNotTakenIsNotLetGo) {
    AddKey({.path = "/dev/hidraw0",
            .serial = "K1",
            .containers = {{.name = "C", .signatureCert = UserCert("One").der}}});
    EXPECT_CALL(m_tokenMgr, Lock(CKeyDevManager::kLockTimeoutMs))
        .WillRepeatedly(Return(QXR_FAILED));
    EXPECT_CALL(m_tokenMgr, Unlock).Times(0);

    m_manager.ClearCertCacheOfAbsentDevices();
    m_manager.HandleDevArrivalMsg();
    m_manager.RegisterCertificatesInDevice("/dev/hidraw0");
    EXPECT_EQ(Store("MY").size(), 1u);
    m_manager.UnregisterCertificatesInDevice("/dev/hidraw0");
    EXPECT_TRUE(Store("MY").empty());
}

// Another program deleted the last container after the listing: the others are registered,
// and the log, at its default level, which writes errors only, has no line of it.
TEST_F(KeyDevManagerTest, AContainerGoneSinceTheListingWritesNoErrorLine) {
    const TestCert cert = UserCert("Kept");
    AddKey({.path = "/dev/hidraw0",
            .serial = "K2",
            .containers = {{.name = "Kept", .signatureCert = cert.der}, {.name = "Gone"}}});
    // Gone holds no certificate, and opening it answers QXR_CONTAINER_NOT_EXISTS, as for a
    // container deleted after EnumContainer listed it.
    ON_CALL(*static_cast<MockToken*>(Token(0)), OpenContainer(testing::StrEq("Gone"), _, _))
        .WillByDefault(Return(QXR_CONTAINER_NOT_EXISTS));
    const TempFolder logs;
    // The logger singleton is rebuilt to write into the temporary folder at LOG_ERR. It is
    // destroyed again after the call, before QXK_T_0.log is read.
    CLogger::DestroyInstance();
    CLogger::GetInstance()->Configure(logs.Path().c_str(), "QXK_T", 0, 1, LOG_ERR, true);

    EXPECT_EQ(m_manager.RegisterCertificatesInDevice("/dev/hidraw0"), QXR_OK);
    CLogger::DestroyInstance();

    EXPECT_EQ(Store("MY").size(), 1u);
    std::vector<std::string> lines;
    std::ifstream log(logs.Path() / "QXK_T_0.log");
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    // The log must hold no line at all at error level.
    EXPECT_EQ(lines, std::vector<std::string>{});
}

// A key with no containers. GetPINInfo(1, …) answers isDefault 1, which CheckUserPinIsDefault
// passes on while writing "SN0042" over the "x" in serial. GetCSPDevCount counts the one key.
TEST_F(KeyDevManagerTest, CapabilityAndDefaultPinReachTheOutParameters) {
    AddKey({.path = "/dev/hidraw0", .serial = "SN0042"});
    EXPECT_CALL(*static_cast<MockToken*>(Token(0)), GetPINInfo(1, testing::_))
        .WillOnce([](std::uint32_t, std::uint32_t* isDefault) {
            *isDefault = 1;
            return QXR_OK;
        });
    int supportCSP = 0;
    std::uint32_t isDefault = 0;
    char serial[CKeyDevManager::kSerialSize] = "x";

    m_manager.IsSupportCSP("/dev/hidraw0", &supportCSP);
    m_manager.CheckUserPinIsDefault("/dev/hidraw0", &isDefault, serial);

    EXPECT_EQ(supportCSP, 1);
    EXPECT_EQ(isDefault, 1u);
    EXPECT_STREQ(serial, "SN0042");
    std::uint32_t count = 0;
    EXPECT_EQ(m_manager.GetCSPDevCount(&count), QXR_OK);
    EXPECT_EQ(count, 1u);

    // For a path no key has, IsSupportCSP leaves the out value at 7.
    supportCSP = 7;
    m_manager.IsSupportCSP("/dev/absent", &supportCSP);
    EXPECT_EQ(supportCSP, 7);
}

}  // namespace
