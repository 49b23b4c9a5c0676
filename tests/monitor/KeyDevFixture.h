// Keys for the key device manager: a mocked token manager that lists the present keys and
// hands out their tokens, each key with a device that knows its serial number and slot, and
// containers that export the certificates a test gives them. The certificate stores and
// cache files live under a temporary root.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "monitor/KeyDevManager.h"
#include "monitor/MockContainer.h"
#include "pkcs11/MockTokenMgr.h"
#include "platform/CertCache.h"
#include "platform/CertCacheSlot.h"
#include "platform/CertStore.h"
#include "platform/Certificate.h"
#include "support/TempFolder.h"
#include "support/TestCertificates.h"
#include "token/MockDevice.h"
#include "token/MockToken.h"

// Adds the slot number and file change counts to MockDevice. AddKey gives each key one of these,
// and the rescan test reaches it again by casting the token's GetIDevice result back to
// SlotDevice.
class SlotDevice : public MockDevice {
public:
    MOCK_METHOD(QXR, GetSlotID, (std::uint32_t*), (override));
    MOCK_METHOD(void, GetFileChangeCounts, (std::uint64_t*, std::uint64_t*), (override));
};

// MakeContainer captures a copy of these contents, so a change made after a container is opened
// does not reach that container. OpenContainer, in contrast, searches the key's current list.
struct FakeContainerContents {
    std::string name;
    std::uint8_t type = CONTAINER_TYPE_RSA;
    // GetInfo copies this into the container record, and the authority test sets it to 1 along
    // with CONTAINER_TYPE_CA.
    std::uint8_t rootCertificate = 0;
    std::vector<std::uint8_t> exchangeCert{};   // empty: none
    std::vector<std::uint8_t> signatureCert{};  // empty: none
    // When not QXR_OK, ExportCert returns it for both certificate kinds before looking at either
    // certificate.
    QXR exportAnswer = QXR_OK;                  // another answers every export
};

// Kept in a heap entry whose address never moves. The mocks' lambdas read these fields at call
// time, so a test may change them through the reference AddKey returns.
struct FakeKey {
    std::string path;
    std::string serial;
    std::uint32_t slotId = 0;
    std::vector<FakeContainerContents> containers{};
    // An absent key is left out of the device list, and GetToken for its path answers
    // QXR_DEVICE_REMOVED. Its token and mocks stay alive.
    bool present = true;
    // Makes GetSN answer QXR_DEVICE_ERROR without writing the serial.
    bool serialFails = false;
    // GetFileChangeCounts answers this as the first count and 0 as the second, and a test raises
    // it to show that the key's files changed.
    std::uint64_t fileChanges = 1;  // the count every program of the key sees
};

class KeyDevFixture : public testing::Test {
protected:
    // The override is installed and the mock's defaults set before the manager's Initialize runs.
    // ListKeys and FindToken read m_keys at call time, so keys added after SetUp still show up.
    void SetUp() override {
        m_pPrevious = SetITokenMgrOverride(&m_tokenMgr);
        ON_CALL(m_tokenMgr, Initialize).WillByDefault(testing::Return(QXR_OK));
        ON_CALL(m_tokenMgr, Lock).WillByDefault(testing::Return(QXR_OK));
        ON_CALL(m_tokenMgr, Unlock).WillByDefault(testing::Return(QXR_OK));
        ON_CALL(m_tokenMgr, ReleaseToken).WillByDefault(testing::Return(QXR_OK));
        ON_CALL(m_tokenMgr, GetDevList)
            .WillByDefault([this](int, std::uint32_t, std::uint32_t, char* names,
                                  std::uint32_t* count) { return ListKeys(names, count); });
        ON_CALL(m_tokenMgr, GetToken).WillByDefault([this](const void* key, int, IToken** token) {
            return FindToken(static_cast<const char*>(key), token);
        });
        // Initialize is expected to return 1 here, not QXR_OK.
        ASSERT_EQ(m_manager.Initialize(), 1);
    }
    // Puts back whatever override was in place before SetUp, which may be nullptr.
    void TearDown() override { SetITokenMgrOverride(m_pPrevious); }

    // The key's token and containers, made now from its description.
    FakeKey& AddKey(FakeKey key) {
        // The Entry is allocated before any mock is set, so the entry references the lambdas
        // capture stay valid as m_keys grows.
        m_keys.push_back(std::make_unique<Entry>());
        Entry& entry = *m_keys.back();
        entry.key = std::move(key);
        // Handed to the MockToken constructor, and the fixture keeps no other pointer to it.
        auto* device = new testing::NiceMock<SlotDevice>();
        ON_CALL(*device, GetSlotID).WillByDefault([&entry](std::uint32_t* slot) {
            *slot = entry.key.slotId;
            return QXR_OK;
        });
        ON_CALL(*device, GetFileChangeCounts)
            .WillByDefault([&entry](std::uint64_t* all, std::uint64_t* own) {
                *all = entry.key.fileChanges;
                *own = 0;
            });
        // Answers the serial as given. The first test gives lower-case "k0001" and expects
        // SlotSerial to answer "K0001".
        ON_CALL(*device, GetSN).WillByDefault([&entry](char* serial, std::uint32_t) {
            if (entry.key.serialFails) return QXR_DEVICE_ERROR;
            std::strcpy(serial, entry.key.serial.c_str());
            return QXR_OK;
        });
        // This token is what GetToken hands out for the key's path and what Token(index) returns.
        entry.token = std::make_unique<testing::NiceMock<MockToken>>(entry.key.serial, device);
        ON_CALL(*entry.token, GetInterfaceFlags).WillByDefault(testing::Return(0x03));
        ON_CALL(*entry.token, CloseContainer).WillByDefault(testing::Return(QXR_OK));
        // Lists every container in the key's current list, so popping one from key.containers
        // takes it out of the next listing.
        ON_CALL(*entry.token, EnumContainer)
            .WillByDefault(
                [&entry](char(*names)[kContainerNameSize], std::uint32_t* count, std::uint32_t) {
                    *count = static_cast<std::uint32_t>(entry.key.containers.size());
                    for (std::uint32_t i = 0; i < *count; ++i)
                        std::strncpy(names[i], entry.key.containers[i].name.c_str(),
                                     kContainerNameSize);
                    return QXR_OK;
                });
        // A container removed from the key answers QXR_CONTAINER_NOT_EXISTS. Each successful open
        // builds a new object from the contents as they stand at that moment.
        ON_CALL(*entry.token, OpenContainer)
            .WillByDefault([this, &entry](const char* name, std::uint32_t, IContainer** out) {
                for (const auto& contents : entry.key.containers)
                    if (contents.name == name) {
                        *out = MakeContainer(contents);
                        return QXR_OK;
                    }
                return QXR_CONTAINER_NOT_EXISTS;
            });
        // A reference into the heap Entry, good until the fixture ends even as more keys are
        // added.
        return entry.key;
    }

    // index counts AddKey calls in order, not slot numbers, and must be below the number of keys
    // added.
    FakeKey& Key(std::size_t index) { return m_keys[index]->key; }
    IToken* Token(std::size_t index) { return m_keys[index]->token.get(); }

    // Asks CertCacheFilePath for the manager's path, so tests need not know the layout. Callers
    // pass the upper-cased serial.
    static std::filesystem::path CacheFile(const std::string& serial) {
        std::filesystem::path file;
        CertCacheFilePath(serial.c_str(), &file);
        return file;
    }
    // Empty both when the store holds nothing and when Open does not answer 0, so an empty result
    // does not tell the two apart.
    static std::vector<CertStoreEntry> Store(const char* name) {
        CCertStore store;
        std::vector<CertStoreEntry> entries;
        if (CCertStore::Open(name, &store) == 0) store.Enum(&entries);
        return entries;
    }
    // A certificate with the given common name and digitalSignature key usage, which the tests
    // expect in MY and TARNEQ.
    static TestCert UserCert(const std::string& commonName) {
        return MakeTestCert({.subject = {{"CN", commonName}}, .keyUsage = "digitalSignature"});
    }

    // Declared before the manager, so the temporary certificate root exists before the manager is
    // built and is destroyed after it.
    ScopedCertRoot m_certRoot;
    // A nice mock, so calls that have only ON_CALL defaults or no setup at all pass without
    // warnings.
    testing::NiceMock<MockTokenMgr> m_tokenMgr;
    // Constructed with the fixture but initialized only in SetUp, once the override is in place.
    CKeyDevManager m_manager;

private:
    // Key and token live together behind a unique_ptr, so their address stays fixed as m_keys
    // grows.
    struct Entry {
        FakeKey key;
        std::unique_ptr<testing::NiceMock<MockToken>> token;
    };

    // *count is the buffer's capacity on entry and the number written on return. Present keys go
    // in AddKey order as records of kDevPathSize bytes each. For example, three keys with the
    // second absent and a capacity of 8 give two records, at offsets 0 and kDevPathSize, and
    // *count becomes 2. Keys past the capacity are dropped and QXR_OK is still returned.
    QXR ListKeys(char* names, std::uint32_t* count) {
        std::uint32_t listed = 0;
        for (const auto& entry : m_keys) {
            if (!entry->key.present) continue;
            if (listed == *count) break;
            // Copies at most kDevPathSize - 1 characters, and strncpy fills the rest of the record
            // with zeros when the path is shorter.
            std::strncpy(names + listed * CKeyDevManager::kDevPathSize, entry->key.path.c_str(),
                         CKeyDevManager::kDevPathSize - 1);
            ++listed;
        }
        *count = listed;
        return QXR_OK;
    }
    // As the token manager finds a key: by its path exactly as listed.
    QXR FindToken(const char* path, IToken** token) {
        // The first present key whose path compares equal, case included, wins. Absent keys and
        // unknown paths both answer QXR_DEVICE_REMOVED.
        for (const auto& entry : m_keys)
            if (entry->key.present && entry->key.path == path) {
                *token = entry->token.get();
                return QXR_OK;
            }
        return QXR_DEVICE_REMOVED;
    }
    // Lives until the fixture ends; Release is a no-op as the manager never releases it.
    IContainer* MakeContainer(const FakeContainerContents& contents) {
        // Each call makes a new mock, so opening the same container twice gives two objects, both
        // held in m_containers.
        auto container = std::make_unique<testing::NiceMock<MockContainer>>();
        // The record is zeroed first, so a name shorter than kContainerNameSize is padded with
        // zeros.
        ON_CALL(*container, GetInfo).WillByDefault([contents](ContainerInfoRecord* record) {
            *record = {};
            std::memcpy(record->name, contents.name.c_str(),
                        std::min<std::size_t>(contents.name.size(), kContainerNameSize));
            record->type = contents.type;
            record->rootCertificate = contents.rootCertificate;
            return QXR_OK;
        });
        // Checks run in this order: the forced answer, then the kind, where CERT_SPEC_EXCHANGE
        // picks the exchange certificate and any other kind the signature one, then absence, then
        // the buffer length. *length is set only on success. For example, a 1200-byte certificate
        // with a 1024-byte buffer answers QXR_BUFFER_TOO_SMALL and leaves *length at 1024.
        ON_CALL(*container, ExportCert)
            .WillByDefault([contents](std::uint32_t, std::uint32_t kind, std::uint8_t* out,
                                      std::uint32_t* length) {
                if (contents.exportAnswer != QXR_OK) return contents.exportAnswer;
                const auto& der =
                    kind == CERT_SPEC_EXCHANGE ? contents.exchangeCert : contents.signatureCert;
                if (der.empty()) return QXR_CERT_NOT_EXISTS;
                if (der.size() > *length) return QXR_BUFFER_TOO_SMALL;
                std::copy(der.begin(), der.end(), out);
                *length = static_cast<std::uint32_t>(der.size());
                return QXR_OK;
            });
        m_containers.push_back(std::move(container));
        return m_containers.back().get();
    }

    ITokenMgr* m_pPrevious = nullptr;
    std::vector<std::unique_ptr<Entry>> m_keys;
    // Holds every container MakeContainer built, until the fixture ends.
    std::vector<std::unique_ptr<testing::NiceMock<MockContainer>>> m_containers;
};
