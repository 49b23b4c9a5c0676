// Making a container at a record index, in-process on a mock key: a record in use belongs to
// a live container whose files stay untouched; a free or erased one gets the key files and a
// fresh record, and the files go again when the record cannot be written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "skf/AttachedSKFLibrary.h"
#include "skf/container/SKeyContainer.h"
#include "token/MockDevice.h"

namespace {

using testing::_;
using testing::Return;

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

struct RecordCase {
    const char* label;
    std::uint8_t status;
    const char* storedName;
    QXR created;
};

void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.label; }

class SKeyContainerCreateTest : public AttachedSKFLibrary {
protected:
    void SetUp() override {
        AttachedSKFLibrary::SetUp();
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
        ContainerInfoRecord record{};
        record.status = c.status;
        std::memcpy(record.name, c.storedName, std::strlen(c.storedName));
        ON_CALL(*m_pKey, ReadFile(FID_CONTAINER_INFO, 0, _, _, _))
            .WillByDefault([record](std::uint16_t, std::uint32_t, std::uint8_t* out,
                                    std::uint32_t* length, std::uint32_t) {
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
    const bool bFree = c.created == QXR_OK;
    EXPECT_CALL(*m_pKey, CreateContainerKeyFiles(0, true, true, true))
        .Times(bFree ? 1 : 0)
        .WillRepeatedly(Return(QXR_OK));
    EXPECT_CALL(*m_pKey, DeleteContainerKeyFiles(_)).Times(0);
    ContainerInfoRecord written{};
    EXPECT_CALL(*m_pKey, WriteFile(FID_CONTAINER_INFO, 0, _, sizeof written, _))
        .Times(bFree ? 1 : 0)
        .WillRepeatedly([&written](std::uint16_t, std::uint32_t, const std::uint8_t* data,
                                   std::uint32_t length, std::uint32_t) {
            std::memcpy(&written, data, length);
            return QXR_OK;
        });

    EXPECT_EQ(m_pContainer->Create("New", 0), c.created);
    if (bFree) {
        EXPECT_EQ(m_pContainer->GetContainerIndex(), 0);
        EXPECT_EQ(written.status, CONTAINER_IN_USE);
        EXPECT_STREQ(written.name, "New");
    } else {
        EXPECT_EQ(m_pContainer->GetContainerIndex(), kNoContainerIndex);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Records, RecordStatusTest,
    testing::Values(RecordCase{"InUseWithoutName", CONTAINER_IN_USE, "", QXR_INVALID_PARAM},
                    RecordCase{"Certified", CONTAINER_CERTIFIED, "Old", QXR_INVALID_PARAM},
                    RecordCase{"Free", CONTAINER_FREE, "", QXR_OK},
                    RecordCase{"Erased", 0xFF, "Gone", QXR_OK}),
    [](const testing::TestParamInfo<RecordCase>& info) { return info.param.label; });

TEST_F(SKeyContainerCreateTest, AFailedRecordWriteTakesTheNewKeyFilesBack) {
    CardHoldsRecord({"Free", CONTAINER_FREE, "", QXR_OK});
    EXPECT_CALL(*m_pKey, CreateContainerKeyFiles(3, true, true, true)).WillOnce(Return(QXR_OK));
    EXPECT_CALL(*m_pKey, WriteFile(FID_CONTAINER_INFO, _, _, _, _))
        .WillOnce(Return(QXR_SW_NOT_ENOUGH_MEMORY));
    EXPECT_CALL(*m_pKey, DeleteContainerKeyFiles(3)).WillOnce(Return(QXR_OK));
    EXPECT_EQ(m_pContainer->Create("New", 3), QXR_SW_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(m_pContainer->GetContainerIndex(), kNoContainerIndex);
}

}  // namespace
