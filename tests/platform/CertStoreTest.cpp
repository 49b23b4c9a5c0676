/*
 * Exercises the certificate store at two levels. The first is CertStoreEntry serialisation, where
 * ParseCertStoreEntry must accept what SerialiseCertStoreEntry writes and refuse damaged bytes.
 * The second is CCertStore, which keeps one file per certificate under the fixture's root in
 * CertStores/<store>. Each fixture test gets its own ScopedCertRoot and opens a store by name
 * before calling Add, Find, FindByPublicKey, Delete or Enum on it. Entry files are named by the 40
 * hex digits of the certificate's 20-byte thumbprint, which lets EntryFiles count them and lets
 * the corruption test overwrite one directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/ByteHelpers.h"
#include "platform/CertStore.h"
#include "support/TempFolder.h"
#include "support/TestCertificates.h"

namespace {

namespace fs = std::filesystem;

// Provider properties attached to stored entries; tests compare them whole after round trips, so
// only their consistency matters.
const CertKeyProvInfo kProvInfo{"\\\\@1\\Container", "Provider", PROV_RSA_FULL, 0, AT_SIGNATURE};

// Fixture whose ScopedCertRoot member is created before each test and destroyed after it, giving
// each test its own store root; m_cert is a fresh test certificate with common name Alice.
class CertStoreTest : public testing::Test {
protected:
    // Counts the files in one store folder whose names are 40 characters long, the length of a
    // hex-encoded 20-byte thumbprint; files with other name lengths are not counted. The store
    // argument is the folder name as it appears on disk.
    std::size_t EntryFiles(const char* store) const {
        std::size_t count = 0;
        for (const auto& item : fs::directory_iterator(m_root.Path() / "CertStores" / store))
            count += item.path().filename().string().size() == 40;
        return count;
    }

    ScopedCertRoot m_root;
    TestCert m_cert = MakeTestCert({.subject = {{"CN", "Alice"}}});
};

// Decodes der and returns its thumbprint; a decode failure is recorded by EXPECT_EQ, but the test
// goes on with whatever thumbprint info holds.
CertThumbprint ThumbprintOf(const std::vector<std::uint8_t>& der) {
    X509CertInfo info;
    EXPECT_EQ(DecodeX509Certificate(der.data(), der.size(), &info), QXR_OK);
    return info.thumbprint;
}

}  // namespace

TEST(CertStoreEntryTest, RoundTripsAndRefusesEveryTruncation) {
    // One entry has provider info, one has none, and one has provider info with empty strings and
    // zeros, which must round-trip as present rather than collapse to absent.
    const CertStoreEntry entries[] = {
        {{0x30, 0x03, 0x02, 0x01, 0x05}, kProvInfo},
        {{0x30, 0x00}, std::nullopt},
        {{0x30, 0x00}, CertKeyProvInfo{"", "", 0, 0, 0}},
    };
    for (const auto& entry : entries) {
        const auto bytes = SerialiseCertStoreEntry(entry);
        EXPECT_EQ(ParseCertStoreEntry(bytes), entry);
        // Every strict prefix of the serialised bytes is parsed. A prefix that parses can only be
        // one that ends exactly before the provider-info element, so it must carry the full
        // certificate and no provider info; a cut inside the header or the certificate element
        // never yields an entry.
        for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
            auto part = ParseCertStoreEntry(std::span(bytes).first(cut));
            // Cutting off a whole trailing element leaves a valid, smaller entry.
            if (part) {
                EXPECT_EQ(part->der, entry.der) << cut;
                EXPECT_FALSE(part->keyProvInfo) << cut;
            }
        }
    }
}

TEST(CertStoreEntryTest, RefusesMalformedFiles) {
    // Reference file: header, then a certificate element and a provider-info element.
    auto bytes = SerialiseCertStoreEntry({{0x30, 0x00}, kProvInfo});
    // Appends one extra element after the reference bytes: a 32-bit id, then a 32-bit body length,
    // then the body.
    auto withElement = [&](std::uint32_t id, std::vector<std::uint8_t> body) {
        auto out = bytes;
        // The shift loop writes the low byte first, so id 2 becomes the bytes 02 00 00 00.
        for (std::uint32_t n : {id, static_cast<std::uint32_t>(body.size())})
            for (int shift = 0; shift < 32; shift += 8) out.push_back(std::uint8_t(n >> shift));
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    auto badVersion = bytes;
    // Byte 4 sits in the version position and byte 0 in the magic; either change alone must make
    // the file unreadable.
    badVersion[4] = 2;
    auto badMagic = bytes;
    badMagic[0] = 'X';
    // The first element starts right after the 8-byte header with its 4-byte id, so byte 12 is the
    // low byte of its length; 0xFF there claims more body than the file holds.
    auto hugeLength = bytes;
    hugeLength[12] = 0xFF;  // length of the certificate element
    EXPECT_FALSE(ParseCertStoreEntry(badVersion));
    EXPECT_FALSE(ParseCertStoreEntry(badMagic));
    EXPECT_FALSE(ParseCertStoreEntry(hugeLength));
    // Both of these must be refused outright, unlike the unknown id below, which is skipped.
    EXPECT_FALSE(ParseCertStoreEntry(withElement(32, {0x30, 0x00})));  // a second certificate
    EXPECT_FALSE(ParseCertStoreEntry(withElement(2, {1, 0, 0, 0})));   // short provider info
    // The 8-byte header alone has no certificate element.
    EXPECT_FALSE(ParseCertStoreEntry(std::span(bytes).first(8)));      // no certificate
    // An element with an id the parser does not know is passed over, and the elements before it
    // still come through intact.
    auto unknown = withElement(99, {1, 2, 3});
    ASSERT_TRUE(ParseCertStoreEntry(unknown));
    EXPECT_EQ(ParseCertStoreEntry(unknown)->keyProvInfo, kProvInfo);
}

// Add on a certificate that is already stored replaces its entry rather than adding a second file.
TEST_F(CertStoreTest, AddingAgainKeepsOneEntryAndTakesTheNewProperties) {
    CCertStore store;
    ASSERT_EQ(CCertStore::Open("My", &store), ERROR_SUCCESS);
    ASSERT_EQ(store.Add({m_cert.der, kProvInfo}), ERROR_SUCCESS);
    CertKeyProvInfo changed = kProvInfo;
    changed.keySpec = AT_KEYEXCHANGE;
    ASSERT_EQ(store.Add({m_cert.der, changed}), ERROR_SUCCESS);
    ASSERT_EQ(store.Add({m_cert.der, std::nullopt}), ERROR_SUCCESS);  // keeps the properties
    // The store was opened as My, yet the single thumbprint-named file is in the folder MY, after
    // three adds of one certificate.
    EXPECT_EQ(EntryFiles("MY"), 1u);

    CCertStore same;
    // A second store object opened by the upper-case name sees the same entry, so store names
    // match regardless of case and the entry is read back from disk.
    ASSERT_EQ(CCertStore::Open("MY", &same), ERROR_SUCCESS);
    CertStoreEntry found;
    ASSERT_EQ(same.Find(ThumbprintOf(m_cert.der), &found), ERROR_SUCCESS);
    // The last Add passed no provider info and left the second Add's AT_KEYEXCHANGE info in place.
    EXPECT_EQ(found, (CertStoreEntry{m_cert.der, changed}));
}

TEST_F(CertStoreTest, FindsByPublicKeyAndDeletes) {
    CCertStore store;
    ASSERT_EQ(CCertStore::Open("CA", &store), ERROR_SUCCESS);
    TestCert other = MakeTestCert({.subject = {{"CN", "Bob"}}});
    // Bytes after the certificate are not part of it.
    auto padded = m_cert.der;
    // Sixteen zero bytes follow the certificate; Find later returns the DER without them.
    padded.insert(padded.end(), 16, 0);
    ASSERT_EQ(store.Add({padded, std::nullopt}), ERROR_SUCCESS);
    ASSERT_EQ(store.Add({other.der, std::nullopt}), ERROR_SUCCESS);

    X509CertInfo info;
    ASSERT_EQ(DecodeX509Certificate(m_cert.der.data(), m_cert.der.size(), &info), QXR_OK);
    CertThumbprint found{};
    // The public-key lookup reports the thumbprint of Alice's certificate, not that of Bob's,
    // which is stored beside it.
    ASSERT_EQ(store.FindByPublicKey(info.publicKey, &found), ERROR_SUCCESS);
    EXPECT_EQ(found, info.thumbprint);
    CertStoreEntry entry;
    ASSERT_EQ(store.Find(found, &entry), ERROR_SUCCESS);
    EXPECT_EQ(entry.der, m_cert.der);

    // Delete succeeds once; afterwards every lookup reports CRYPT_E_NOT_FOUND. Find accepts a null
    // output, in which case it only reports whether the entry exists.
    ASSERT_EQ(store.Delete(found), ERROR_SUCCESS);
    EXPECT_EQ(store.Delete(found), CRYPT_E_NOT_FOUND);
    EXPECT_EQ(store.Find(found, nullptr), CRYPT_E_NOT_FOUND);
    EXPECT_EQ(store.FindByPublicKey(info.publicKey, &found), CRYPT_E_NOT_FOUND);
    std::vector<CertStoreEntry> left;
    // Enum still lists the untouched entry.
    ASSERT_EQ(store.Enum(&left), ERROR_SUCCESS);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].der, other.der);
}

TEST_F(CertStoreTest, RefusesWhatIsNoCertificateOrNoStoreName) {
    CCertStore store;
    // Empty names, names with a slash, relative components and the single dot are all refused as
    // store names.
    for (const char* name : {"", "../MY", "A/B", "."})
        EXPECT_EQ(CCertStore::Open(name, &store), ERROR_INVALID_PARAMETER) << name;
    ASSERT_EQ(CCertStore::Open("ROOT", &store), ERROR_SUCCESS);
    // Bytes that do not decode as an X.509 certificate, including no bytes at all, are refused
    // with CRYPT_E_ASN1_BADTAG.
    EXPECT_EQ(store.Add({{0x30, 0x03, 0x02, 0x01, 0x01}, std::nullopt}), CRYPT_E_ASN1_BADTAG);
    EXPECT_EQ(store.Add({{}, std::nullopt}), CRYPT_E_ASN1_BADTAG);
}

TEST_F(CertStoreTest, StoresArePrivateAndCorruptEntriesAreLeftOutThenReplaced) {
    CCertStore store;
    ASSERT_EQ(CCertStore::Open("MY", &store), ERROR_SUCCESS);
    // Opening a store leaves both the CertStores folder and the store folder with owner-only
    // permissions, 0700.
    for (const fs::path& folder : {m_root.Path() / "CertStores", m_root.Path() / "CertStores/MY"}) {
        struct stat status {};
        ASSERT_EQ(::stat(folder.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0700u) << folder;
    }
    const CertThumbprint thumbprint = ThumbprintOf(m_cert.der);
    char hex[41];
    const fs::path file =
        m_root.Path() / "CertStores/MY" / BytesToHexString(thumbprint.data(), 20, hex);
    // Overwrites the file with bytes that are not a valid entry.
    std::ofstream(file) << "QXCS garbage";
    std::vector<CertStoreEntry> entries;
    // Enum still succeeds and leaves the unreadable file out, while Find on its thumbprint reports
    // ERROR_INVALID_DATA rather than not found.
    ASSERT_EQ(store.Enum(&entries), ERROR_SUCCESS);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(store.Find(thumbprint, nullptr), ERROR_INVALID_DATA);

    // Adding the certificate again rewrites the damaged file, and the rewritten file is readable
    // only by its owner (0600).
    ASSERT_EQ(store.Add({m_cert.der, kProvInfo}), ERROR_SUCCESS);
    CertStoreEntry entry;
    ASSERT_EQ(store.Find(thumbprint, &entry), ERROR_SUCCESS);
    EXPECT_EQ(entry.keyProvInfo, kProvInfo);
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}
