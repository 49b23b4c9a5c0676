// X.509 and attribute certificate objects of a token on the virtual key, with certificates
// made by OpenSSL for the key pairs on it: where they are written, what the record, the
// user's certificate store and the broadcast channel learn, how they are read back and
// what their removal leaves.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/CertCacheSlot.h"
#include "platform/CertStore.h"
#include "platform/Certificate.h"
#include "platform/Log.h"
#include "support/BroadcastCapture.h"
#include "support/RegisteredCertificates.h"
#include "support/TempFolder.h"
#include "token/CardObjectFixture.h"
#include "token/ObjectCertificates.h"
#include "token/container/CSPContainerName.h"
#include "token/objects/CertificateFiles.h"
#include "token/container/IContainer.h"
#include "token/keys/IKey.h"

namespace {

// The lines a BroadcastCaptureProcess takes are compared whole with these two, so the suffix after
// the message name has to match exactly; the tests below expect this first one alone after a key
// pair's certificate is made or removed.
const std::string kObjectsChanged = std::string(QXMSGTOOL_NOTIFY_MESSAGE) + " 1 0";
// The tests below expect this one just before kObjectsChanged when a certificate makes or leaves
// an authority's container.
const std::string kContainersChanged = std::string(QXMSGTOOL_NOTIFY_MESSAGE) + " 3 0";

// The process's error lines go to a folder of their own while the object lives.
class ScopedErrorLog {
public:
    // m_folder is built before this body runs, so its path exists when the logger is configured;
    // the logger instance is destroyed first so that Configure applies to a fresh one, with 1 <<
    // 20 being 1048576 and only lines at LOG_ERR going to the folder.
    ScopedErrorLog() {
        CLogger::DestroyInstance();
        CLogger::GetInstance()->Configure(m_folder.Path().c_str(), "QXK_T", 1 << 20, 2, LOG_ERR,
                                          false);
    }
    // The body runs before m_folder is destroyed, so the logger lets go of the folder before the
    // folder goes away.
    ~ScopedErrorLog() { CLogger::DestroyInstance(); }
    // A copy would destroy the shared logger a second time when it went away.
    ScopedErrorLog(const ScopedErrorLog&) = delete;
    ScopedErrorLog& operator=(const ScopedErrorLog&) = delete;

    // Reads every file in the folder line by line, in the order the directory iterator gives,
    // which is unspecified; with no file written yet the result is empty.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        for (const auto& file : std::filesystem::directory_iterator(m_folder.Path())) {
            std::ifstream in(file.path());
            for (std::string line; std::getline(in, line);) lines.push_back(line);
        }
        return lines;
    }

private:
    TempFolder m_folder;
};

// The string's characters without a terminating zero, as label and identifier attributes are
// compared byte for byte.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Each test works on the fixture's token and virtual key, with a broadcast root of its own for the
// fixture's lifetime.
class CertificateObjectTest : public CardObjectFixture {
protected:
    // A container with an RSA-1024 key pair in pair (0 exchange, 1 signature) of the given
    // usage; its index.
    std::uint32_t ContainerWithPair(const char* name, std::uint32_t pair, std::uint8_t usage,
                                    Bytes* publicKey = nullptr) {
        // Logs the user in before a container is made; the EXPECT lets the test go on, so a
        // failure here is reported together with the ones it causes.
        EXPECT_EQ(m_pToken->GetIDevice()->VerifyPIN(kUserPin, PIN_TYPE_USER), QXR_OK);
        IContainer* container = nullptr;
        EXPECT_EQ(IContainer::CreateIContainer(m_pToken, name, CRYPT_NEWKEYSET, &container),
                  QXR_OK);
        // kContainerCount stands for no index here, as it does for the FindIContainer result below
        // when nothing is found.
        if (!container) return kContainerCount;
        IKey* key = nullptr;
        // The key spec passed is pair + 1: pair 0 asks for spec 1 and pair 1 for spec 2.
        EXPECT_EQ(container->GenAsymKeyPair(STD_ALG_RSA_1024, pair + 1, &key), QXR_OK);
        if (key && publicKey) {
            // 600 bytes is the buffer offered to Export, which writes back the length it used; the
            // blob is then cut to that length.
            publicKey->resize(600);
            auto length = static_cast<std::uint32_t>(publicKey->size());
            EXPECT_EQ(key->Export(KEY_BLOB_PUBLIC, publicKey->data(), &length), QXR_OK);
            publicKey->resize(length);
        }
        // The container is released before its index is looked up by name and its record read
        // back.
        container->Release();
        std::uint32_t index = kContainerCount;
        EXPECT_EQ(IContainer::FindIContainer(m_pToken, name, &index), QXR_OK);
        ContainerInfoRecord record = Record(index);
        // Only the usage byte of this pair changes; the rest of the record is written back as it
        // was read, one record at the container's index.
        record.usage[pair] = usage;
        EXPECT_EQ(m_pToken->WriteContainerInfoFile(&record, index, 1), QXR_OK);
        return index;
    }

    ContainerInfoRecord Record(std::uint32_t index) {
        // Zeroed so that a failed read yields an all-zero record rather than stack garbage.
        ContainerInfoRecord record{};
        EXPECT_EQ(m_pToken->ReadContainerInfoFile(&record, index, 1), QXR_OK);
        return record;
    }

    static IssuedCertificate CertFor(const Bytes& publicKey, const std::string& name,
                                     const std::string& comment = {}) {
        IssuedCertificate cert = IssueForKeyBlob(publicKey, name, comment);
        // An empty DER marks a certificate the helper could not issue; the test carries on and
        // fails further down.
        EXPECT_FALSE(cert.der.empty());
        return cert;
    }

    // The label picks the container the certificate belongs to; token false makes a session object
    // with no card file.
    static CObjectTemplate CertTemplate(const IssuedCertificate& cert, const std::string& label,
                                        bool token = true) {
        CObjectTemplate attributes;
        attributes.ULong(CKA_CLASS, CKO_CERTIFICATE)
            .ULong(CKA_CERTIFICATE_TYPE, CKC_X_509)
            .Bool(CKA_TOKEN, token)
            .Text(CKA_LABEL, label)
            .Bytes(CKA_SUBJECT, cert.subject)
            .Bytes(CKA_ID, cert.keyId)
            .Bytes(CKA_VALUE, cert.der);
        return attributes;
    }

    // The object the token builds from a certificate file.
    ObjectPtr Rebuilt(std::uint16_t fileId, const std::string& label, CK_RV* rv = nullptr,
                      ContainerKeyBlock* keyBlock = nullptr) {
        CObjectTemplate attributes;
        attributes.ULong(CKA_CLASS, CKO_CERTIFICATE)
            .ULong(CKA_CERTIFICATE_TYPE, CKC_X_509)
            .Bool(CKA_MODIFIABLE, true)
            .Bool(CKA_TOKEN, true)
            .Bool(CKA_PRIVATE, false)
            .Text(CKA_LABEL, label)
            .Bytes(CKA_QXFID, &fileId, sizeof fileId);
        return FromCard(attributes, keyBlock, rv);
    }

    // The object the token builds from a key file of a container's pair.
    ObjectPtr RebuiltHalf(CK_OBJECT_CLASS objectClass, std::uint32_t index, std::uint32_t pair) {
        ContainerInfoRecord record = Record(index);
        char name[kContainerNameSize + 1];
        ContainerNameToText(record.name, name);
        const std::uint16_t fileId = objectClass == CKO_PUBLIC_KEY ? PublicKeyFileId(index, pair)
                                                                   : PrivateKeyFileId(index, pair);
        CObjectTemplate attributes;
        attributes.ULong(CKA_CLASS, objectClass)
            .ULong(CKA_KEY_TYPE, CKK_RSA)
            .Bool(CKA_TOKEN, true)
            .Text(CKA_LABEL, name)
            .Bytes(CKA_QXALGID, &record.algorithm[pair], 1)
            .Bytes(CKA_QXFID, &fileId, sizeof fileId);
        CK_RV rv = CKR_OK;
        ObjectPtr half = FromCard(attributes, &record.keyBlocks[pair], &rv);
        EXPECT_EQ(rv, CKR_OK);
        return half;
    }

    // Two steps: CreateIObject makes an object of the template's class, then Create fills it from
    // the template and the key block; an object whose Create fails is deleted, so a null result
    // always goes with a failed rv, which is reported only when asked for.
    ObjectPtr FromCard(CObjectTemplate& attributes, ContainerKeyBlock* keyBlock, CK_RV* rv) {
        IObject* object = nullptr;
        CK_RV result =
            IObject::CreateIObject(m_pToken, attributes.Data(), attributes.Count(), &object);
        if (result == CKR_OK) {
            result = object->Create(attributes.Data(), attributes.Count(), keyBlock,
                                    TEMPLATE_FROM_TOKEN);
            if (result != CKR_OK) {
                delete object;
                object = nullptr;
            }
        }
        if (rv) *rv = result;
        return ObjectPtr(object);
    }

    static std::vector<CertStoreEntry> StoreEntries(const char* name) {
        CCertStore store;
        std::vector<CertStoreEntry> entries;
        // A store that cannot be opened reads as empty, just like one with no entries.
        if (CCertStore::Open(name, &store) == ERROR_SUCCESS) store.Enum(&entries);
        return entries;
    }

    std::string CSPName(std::uint32_t index) {
        std::uint32_t slot = 0;
        EXPECT_EQ(m_pToken->GetIDevice()->GetSlotID(&slot), QXR_OK);
        // The name is built from the device's slot and the record's container name, as the store
        // entry's key provider information is expected to hold it.
        char name[114] = {};
        FormatCSPContainerName(name, sizeof name, slot, Record(index).name);
        return name;
    }

    ScopedBroadcastRoot m_broadcastRoot;
};

}  // namespace

TEST_F(CertificateObjectTest, AKeyPairsCertificateGoesToItsFileAndIsRegistered) {
    struct Case {
        std::uint32_t pair;
        std::uint8_t usage;
        std::uint32_t storedKeySpec;
    };
    const Case cases[] = {
        {KEY_PAIR_EXCHANGE, KEY_USAGE_EXCHANGE, AT_KEYEXCHANGE},
        {KEY_PAIR_SIGNATURE, KEY_USAGE_SIGNATURE, AT_SIGNATURE},
    };
    // This container takes index 0, so each pair holder made in the loop takes index 1, as
    // asserted below.
    ContainerWithPair("first", 0, KEY_USAGE_EXCHANGE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.storedKeySpec);
        Bytes publicKey;
        const std::uint32_t index = ContainerWithPair("pair holder", c.pair, c.usage, &publicKey);
        ASSERT_EQ(index, 1u);
        const IssuedCertificate cert = CertFor(publicKey, "Holder");
        // E.g. index 1 gives 0x2F53 for pair 0 and 0x2F54 for pair 1.
        const std::uint16_t fileId = 0x2F51 + 2 * index + c.pair;

        // A label that names another container is refused before anything is written.
        CObjectTemplate otherLabel = CertTemplate(cert, "first");
        CK_RV refused = CKR_OK;
        EXPECT_EQ(Create(otherLabel, &refused), nullptr);
        EXPECT_EQ(refused, CKR_TEMPLATE_INCONSISTENT);
        EXPECT_EQ(Record(index).certificate[c.pair], 0);

        // The listener starts after the refusal, so what it takes belongs to the successful
        // creation alone.
        BroadcastCaptureProcess listener;
        ASSERT_TRUE(listener.Ready());
        CObjectTemplate attributes = CertTemplate(cert, "pair holder");
        ObjectPtr object = Create(attributes);
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(FileIdOf(*object), fileId);
        EXPECT_EQ(Attribute(*object, CKA_LABEL), Text("pair holder"));
        // The file opens with the certificate's length in two bytes, high byte first: a 900-byte
        // DER gives 0x03 0x84.
        Bytes expectedFile = {static_cast<std::uint8_t>(cert.der.size() >> 8),
                              static_cast<std::uint8_t>(cert.der.size())};
        expectedFile.insert(expectedFile.end(), cert.der.begin(), cert.der.end());
        Bytes file = CardContent(fileId);
        // The file is 18 bytes longer than the certificate; it is cut to the prefix and
        // certificate before comparing, so the trailing 16 bytes are not checked.
        EXPECT_EQ(file.size(), cert.der.size() + 18);
        file.resize(expectedFile.size());
        EXPECT_EQ(file, expectedFile);

        const ContainerInfoRecord record = Record(index);
        EXPECT_EQ(record.certificate[c.pair], 1);
        EXPECT_EQ(record.status, CONTAINER_CERTIFIED);
        const Bytes& subject = cert.subject;
        // Only the first 64 bytes of the subject, or fewer for a shorter subject, are compared
        // with the key block.
        EXPECT_EQ(
            Bytes(record.keyBlocks[c.pair].subject,
                  record.keyBlocks[c.pair].subject + std::min<std::size_t>(64, subject.size())),
            Bytes(subject.begin(), subject.begin() + std::min<std::size_t>(64, subject.size())));

        // Exactly one entry in "MY", carrying the provider, the container's CSP name and the key
        // spec matching the pair.
        const std::vector<CertStoreEntry> entries = StoreEntries("MY");
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].der, cert.der);
        ASSERT_TRUE(entries[0].keyProvInfo);
        EXPECT_EQ(entries[0].keyProvInfo->providerName, "Tavrimon QXK40652 CSP V1.0");
        EXPECT_EQ(entries[0].keyProvInfo->containerName, CSPName(index));
        EXPECT_EQ(entries[0].keyProvInfo->keySpec, c.storedKeySpec);
        EXPECT_EQ(listener.TakeThroughMarker(), std::vector<std::string>{kObjectsChanged});

        // The object and its container are removed so the next case gets index 1 again.
        EXPECT_EQ(Destroy(&object), CKR_OK);
        ASSERT_EQ(IContainer::DeleteIContainer(m_pToken, "pair holder", 0), QXR_OK);
    }
}

TEST_F(CertificateObjectTest, ACertificateOfNoKeyPairMakesAnAuthorityContainer) {
    // The container at index 0 holds a key pair; the root's key is not on the token, so its
    // certificate gets a container of its own.
    ContainerWithPair("keeps its key", 0, KEY_USAGE_EXCHANGE);
    const IssuedCertificate root = IssueRoot("Foreign Root");
    CObjectTemplate attributes = CertTemplate(root, "Foreign Root");
    BroadcastCaptureProcess listener;
    ASSERT_TRUE(listener.Ready());
    ObjectPtr object = Create(attributes);
    ASSERT_NE(object, nullptr);
    // The device monitor registers authorities' certificates: it is asked to, last.
    const std::vector<std::string> told = listener.TakeThroughMarker();
    // Earlier lines are not checked; only the last two and their order are.
    ASSERT_GE(told.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(told.end() - 2, told.end()),
              (std::vector<std::string>{kContainersChanged, kObjectsChanged}));
    // The new container is at index 1, so the file identifier is 0x2F72, which Rebuilt reads back
    // below.
    EXPECT_EQ(FileIdOf(*object), 0x2F71 + 1);
    const ContainerInfoRecord record = Record(1);
    EXPECT_STREQ(record.name, "Foreign Root");
    EXPECT_EQ(record.type, CONTAINER_TYPE_CA);
    EXPECT_EQ(record.status, CONTAINER_CERTIFIED);
    EXPECT_EQ(record.rootCertificate, 1);
    // Creation itself leaves both stores empty; registration is left to the device monitor.
    EXPECT_TRUE(StoreEntries("MY").empty() && StoreEntries("ROOT").empty())
        << "an authority's certificate is not registered";
    const ContainerInfoRecord other = Record(0);
    EXPECT_EQ(other.status, CONTAINER_IN_USE) << "the container with a key survives";
    EXPECT_EQ(other.presence[0], KEY_PRESENT_PUBLIC | KEY_PRESENT_PRIVATE);

    ObjectPtr rebuilt = Rebuilt(0x2F72, "Foreign Root");
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(Attribute(*rebuilt, CKA_VALUE), root.der);
}

// The monitor registered the authority's certificate in "ROOT" and cached it; removing the
// certificate takes it from there at once and asks the monitor to register the key again.
TEST_F(CertificateObjectTest, ARemovedAuthorityCertificateLeavesTheRootStore) {
    const IssuedCertificate root = IssueRoot("Removed Root");
    CObjectTemplate attributes = CertTemplate(root, "Removed Root");
    ObjectPtr object = Create(attributes);
    ASSERT_NE(object, nullptr);
    // Registers the root by hand in place of the device monitor, which puts it in "ROOT" before
    // the removal is tested.
    ICertificate* made = nullptr;
    ASSERT_EQ(ICertificate::CreateICertificate(CERT_CLASS_AUTHORITY, root.der.data(),
                                               static_cast<std::uint32_t>(root.der.size()), &made),
              QXR_OK);
    CertificatePtr registered(made);
    ASSERT_EQ(registered->Register("Tavrimon QXK40652 CSP V1.0", "Removed Root",
                                   CERT_SPEC_SIGNATURE),
              QXR_OK);
    ASSERT_EQ(StoreEntries("ROOT").size(), 1u);

    BroadcastCaptureProcess listener;
    ASSERT_TRUE(listener.Ready());
    // The destroy alone, without the monitor, empties "ROOT".
    EXPECT_EQ(Destroy(&object), CKR_OK);
    EXPECT_TRUE(StoreEntries("ROOT").empty());
    EXPECT_TRUE(StoreEntries("MY").empty());
    EXPECT_EQ(listener.TakeThroughMarker(),
              (std::vector<std::string>{kContainersChanged, kObjectsChanged}));
}

TEST_F(CertificateObjectTest, ARebuiltCertificateSaysWhatOpenSslSays) {
    Bytes publicKey;
    const std::uint32_t index = ContainerWithPair("rebuilt", 0, KEY_USAGE_EXCHANGE, &publicKey);
    // A 2700-character comment pushes the DER past 3000 bytes, which the assertion checks, so the
    // read back has to handle a file that large.
    const IssuedCertificate cert = CertFor(publicKey, "Rebuilt", std::string(2700, 'c'));
    ASSERT_GT(cert.der.size(), 3000u);
    CObjectTemplate attributes = CertTemplate(cert, "rebuilt");
    ASSERT_NE(Create(attributes), nullptr);

    // A zeroed key block goes with the file for the token to fill from the certificate.
    ContainerKeyBlock keyBlock{};
    CK_RV rv = CKR_OK;
    ObjectPtr rebuilt = Rebuilt(CertificateFileId(index, 0), "rebuilt", &rv, &keyBlock);
    ASSERT_NE(rebuilt, nullptr) << std::hex << rv;
    EXPECT_EQ(Attribute(*rebuilt, CKA_VALUE), cert.der);
    EXPECT_EQ(Attribute(*rebuilt, CKA_SUBJECT), cert.subject);
    EXPECT_EQ(Attribute(*rebuilt, CKA_ISSUER), cert.issuer);
    EXPECT_EQ(Attribute(*rebuilt, CKA_SERIAL_NUMBER), cert.serial);
    EXPECT_EQ(Attribute(*rebuilt, CKA_ID), cert.keyId);
    EXPECT_EQ(Attribute(*rebuilt, CKA_TRUSTED), Bytes{CK_TRUE});
    CK_ULONG size = 0;
    EXPECT_EQ(rebuilt->GetObjectSize(&size), CKR_OK);
    EXPECT_EQ(size, cert.der.size());

    // size serves as a buffer here; after the call both pValue and ulValueLen must be cleared,
    // because the rebuilt certificate has no start date.
    CK_ATTRIBUTE date{CKA_START_DATE, &size, sizeof size};
    EXPECT_EQ(rebuilt->GetAttributeValue(&date, 1), CKR_OK);
    EXPECT_EQ(date.pValue, nullptr);
    EXPECT_EQ(date.ulValueLen, 0u);
}

// The pair's one certificate file holds the first certificate: a second one of the pair is
// refused, under its label or another, and the first stays whole.
TEST_F(CertificateObjectTest, ASecondCertificateOfAPairIsRefusedAndTheFirstKept) {
    Bytes publicKey;
    const std::uint32_t index = ContainerWithPair("twice", 0, KEY_USAGE_EXCHANGE, &publicKey);
    // The 600-character comment gives the first certificate a length of its own, so the file's
    // size below tells which certificate the file holds.
    const IssuedCertificate first = CertFor(publicKey, "First", std::string(600, 'f'));
    const IssuedCertificate second = CertFor(publicKey, "Second");
    CObjectTemplate firstTemplate = CertTemplate(first, "twice");
    ObjectPtr old = Create(firstTemplate);
    ASSERT_NE(old, nullptr);
    // Both the pair's own label and one naming no container are refused.
    for (const char* label : {"twice", "renamed"}) {
        SCOPED_TRACE(label);
        CObjectTemplate secondTemplate = CertTemplate(second, label);
        CK_RV refused = CKR_OK;
        EXPECT_EQ(Create(secondTemplate, &refused), nullptr);
        EXPECT_EQ(refused, CKR_TEMPLATE_INCONSISTENT);
    }
    // The refusal under "renamed" leaves the container's name as it was.
    EXPECT_STREQ(Record(index).name, "twice");
    EXPECT_EQ(CardContent(CertificateFileId(index, 0)).size(), first.der.size() + 18);
    ObjectPtr rebuilt = Rebuilt(CertificateFileId(index, 0), "twice");
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(Attribute(*rebuilt, CKA_VALUE), first.der);
}

TEST_F(CertificateObjectTest, AFailedRemovalKeepsStoreEntryAndRecordThenARemovalClearsThem) {
    Bytes publicKey;
    // Pair 1, the signature pair, so the record's certificate flag to watch is entry 1.
    const std::uint32_t index = ContainerWithPair("removed", 1, KEY_USAGE_SIGNATURE, &publicKey);
    CObjectTemplate attributes = CertTemplate(CertFor(publicKey, "Removed"), "removed");
    ObjectPtr object = Create(attributes);
    ASSERT_NE(object, nullptr);
    const std::uint16_t fileId = CertificateFileId(index, 1);
    ASSERT_EQ(StoreEntries("MY").size(), 1u);

    // While the device keeps the file, the destroy fails with the device's status and the object
    // stays with the caller; KeepFile(std::nullopt) lifts that before the next attempt.
    m_pDevice->KeepFile(fileId);
    EXPECT_EQ(Destroy(&object), QXR_SW_CONDITIONS_NOT_SATISFIED);
    ASSERT_NE(object, nullptr);
    m_pDevice->KeepFile(std::nullopt);
    // A failed removal leaves the store entry, the record's flag and the file all in place.
    EXPECT_EQ(StoreEntries("MY").size(), 1u);
    EXPECT_EQ(Record(index).certificate[1], 1);
    EXPECT_NE(CardFile(fileId), nullptr);

    BroadcastCaptureProcess listener;
    ASSERT_TRUE(listener.Ready());
    EXPECT_EQ(Destroy(&object), CKR_OK);
    EXPECT_TRUE(StoreEntries("MY").empty());
    const ContainerInfoRecord record = Record(index);
    EXPECT_EQ(record.certificate[1], 0);
    // Removing the certificate leaves the container in use, since its key pair stays.
    EXPECT_EQ(record.status, CONTAINER_IN_USE) << "pair 1 keeps its private key";
    EXPECT_EQ(CardFile(fileId), nullptr);
    EXPECT_EQ(listener.TakeThroughMarker(), std::vector<std::string>{kObjectsChanged});
}

// A load that makes and destroys more certificates on one key pair than a cache file has
// slots, then makes one for another key pair and keeps it: the cache keeps up with the card,
// so the key's removal takes every registration with it. (The kept certificate has a key of
// its own, as a removal takes the first registration of the same key.)
TEST_F(CertificateObjectTest, CertificatesMadeAndDestroyedPastTheCacheSizeLeaveNoneRegistered) {
    // Collects error lines so that the end of the test can check none says the cache is full.
    ScopedErrorLog log;
    Bytes loadKey, keptKey;
    ContainerWithPair("load", KEY_PAIR_SIGNATURE, KEY_USAGE_SIGNATURE, &loadKey);
    ContainerWithPair("kept", KEY_PAIR_EXCHANGE, KEY_USAGE_EXCHANGE, &keptKey);
    // Runs kCertCacheMaxSlots + 1 times: with 8 slots, 9 certificates are made and destroyed on
    // one pair.
    for (std::size_t i = 0; i <= kCertCacheMaxSlots; ++i) {
        CObjectTemplate attributes =
            CertTemplate(CertFor(loadKey, "Load " + std::to_string(i)), "load");
        ObjectPtr object = Create(attributes);
        ASSERT_NE(object, nullptr) << i;
        ASSERT_EQ(Destroy(&object), CKR_OK) << i;
    }
    CObjectTemplate attributes = CertTemplate(CertFor(keptKey, "Kept"), "kept");
    ASSERT_NE(Create(attributes), nullptr);
    // After the loop only the kept certificate is registered.
    EXPECT_EQ(StoreEntries("MY").size(), 1u);

    // What the device monitor does when the key leaves.
    char serial[kSerialTextSize] = {};
    // The serial number of the key, which names the cache the monitor clears.
    ASSERT_EQ(m_pToken->GetIDevice()->GetSN(serial, SN_READ_MODE_DEFAULT), QXR_OK);
    EXPECT_EQ(UnRegisterAndClearCertCache(serial), QXR_OK);
    EXPECT_TRUE(StoreEntries("MY").empty());
    EXPECT_TRUE(StoreEntries("TARNEQ").empty());
    // Any line mentioning "is full" would mean the cache ran out of slots during the loop.
    for (const std::string& line : log.Lines())
        EXPECT_EQ(line.find("is full"), std::string::npos) << line;
}

// Whatever order a caller destroys a certified pair's objects in, its certificate leaves the
// card, the user's stores and the key's cache with the first destroy that takes it off: its
// private key's, after which the token lists the certificate no more for a caller to destroy.
TEST_F(CertificateObjectTest, ACertifiedPairDestroyedInAnyOrderLeavesNothingRegistered) {
    // The values index halves below: kPrivate is 0, kPublic is 1.
    enum Part { kPrivate, kPublic };
    struct Order {
        const char* name;
        std::vector<Part> destroyed;
    };
    // Each order ends with the private key: its destroy is the one that takes the certificate off,
    // and the public key goes first in the second order.
    const Order orders[] = {
        {"private key first", {kPrivate}},
        {"public key then private key", {kPublic, kPrivate}},
    };
    for (const Order& order : orders) {
        SCOPED_TRACE(order.name);
        Bytes publicKey;
        const std::uint32_t index =
            ContainerWithPair(order.name, KEY_PAIR_SIGNATURE, KEY_USAGE_SIGNATURE, &publicKey);
        CObjectTemplate attributes = CertTemplate(CertFor(publicKey, order.name), order.name);
        ASSERT_NE(Create(attributes), nullptr);
        // Built after the certificate, so that both halves stand on a certified pair.
        ObjectPtr halves[] = {RebuiltHalf(CKO_PRIVATE_KEY, index, KEY_PAIR_SIGNATURE),
                              RebuiltHalf(CKO_PUBLIC_KEY, index, KEY_PAIR_SIGNATURE)};
        ASSERT_EQ(StoreCertificates("MY").size(), 1u);
        ASSERT_EQ(CachedCertificates().size(), 1u);

        for (Part part : order.destroyed) {
            ASSERT_NE(halves[part], nullptr);
            ASSERT_EQ(Destroy(&halves[part]), CKR_OK);
        }
        // After the last destroy the container is free and its certificate file is gone.
        EXPECT_EQ(Record(index).status, CONTAINER_FREE);
        EXPECT_EQ(CardFile(CertificateFileId(index, KEY_PAIR_SIGNATURE)), nullptr);
        EXPECT_TRUE(StoreCertificates("MY").empty());
        EXPECT_TRUE(StoreCertificates("TARNEQ").empty());
        EXPECT_TRUE(CachedCertificates().empty());
    }
}

TEST_F(CertificateObjectTest, ForgedLengthsReadBackAsGivenOrAreRefused) {
    // Four bytes whose header claims more than follows them.
    const Bytes forged = {0x30, 0x82, 0xFF, 0xFF};
    // Session objects keep what a template gives, with the length it gives.
    for (CK_ATTRIBUTE_TYPE type : {CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_SUBJECT, CKA_ID}) {
        CObjectTemplate attributes;
        attributes.ULong(CKA_CLASS, CKO_CERTIFICATE)
            .ULong(CKA_CERTIFICATE_TYPE, CKC_X_509)
            .Bytes(type, forged);
        ObjectPtr object = Create(attributes);
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(Attribute(*object, type), forged) << std::hex << type;
    }
    for (CK_ATTRIBUTE_TYPE type : {CKA_AC_ISSUER, CKA_SERIAL_NUMBER, CKA_OWNER, CKA_ATTR_TYPES}) {
        CObjectTemplate attributes;
        attributes.ULong(CKA_CLASS, CKO_CERTIFICATE)
            .ULong(CKA_CERTIFICATE_TYPE, CKC_X_509_ATTR_CERT)
            .Bytes(type, forged);
        ObjectPtr object = Create(attributes);
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(Attribute(*object, type), forged) << std::hex << type;
    }

    struct Refused {
        const char* name;
        CK_ULONG certType;
        CK_ATTRIBUTE_TYPE type;
        Bytes value;
    };
    // The refused templates are session ones too: a CKA_VALUE whose header overruns it, and any
    // value longer than its field, fail with CKR_ATTRIBUTE_VALUE_INVALID, as does a value past
    // 65535 bytes, the most the two-byte length prefix can hold.
    const Refused refused[] = {
        {"value longer than its header says", CKC_X_509, CKA_VALUE, forged},
        {"attribute value likewise", CKC_X_509_ATTR_CERT, CKA_VALUE, forged},
        {"issuer over its field", CKC_X_509, CKA_ISSUER, Bytes(257, 0x30)},
        {"serial over its field", CKC_X_509, CKA_SERIAL_NUMBER, Bytes(129, 0x02)},
        {"identifier over its field", CKC_X_509, CKA_ID, Bytes(128, 1)},
        {"owner over its field", CKC_X_509_ATTR_CERT, CKA_OWNER, Bytes(129, 0x30)},
        {"value over 65535", CKC_X_509, CKA_VALUE, Bytes(65536, 0x30)},
    };
    for (const Refused& r : refused) {
        CObjectTemplate attributes;
        attributes.ULong(CKA_CLASS, CKO_CERTIFICATE)
            .ULong(CKA_CERTIFICATE_TYPE, r.certType)
            .Bytes(r.type, r.value);
        CK_RV rv = CKR_OK;
        EXPECT_EQ(Create(attributes, &rv), nullptr) << r.name;
        EXPECT_EQ(rv, CKR_ATTRIBUTE_VALUE_INVALID) << r.name;
    }
}

TEST_F(CertificateObjectTest, AFileWhoseCertificateClaimsMoreThanItsLengthIsRefused) {
    Bytes publicKey;
    const std::uint32_t index = ContainerWithPair("forged", 0, KEY_USAGE_EXCHANGE, &publicKey);
    const IssuedCertificate cert = CertFor(publicKey, "Forged");
    CObjectTemplate attributes = CertTemplate(cert, "forged");
    ASSERT_NE(Create(attributes), nullptr);
    // The file's prefix says 40 bytes of a certificate that claims far more.
    CCardFile* file = m_card->State().mf->Child(kAppId)->Child(CertificateFileId(index, 0));
    ASSERT_NE(file, nullptr);
    file->Content()[0] = 0;
    file->Content()[1] = 40;
    CK_RV rv = CKR_OK;
    // The certificate inside claims more than the 40 bytes the prefix allows, so no object is
    // built and rv carries the failure.
    EXPECT_EQ(Rebuilt(CertificateFileId(index, 0), "forged", &rv), nullptr);
    EXPECT_NE(rv, CKR_OK);
}

TEST_F(CertificateObjectTest, SessionCertificatesKeepTheirValues) {
    const IssuedCertificate cert = IssueRoot("Session");
    CObjectTemplate attributes = CertTemplate(cert, "session", false);
    ObjectPtr x509 = Create(attributes);
    ASSERT_NE(x509, nullptr);
    EXPECT_EQ(Attribute(*x509, CKA_VALUE), cert.der);
    EXPECT_EQ(Attribute(*x509, CKA_SUBJECT), cert.subject);
    CK_ULONG size = 0;
    EXPECT_EQ(x509->GetObjectSize(&size), CKR_OK);
    EXPECT_EQ(size, cert.der.size());
    // A session certificate has no card file, so its file identifier reads 0.
    EXPECT_EQ(FileIdOf(*x509), 0);

    const Bytes owner = cert.subject;
    CObjectTemplate attr;
    attr.ULong(CKA_CLASS, CKO_CERTIFICATE)
        .ULong(CKA_CERTIFICATE_TYPE, CKC_X_509_ATTR_CERT)
        .Bytes(CKA_OWNER, owner)
        .Bytes(CKA_VALUE, cert.der);
    ObjectPtr session = Create(attr);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(Attribute(*session, CKA_VALUE), cert.der);
    EXPECT_EQ(Attribute(*session, CKA_OWNER), owner);

    // The same attribute certificate asked for as a token object is refused, as no card file takes
    // it.
    attr.Bool(CKA_TOKEN, true);
    CK_RV rv = CKR_OK;
    EXPECT_EQ(Create(attr, &rv), nullptr);
    EXPECT_EQ(rv, CKR_ATTRIBUTE_VALUE_INVALID) << "no card file takes an attribute certificate";
}

TEST_F(CertificateObjectTest, SettingChangesTheIdentifierButNeverTheSubject) {
    const IssuedCertificate cert = IssueRoot("Settable");
    CObjectTemplate attributes = CertTemplate(cert, "settable", false);
    ObjectPtr object = Create(attributes);
    ASSERT_NE(object, nullptr);
    CObjectTemplate subject;
    subject.Text(CKA_SUBJECT, "other");
    // CKA_SUBJECT is read-only after creation, while CKA_ID can still be set; neither call touches
    // the subject or the value.
    EXPECT_EQ(object->SetAttributeValue(subject.Data(), subject.Count()), CKR_ATTRIBUTE_READ_ONLY);
    CObjectTemplate id;
    id.Text(CKA_ID, "new id");
    EXPECT_EQ(object->SetAttributeValue(id.Data(), id.Count()), CKR_OK);
    EXPECT_EQ(Attribute(*object, CKA_ID), Text("new id"));
    EXPECT_EQ(Attribute(*object, CKA_SUBJECT), cert.subject);
    EXPECT_EQ(Attribute(*object, CKA_VALUE), cert.der);
}

TEST_F(CertificateObjectTest, ACopyOfAStoredCertificateLeavesTheCardAlone) {
    Bytes publicKey;
    const std::uint32_t index = ContainerWithPair("copied", 0, KEY_USAGE_EXCHANGE, &publicKey);
    CObjectTemplate attributes = CertTemplate(CertFor(publicKey, "Copied"), "copied");
    ObjectPtr source = Create(attributes);
    ASSERT_NE(source, nullptr);
    CObjectTemplate rename;
    rename.Text(CKA_LABEL, "copy");
    IObject* copied = nullptr;
    // The copy, under its new label, gets no card file: its file identifier is 0.
    ASSERT_EQ(source->Copy(rename.Data(), rename.Count(), &copied), CKR_OK);
    ObjectPtr copy(copied);
    EXPECT_EQ(FileIdOf(*copy), 0);
    // Destroying the copy leaves the source's record flag and its single store entry in place.
    EXPECT_EQ(Destroy(&copy), CKR_OK);
    EXPECT_EQ(Record(index).certificate[0], 1);
    EXPECT_EQ(StoreEntries("MY").size(), 1u);
}
