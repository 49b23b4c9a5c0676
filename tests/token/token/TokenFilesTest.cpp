// The container records and the configuration files of the token's application.
#include <gtest/gtest.h>

#include <string>

#include "support/ChildProcess.h"
#include "token/CardTokenFixture.h"
#include "token/container/ContainerBase.h"

namespace {

// Serial of the key made for these tests.
const Bytes kSerial = {0x51, 0x58, 0x00, 0x00, 0x00, 0x00, 0x16, 0x03};

class TokenFiles : public CardTokenFixture {
protected:
    // Opens the token over HID and keeps its transport, so that tests can count and clear card
    // exchanges.
    void SetUp() override {
        CardTokenFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(MakeKey(kSerial));
        m_pToken = OpenToken(DEVICE_TYPE_HID, &m_pTransport);
        ASSERT_NE(m_pToken, nullptr);
    }

    // Counts the commands whose instruction byte is 0xB0, the ISO 7816-4 READ BINARY.
    std::size_t CardReads() const {
        std::size_t reads = 0;
        for (const CardExchange& exchange : m_pTransport->Exchanges())
            if (exchange.command[1] == 0xB0) ++reads;
        return reads;
    }

    CToken* m_pToken = nullptr;
    CTransportDevice* m_pTransport = nullptr;
};

// Every byte is set to fill, then the name field is zeroed and the name copied without a
// terminator. The name must therefore fit in the field.
ContainerInfoRecord Record(const char* name, std::uint8_t fill) {
    ContainerInfoRecord record;
    std::memset(&record, fill, sizeof record);
    std::memset(record.name, 0, sizeof record.name);
    std::memcpy(record.name, name, std::strlen(name));
    return record;
}

// Compares whole records byte for byte, padding included.
bool SameBytes(const ContainerInfoRecord& a, const ContainerInfoRecord& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The other process's card is a copy of this one's: a record it wrote reaches this process
// only through the small-file cache that both share.
TEST_F(TokenFiles, ContainerRecordsWrittenByOneProcessAreReadByAnother) {
    ContainerInfoRecord records[kContainerCount];
    ASSERT_EQ(m_pToken->ReadContainerInfoFile(records, 0, kContainerCount), QXR_OK);
    // The first read goes to the card.
    EXPECT_GT(CardReads(), 0u);

    const ContainerInfoRecord written = Record("WRITTEN ELSEWHERE", 0x5A);
    ChildProcess other([&] {
        // The child drops the instance it inherited from the parent before opening its own token.
        CFileInAppShareMemory::ReleaseInstance();
        CToken* token = OpenToken();
        if (!token || token->WriteContainerInfoFile(&written, 4, 1) != QXR_OK) return 1;
        // Exit 1 means the open or the write failed, and 2 means the child's card file has the
        // wrong size.
        return CardRecords().size() == kContainerInfoFileSize ? 0 : 2;
    });
    ASSERT_EQ(other.Wait(), 0);
    // The parent's card is still all zero, so the child's write reached only the child's copy.
    EXPECT_EQ(CardRecords(), Bytes(kContainerInfoFileSize, 0x00)) << "this process's card";

    // From here on, CardReads counts only the read below.
    m_pTransport->ForgetExchanges();
    ContainerInfoRecord read[2];
    ASSERT_EQ(m_pToken->ReadContainerInfoFile(read, 3, 2), QXR_OK);
    EXPECT_TRUE(SameBytes(read[0], ContainerInfoRecord{}));
    // Record 3 is still empty and record 4 is the child's, and neither was read from the card.
    EXPECT_TRUE(SameBytes(read[1], written));
    EXPECT_EQ(CardReads(), 0u);
}

TEST_F(TokenFiles, RecordRangesBeyondTheFileAreRefusedBeforeAnyAccess) {
    const ContainerInfoRecord record = Record("R", 0x11);
    ContainerInfoRecord read[kContainerCount + 1];
    struct Range {
        std::uint32_t first, count;
    };
    // The last valid index is 9, so any range ending past 10 is refused. The last two ranges wrap
    // in 32 bits: 0xFFFFFFFF + 2 is 1 and 1 + 0xFFFFFFFF is 0. They are still refused, so the
    // check does not pass on the wrapped sum.
    for (const Range range : {Range{0, 11}, Range{10, 1}, Range{9, 2}, Range{255, 1},
                              Range{0xFFFFFFFF, 2}, Range{1, 0xFFFFFFFF}}) {
        SCOPED_TRACE(testing::Message() << range.first << " + " << range.count);
        EXPECT_EQ(m_pToken->ReadContainerInfoFile(read, range.first, range.count),
                  QXR_INVALID_PARAM);
        EXPECT_EQ(m_pToken->WriteContainerInfoFile(&record, range.first, range.count),
                  QXR_INVALID_PARAM);
    }
    EXPECT_EQ(m_pToken->ReadContainerInfoFile(nullptr, 0, 1), QXR_INVALID_PARAM);
    EXPECT_EQ(m_pToken->WriteContainerInfoFile(nullptr, 0, 1), QXR_INVALID_PARAM);
    // The refused calls sent nothing to the card, so the checks run before any access.
    EXPECT_TRUE(m_pTransport->Exchanges().empty());

    ASSERT_EQ(m_pToken->WriteContainerInfoFile(&record, 9, 1), QXR_OK);
    ASSERT_EQ(m_pToken->ReadContainerInfoFile(read, 9, 1), QXR_OK);
    EXPECT_TRUE(SameBytes(read[0], record));
    const Bytes card = CardRecords();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
    // The last record ends the card file exactly, so record i sits at i times the record size.
    EXPECT_EQ(Bytes(card.end() - sizeof record, card.end()), Bytes(bytes, bytes + sizeof record));
}

// Read from the card, the record file leaves out only the rest of a free record whose name
// and pair bytes are blank: a record left free but named by a stopped creation or deletion
// comes back whole for the login that finishes it.
TEST_F(TokenFiles, ARecordFileReadLeavesOutOnlyTheRestOfBlankFreeRecords) {
    // All other records are left as zeros.
    ContainerInfoRecord onCard[kContainerCount] = {};
    onCard[0] = Record("IN USE", CONTAINER_IN_USE);
    onCard[4] = Record("UNFINISHED", 0x5A);
    onCard[4].status = CONTAINER_FREE;
    onCard[4].certificate[KEY_PAIR_EXCHANGE] = 0;
    onCard[4].certificate[KEY_PAIR_SIGNATURE] = 0;
    // Record 4 is free but still named, with zero pair and root bytes.
    onCard[4].rootCertificate = 0;
    onCard[9] = Record("LAST", CONTAINER_CERTIFIED);
    ASSERT_EQ(m_pToken->GetIDevice()->WriteFile(FID_CONTAINER_INFO, 0,
                                                reinterpret_cast<const std::uint8_t*>(onCard),
                                                sizeof onCard, FILE_TRANSFER_PLAIN),
              QXR_OK);
    m_pTransport->ForgetExchanges();

    ContainerInfoRecord read[kContainerCount];
    ASSERT_EQ(m_pToken->ReadContainerInfoFile(read, 0, kContainerCount), QXR_OK);
    for (std::uint32_t index = 0; index < kContainerCount; ++index)
        EXPECT_TRUE(SameBytes(read[index], onCard[index])) << "record " << index;
    EXPECT_TRUE(IsUnfinishedRecord(read[4]));
    EXPECT_GT(CardReads(), 0u);
    // (size + 239) / 240 is the number of 240-byte reads the whole file would take, rounded up.
    // Reading fewer shows that the rest of the blank records was skipped.
    EXPECT_LT(CardReads(), (kContainerInfoFileSize + 239) / 240) << "the whole file's reads";
}

class TokenConfigFiles : public TokenFiles {
protected:
    void SetUp() override {
        TokenFiles::SetUp();
        ConfigDirectory directory;
        // Unused entries are 0xFF, and entry 0 is all zero. Entries 1 to 3 name the files made
        // below as ConfigFileId(1) to ConfigFileId(3).
        std::memset(&directory, 0xFF, sizeof directory);
        directory.entries[0] = ConfigFileEntry{};
        directory.entries[1] = Entry("app.cfg", kAppConfig.size());
        directory.entries[2] = Entry(kWholeFieldName.c_str(), 5);
        directory.entries[3] = Entry(kWholeFieldName.substr(1).c_str(), kLongNamed.size());
        IDevice* device = m_pToken->GetIDevice();
        ASSERT_EQ(device->WriteFile(FID_CONFIG_DIRECTORY, 0,
                                    reinterpret_cast<const std::uint8_t*>(&directory),
                                    sizeof directory, FILE_TRANSFER_PLAIN),
                  QXR_OK);
        ASSERT_NO_FATAL_FAILURE(MakeFile(ConfigFileId(1), kAppConfig));
        ASSERT_NO_FATAL_FAILURE(MakeFile(ConfigFileId(2), "WHOLE"));
        ASSERT_NO_FATAL_FAILURE(MakeFile(ConfigFileId(3), kLongNamed));
    }

    // A name of the whole field has no terminator.
    static ConfigFileEntry Entry(const char* name, std::size_t size) {
        ConfigFileEntry entry{};
        std::memcpy(entry.name, name, std::min(std::strlen(name), kConfigFileNameSize));
        entry.size[0] = static_cast<std::uint8_t>(size);
        // The size is stored low byte first. A size of 10, for example, becomes {0x0A, 0x00}.
        entry.size[1] = static_cast<std::uint8_t>(size >> 8);
        return entry;
    }

    void MakeFile(std::uint16_t fileId, const std::string& content) {
        IDevice* device = m_pToken->GetIDevice();
        ASSERT_EQ(device->CreateFile(1, fileId, content.size(), 0, 0, true), QXR_OK);
        ASSERT_EQ(
            device->WriteFile(fileId, 0, reinterpret_cast<const std::uint8_t*>(content.data()),
                              content.size(), FILE_TRANSFER_PLAIN),
            QXR_OK);
    }

    // The length goes in as the buffer's capacity and comes back as the number of bytes read.
    // Content is set only on QXR_OK.
    QXR Read(const std::string& name, std::uint32_t offset, std::uint32_t capacity,
             std::string* content) {
        std::string buffer(capacity, '\0');
        std::uint32_t length = capacity;
        const QXR status =
            m_pToken->ReadConfigFile(name.c_str(), name.size(), offset,
                                     reinterpret_cast<std::uint8_t*>(buffer.data()), &length);
        if (status == QXR_OK) *content = buffer.substr(0, length);
        return status;
    }

    const std::string kAppConfig = "0123456789";
    const std::string kLongNamed = "the thirty-one character name";
    const std::string kWholeFieldName = std::string(kConfigFileNameSize, 'N');
};

TEST_F(TokenConfigFiles, ReadByNameFromAnOffset) {
    std::string content;
    // From offset 3 of the ten-byte "0123456789", at most the remaining seven bytes come back.
    ASSERT_EQ(Read("app.cfg", 3, 100, &content), QXR_OK);
    EXPECT_EQ(content, "3456789");
    ASSERT_EQ(Read("app.cfg", 3, 4, &content), QXR_OK);
    EXPECT_EQ(content, "3456");
    // An offset equal to the file's size gives an empty read, while one past the end is refused.
    ASSERT_EQ(Read("app.cfg", 10, 100, &content), QXR_OK);
    EXPECT_EQ(content, "");
    EXPECT_EQ(Read("app.cfg", 11, 100, &content), QXR_INVALID_PARAM);
    EXPECT_EQ(Read("missing", 0, 100, &content), QXR_FILE_NOT_EXIST);
    // An empty name is refused as a parameter error, not looked up.
    EXPECT_EQ(Read("", 0, 100, &content), QXR_INVALID_PARAM);

    std::uint8_t out[16];
    std::uint32_t length = sizeof out;
    // Only the first seven characters, "app.cfg", are taken as the name.
    ASSERT_EQ(m_pToken->ReadConfigFile("app.cfg and more", 7, 0, out, &length), QXR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), kAppConfig);
}

// Card names are compared within their field, whether terminated or not; no name of the
// whole field can be asked for.
TEST_F(TokenConfigFiles, NamesOfTheWholeField) {
    std::string content;
    // A name one character shorter than the field matches the terminated entry 3.
    ASSERT_EQ(Read(kWholeFieldName.substr(1), 0, 100, &content), QXR_OK);
    EXPECT_EQ(content, kLongNamed);
    // A name filling the field, or a longer one, is refused before any lookup, so entry 2 can
    // never be asked for.
    EXPECT_EQ(Read(kWholeFieldName, 0, 100, &content), QXR_INVALID_PARAM);
    EXPECT_EQ(Read(kWholeFieldName + "N", 0, 100, &content), QXR_INVALID_PARAM);
}

}  // namespace
