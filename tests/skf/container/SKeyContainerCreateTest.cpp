// Making a container at a record index, in-process on a mock key: a record in use belongs to
// a live container whose files stay untouched; a free or erased one gets the record with the
// name, still free, then the key files, then the record in use; when a record write fails the
// key files go again, or are never made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "skf/AttachedSKFLibrary.h"
#include "skf/container/SKeyContainer.h"
#include "token/MockDevice.h"

namespace {

using testing::_;
using testing::Return;

// Overrides the three device calls the create path is judged on (key-file creation, key-file
// deletion and file writes) so each test can count them and choose their results; ReadFile,
// stubbed in CardHoldsRecord, comes from MockDevice.
class CContainerFilesDevice : public MockDevice {
public:
    MOCK_METHOD(QXR, CreateContainerKeyFiles,
                (std::uint32_t index, bool exchangePair, bool signPair, bool deleteCerts),
                (override));
    MOCK_METHOD(QXR, DeleteContainerKeyFiles, (std::uint32_t index), (override));
    MOCK_METHOD(QXR, WriteFile,
                (std::uint16_t fileId, std::uint32_t offset, const std::uint8_t* data,
                 std::uint32_t length, std::uint32_t mode),
                (override));
};

// Value-initialised record; the failing-write test compares the last write with it byte for byte
// to show the slot was cleared.
const ContainerInfoRecord kEmptyRecord{};

// One row of the parameterised test: what record 0 holds and what Create must return; a row
// expecting QXR_OK is also a row where the record counts as free.
struct RecordCase {
    const char* label;
    std::uint8_t status;
    const char* storedName;
    QXR created;
};

// Lets googletest print a failing parameter as its label rather than as raw bytes.
void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.label; }

class SKeyContainerCreateTest : public AttachedSKFLibrary {
protected:
    void SetUp() override {
        AttachedSKFLibrary::SetUp();
        // NiceMock lets unstubbed device calls return their defaults without warnings, so only the
        // calls under EXPECT_CALL are checked.
        m_pKey = new testing::NiceMock<CContainerFilesDevice>;
        m_pDevice = new CSKeyDevice;
        m_pDevice->SetConnected(m_pKey, "/dev/hidraw9", "00112233445566778899");
        m_pDevice->SetInitialized(true);
        m_pApplication = new CSKeyApplication(m_pDevice, "APP", FID_FIRST_COMMON_APP,
                                              SECURE_ANYONE_ACCOUNT, false, 0);
        m_pContainer = new CSKeyContainer(m_pApplication);
    }
    void TearDown() override {
        m_pContainer->Release();
        m_pApplication->Release();
        m_pDevice->Release();
        AttachedSKFLibrary::TearDown();
    }

    // The container information file holds record 0 as the case gives it.
    void CardHoldsRecord(const RecordCase& c) {
        // Zero-initialised so the name bytes after storedName stay zero; memcpy copies strlen
        // bytes without the terminator, so "Old" fills three bytes and the zeros end it.
        ContainerInfoRecord record{};
        record.status = c.status;
        std::memcpy(record.name, c.storedName, std::strlen(c.storedName));
        // WillByDefault answers every read of the container information file at offset 0, however
        // many times Create reads it.
        ON_CALL(*m_pKey, ReadFile(FID_CONTAINER_INFO, 0, _, _, _))
            .WillByDefault([record](std::uint16_t, std::uint32_t, std::uint8_t* out,
                                    std::uint32_t* length, std::uint32_t) {
                // The caller's whole buffer is zeroed first, so bytes past the record read as
                // zero; the copy assumes *length is at least one record.
                std::memset(out, 0, *length);
                std::memcpy(out, &record, sizeof record);
                return QXR_OK;
            });
    }

    testing::NiceMock<CContainerFilesDevice>* m_pKey = nullptr;
    CSKeyDevice* m_pDevice = nullptr;
    CSKeyApplication* m_pApplication = nullptr;
    CSKeyContainer* m_pContainer = nullptr;
};

class RecordStatusTest : public SKeyContainerCreateTest,
                         public testing::WithParamInterface<RecordCase> {};

TEST_P(RecordStatusTest, ARecordInUseKeepsItsFiles) {
    const RecordCase& c = GetParam();
    CardHoldsRecord(c);
    // Only the Free and Erased rows expect QXR_OK, so the expected result also decides which
    // device calls must happen.
    const bool bFree = c.created == QXR_OK;
    EXPECT_CALL(*m_pKey, CreateContainerKeyFiles(0, true, true, true))
        .Times(bFree ? 1 : 0)
        .WillRepeatedly(Return(QXR_OK));
    EXPECT_CALL(*m_pKey, DeleteContainerKeyFiles(_)).Times(0);
    std::vector<ContainerInfoRecord> written;
    // Only whole-record writes at offset 0 match; each is copied into written in call order so
    // both steps of the record can be checked.
    EXPECT_CALL(*m_pKey, WriteFile(FID_CONTAINER_INFO, 0, _, sizeof(ContainerInfoRecord), _))
        .Times(bFree ? 2 : 0)
        .WillRepeatedly([&written](std::uint16_t, std::uint32_t, const std::uint8_t* data,
                                   std::uint32_t length, std::uint32_t) {
            std::memcpy(&written.emplace_back(), data, length);
            return QXR_OK;
        });

    EXPECT_EQ(m_pContainer->Create("New", 0), c.created);
    if (bFree) {
        EXPECT_EQ(m_pContainer->GetContainerIndex(), 0);
        // The first write reserves the slot with the name while it is still free; the second marks
        // it in use after the key files exist.
        ASSERT_EQ(written.size(), 2u);
        EXPECT_EQ(written[0].status, CONTAINER_FREE);
        EXPECT_EQ(written[1].status, CONTAINER_IN_USE);
        for (const ContainerInfoRecord& record : written) EXPECT_STREQ(record.name, "New");
    } else {
        EXPECT_EQ(m_pContainer->GetContainerIndex(), kNoContainerIndex);
    }
}

// InUseWithoutName shows an in-use record is taken even with an empty name; Erased shows a status
// of 0xFF with a leftover name is reused like a free record.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordStatusTest,
    testing::Values(RecordCase{"InUseWithoutName", CONTAINER_IN_USE, "", QXR_INVALID_PARAM},
                    RecordCase{"Certified", CONTAINER_CERTIFIED, "Old", QXR_INVALID_PARAM},
                    RecordCase{"Free", CONTAINER_FREE, "", QXR_OK},
                    RecordCase{"Erased", 0xFF, "Gone", QXR_OK}),
    [](const testing::TestParamInfo<RecordCase>& info) { return info.param.label; });

// Key files are made at index 3, then the in-use write fails: Create deletes them, writes the
// record a third time and returns the write's error.
TEST_F(SKeyContainerCreateTest, AFailedRecordWriteTakesTheNewKeyFilesBack) {
    CardHoldsRecord({"Free", CONTAINER_FREE, "", QXR_OK});
    EXPECT_CALL(*m_pKey, CreateContainerKeyFiles(3, true, true, true)).WillOnce(Return(QXR_OK));
    ContainerInfoRecord last{};
    // Three ordered actions make gmock expect exactly three writes: the name while free, the
    // failing in-use write, then the one captured in last.
    EXPECT_CALL(*m_pKey, WriteFile(FID_CONTAINER_INFO, _, _, _, _))
        .WillOnce(Return(QXR_OK))
        .WillOnce(Return(QXR_SW_NOT_ENOUGH_MEMORY))
        .WillOnce([&last](std::uint16_t, std::uint32_t, const std::uint8_t* data,
                          std::uint32_t length, std::uint32_t) {
            std::memcpy(&last, data, length);
            return QXR_OK;
        });
    EXPECT_CALL(*m_pKey, DeleteContainerKeyFiles(3)).WillOnce(Return(QXR_OK));
    EXPECT_EQ(m_pContainer->Create("New", 3), QXR_SW_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(m_pContainer->GetContainerIndex(), kNoContainerIndex);
    EXPECT_EQ(std::memcmp(&last, &kEmptyRecord, sizeof last), 0) << "the record is cleared last";
}

// The name record goes out before any key file, so when that first write fails Create stops with
// nothing to create or delete.
TEST_F(SKeyContainerCreateTest, AFailedFirstRecordWriteMakesNoKeyFiles) {
    CardHoldsRecord({"Free", CONTAINER_FREE, "", QXR_OK});
    EXPECT_CALL(*m_pKey, CreateContainerKeyFiles(_, _, _, _)).Times(0);
    EXPECT_CALL(*m_pKey, DeleteContainerKeyFiles(_)).Times(0);
    EXPECT_CALL(*m_pKey, WriteFile(FID_CONTAINER_INFO, _, _, _, _))
        .WillOnce(Return(QXR_SW_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(m_pContainer->Create("New", 3), QXR_SW_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(m_pContainer->GetContainerIndex(), kNoContainerIndex);
}

}  // namespace
