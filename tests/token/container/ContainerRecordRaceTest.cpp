// Creation when the record changes between choosing it and taking it: the key files made
// for it are deleted again only when they are not another container's, and the record form,
// which names the record first, makes none when that fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "token/MockDevice.h"
#include "token/MockToken.h"
#include "token/container/Container.h"

namespace {

using testing::_;
using testing::NiceMock;
using testing::Return;

// Adds mocks for making and deleting a container's key files, so each case picks what making them
// returns and counts how often they are deleted.
class KeyFilesDevice : public MockDevice {
public:
    MOCK_METHOD(QXR, CreateContainerKeyFiles, (std::uint32_t, bool, bool, bool), (override));
    MOCK_METHOD(QXR, DeleteContainerKeyFiles, (std::uint32_t), (override));
};

// Object drives the CreateIContainer overload that takes CRYPT_NEWKEYSET and hands back a
// container; Record drives the one that only hands back the record index.
enum class Form { Object, Record };

// One row of the race table; what names the test instance and is what PrintTo prints in failure
// messages.
struct RaceCase {
    const char* what;
    Form form;
    QXR keyFiles;  // CreateContainerKeyFiles
    QXR reread;    // the second read of the chosen record
    bool taken;    // the record reads in use then
    QXR write;     // WriteContainerInfoFile
    QXR expected;
    bool deleted;  // the key files are deleted again
};

void PrintTo(const RaceCase& c, std::ostream* out) { *out << c.what; }

class ContainerRecordRace : public testing::TestWithParam<RaceCase> {
protected:
    ContainerRecordRace() : m_pDevice(new NiceMock<KeyFilesDevice>), m_token("RACE", m_pDevice) {}

    // Sets the token's reads, its write and the key-file result from the case, fixes how many
    // deletions may happen, then runs one creation of "mine" in the case's form and returns its
    // status.
    QXR CreateOn(const RaceCase& c) {
        // The full read of all kContainerCount records comes back zero-filled and succeeds, so the
        // creation has a record to choose; the key-file calls below are matched on index 0.
        ON_CALL(m_token, ReadContainerInfoFile(_, 0, kContainerCount))
            .WillByDefault([](ContainerInfoRecord* records, std::uint32_t, std::uint32_t count) {
                std::memset(records, 0, count * sizeof *records);
                return QXR_OK;
            });
        // The one-record reread is where the race shows: record 0 now carries another name, reads
        // in use when taken is set, and the reread returns the case's status.
        ON_CALL(m_token, ReadContainerInfoFile(_, 0, 1))
            .WillByDefault([c](ContainerInfoRecord* record, std::uint32_t, std::uint32_t) {
                *record = ContainerInfoRecord{};
                std::strcpy(record->name, "other process");
                record->status = c.taken ? CONTAINER_IN_USE : CONTAINER_FREE;
                return c.reread;
            });
        ON_CALL(m_token, WriteContainerInfoFile).WillByDefault(Return(c.write));
        ON_CALL(*m_pDevice, CreateContainerKeyFiles(0, true, true, true))
            .WillByDefault(Return(c.keyFiles));
        // A strict count both ways: zero catches deleting key files that belong to another
        // container, one catches leaving behind the files this creation made.
        EXPECT_CALL(*m_pDevice, DeleteContainerKeyFiles(0)).Times(c.deleted ? 1 : 0);
        // A taken record must not be overwritten, so any write fails the case.
        if (c.taken) EXPECT_CALL(m_token, WriteContainerInfoFile).Times(0);

        if (c.form == Form::Record) {
            std::uint32_t index = 0;
            return IContainer::CreateIContainer(&m_token, "mine", &index);
        }
        IContainer* container = nullptr;
        const QXR status =
            IContainer::CreateIContainer(&m_token, "mine", CRYPT_NEWKEYSET, &container);
        // Releasing the container lets the test see the token's references back at one.
        if (container) container->Release();
        return status;
    }

    NiceMock<KeyFilesDevice>* m_pDevice;  // owned by the token
    NiceMock<MockToken> m_token;
};

TEST_P(ContainerRecordRace, KeyFilesOfAnotherContainerStay) {
    const RaceCase& c = GetParam();
    EXPECT_EQ(CreateOn(c), c.expected);
    // Whatever the outcome, the token holds one reference afterwards, so no failed or finished
    // creation keeps one.
    EXPECT_EQ(m_token.References(), 1);
}

// One device error serves both as a failed reread and as a failed write; the expected column shows
// it is returned unchanged.
constexpr QXR kReadFailure = QXR_DEVICE_ERROR;

// Taken records end in QXR_INVALID_PARAM with nothing deleted. In the object form a failed reread
// or write deletes the files once, while QXR_SW_NOT_ENOUGH_MEMORY from the key files becomes
// QXR_CONTAINER_FULL and QXR_SW_FILE_EXISTS is returned as is, neither deleting anything. The
// record form succeeds even when the key files already exist.
INSTANTIATE_TEST_SUITE_P(
    BothForms, ContainerRecordRace,
    testing::Values(RaceCase{"ObjectTaken", Form::Object, QXR_OK, QXR_OK, true, QXR_OK,
                             QXR_INVALID_PARAM, false},
                    RaceCase{"RecordTaken", Form::Record, QXR_OK, QXR_OK, true, QXR_OK,
                             QXR_INVALID_PARAM, false},
                    RaceCase{"RecordTakenFilesThere", Form::Record, QXR_SW_FILE_EXISTS, QXR_OK,
                             true, QXR_OK, QXR_INVALID_PARAM, false},
                    RaceCase{"ObjectRereadFails", Form::Object, QXR_OK, kReadFailure, false, QXR_OK,
                             kReadFailure, true},
                    // The record form names the record before it makes the key files.
                    RaceCase{"RecordRereadFails", Form::Record, QXR_OK, kReadFailure, false, QXR_OK,
                             kReadFailure, false},
                    RaceCase{"ObjectWriteFails", Form::Object, QXR_OK, QXR_OK, false, kReadFailure,
                             kReadFailure, true},
                    RaceCase{"RecordWriteFails", Form::Record, QXR_OK, QXR_OK, false, kReadFailure,
                             kReadFailure, false},
                    RaceCase{"ObjectNoRoom", Form::Object, QXR_SW_NOT_ENOUGH_MEMORY, QXR_OK, false,
                             QXR_OK, QXR_CONTAINER_FULL, false},
                    RaceCase{"ObjectFilesThere", Form::Object, QXR_SW_FILE_EXISTS, QXR_OK, false,
                             QXR_OK, QXR_SW_FILE_EXISTS, false},
                    RaceCase{"ObjectCreated", Form::Object, QXR_OK, QXR_OK, false, QXR_OK, QXR_OK,
                             false},
                    RaceCase{"RecordCreated", Form::Record, QXR_SW_FILE_EXISTS, QXR_OK, false,
                             QXR_OK, QXR_OK, false}),
    [](const testing::TestParamInfo<RaceCase>& info) { return std::string(info.param.what); });

}  // namespace
