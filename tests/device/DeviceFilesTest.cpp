/*
 * Exercises a device's file handling over a formatted virtual card, for each key setup. It covers
 * the application's standard files, block-wise plain and secure transfers, size checks, container
 * key files, creating and deleting files and applications, and holding the key between a SELECT
 * and its transfers. DeviceFiles checks results by reading the card's files directly through
 * CardFile, and the commands sent through SentWith and LastWithChallenge. CInterleavedDevice runs
 * a callback after every SELECT, so a second device opened on the same card can try to slip
 * commands in.
 */
#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <thread>

#include "CardOracle.h"
#include "FormattedKey.h"

namespace {

// Card status 6982 in the 0xC000xxxx form, expected from reads of a private-key file.
constexpr QXR kSecurityNotSatisfied = 0xC0006982;

// A device after each of whose SELECTs another device on the key gets a chance to send a
// command, as another process would between two commands.
class CInterleavedDevice : public CVirtualCardDevice {
public:
    using CVirtualCardDevice::CVirtualCardDevice;

    QXR SelectFile(std::uint16_t fileId) override {
        const QXR status = CVirtualCardDevice::SelectFile(fileId);
        // The thread is joined before the select returns, so the other device's attempt ends
        // before any transfer that follows.
        if (m_afterSelect) std::thread(m_afterSelect).join();
        return status;
    }

    std::function<void()> m_afterSelect;
};

class DeviceFiles : public FormattedKey {
protected:
    // Missing files read as empty.
    Bytes Content(std::uint16_t fileId) const {
        const CCardFile* file = CardFile(kAppId, fileId);
        return file ? file->Content() : Bytes{};
    }
    // received goes in as the room and the result is cut to what came back, so short reads show as
    // shorter vectors.
    Bytes Read(std::uint16_t fileId, std::uint32_t offset, std::uint32_t length,
               std::uint32_t mode = FILE_TRANSFER_PLAIN, QXR expected = QXR_OK) {
        Bytes data(length, 0xEE);
        std::uint32_t received = length;
        EXPECT_EQ(m_pDevice->ReadFile(fileId, offset, data.data(), &received, mode), expected);
        data.resize(received);
        return data;
    }
    // Bytes count up from seed and wrap past 0xFF: Pattern(3, 7) is 07 08 09.
    static Bytes Pattern(std::size_t length, std::uint8_t seed) {
        Bytes data(length);
        std::iota(data.begin(), data.end(), seed);
        return data;
    }
};

TEST_P(DeviceFiles, ApplicationHoldsItsStandardFiles) {
    struct Expected {
        std::uint16_t id;
        std::uint8_t type;
        std::uint32_t size;
        Bytes access;
        std::uint8_t fill;
    };
    // The access column is the first four creation bytes. Contents are checked for all but key
    // file 0x0000: 0x5E00 is filled with 0xFF and the others with zeros.
    const Expected files[] = {
        {0x0000, kEfTypeKeyFile, 768, {0x0F, 0x54, 0x00, 0x00}, 0},
        {0xEF60, kEfTypeBinary, 32, {0xF0, 0xF0, 0x03, 0x00}, 0x00},
        {0xEF02, kEfTypeBinary, 2650, {0xF0, 0xF0, 0x04, 0x00}, 0x00},
        {0x5E00, kEfTypeBinary, 880, {0xF0, 0xF0, 0x05, 0x00}, 0xFF},
    };
    for (const Expected& expected : files) {
        const CCardFile* file = CardFile(kAppId, expected.id);
        ASSERT_NE(file, nullptr) << std::hex << expected.id;
        EXPECT_EQ(file->Type(), expected.type);
        EXPECT_EQ(file->Size(), expected.size);
        EXPECT_EQ(Bytes(file->Creation().begin(), file->Creation().begin() + 4), expected.access);
        if (expected.id != 0x0000) {
            EXPECT_EQ(file->Content(), Bytes(expected.size, expected.fill));
        }
    }
    // Formatting leaves the user's PIN unverified and the application as the current DF.
    EXPECT_FALSE(m_card->Session().security.userVerified);

    std::uint16_t current = 0;
    ASSERT_EQ(m_pDevice->GetCurrentDFFid(&current), QXR_OK);
    EXPECT_EQ(current, kAppId);
    ASSERT_EQ(m_pDevice->SelectFile(0xEF02), QXR_OK);
    FileInfo info;
    // GetFileInfo reports the selected file's size and access bytes, matching its creation bytes.
    ASSERT_EQ(m_pDevice->GetFileInfo(&info, 1), QXR_OK);
    EXPECT_EQ(info.fileSize, 2650u);
    EXPECT_EQ(Bytes(info.access, info.access + 4), Bytes({0xF0, 0xF0, 0x04, 0x00}));
}

TEST_P(DeviceFiles, WritesAndReadsCrossBlockBoundaries) {
    const Bytes data = Pattern(1000, 7);
    ASSERT_EQ(m_pDevice->WriteFile(0xEF02, 100, data.data(), data.size(), FILE_TRANSFER_PLAIN),
              QXR_OK);
    // 1000 bytes from offset 100 go out as UPDATE BINARY blocks of at most 240. Four blocks of 240
    // go at 100, 340, 580 and 820, and the last 40 bytes at 1060. P1-P2 carry the offset and byte
    // 4 the length.
    const auto writes = SentWith(0x00, 0xD6);
    ASSERT_EQ(writes.size(), 5u);
    const std::uint16_t offsets[] = {100, 340, 580, 820, 1060};
    for (std::size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i][2] << 8 | writes[i][3], offsets[i]);
        EXPECT_EQ(writes[i][4], i < 4 ? 240 : 40);
    }
    const Bytes written = Content(0xEF02);
    EXPECT_EQ(Bytes(written.begin() + 100, written.begin() + 1100), data);
    EXPECT_EQ(Read(0xEF02, 100, 1000), data);

    m_pTransport->ForgetExchanges();
    // 480 is two blocks of 240, so the read sends two commands with Le 0xF0 and no empty third
    // one.
    EXPECT_EQ(Read(0xEF02, 0, 480).size(), 480u);
    const auto reads = SentWith(0x00, 0xB0);
    ASSERT_EQ(reads.size(), 2u) << "exactly two blocks, no remainder";
    EXPECT_EQ(reads[0], Bytes({0x00, 0xB0, 0x00, 0x00, 0xF0}));
    EXPECT_EQ(reads[1], Bytes({0x00, 0xB0, 0x00, 0xF0, 0xF0}));

    // The end of the file ends a read early, with what was there.
    EXPECT_EQ(Read(0xEF02, 2600, 600), Bytes(50, 0x00));
    // A read starting at the 2650-byte end returns nothing. The read above got 2650 - 2600 = 50
    // bytes, still zero since the write stopped at 1100.
    EXPECT_EQ(Read(0xEF02, 2650, 10), Bytes{});
}

TEST_P(DeviceFiles, SizeChecksComeBeforeAnyWrite) {
    // The file holds 2048 bytes; offset 2040 plus 10 bytes is 2050, past its end.
    ASSERT_EQ(m_pDevice->CreateFile(1, 0x0101, 2048, 0, 0, true), QXR_OK);
    m_pTransport->ForgetExchanges();
    const Bytes data(10, 0xAB);
    EXPECT_EQ(m_pDevice->WriteFile(0x0101, 2040, data.data(), data.size(), FILE_TRANSFER_PLAIN),
              QXR_DATA_LEN_RANGE);
    EXPECT_EQ(m_pDevice->WriteFile(0x0101, 2040, data.data(), data.size(), FILE_TRANSFER_SECURE),
              QXR_DATA_LEN_RANGE);
    // Neither the plain 00 D6 nor the secure 04 D6 form was sent.
    EXPECT_TRUE(SentWith(0x00, 0xD6).empty());
    EXPECT_TRUE(SentWith(0x04, 0xD6).empty());
    // Transfer mode 3 is refused as QXR_FAILED, as is mode 0 for reads.
    EXPECT_EQ(m_pDevice->WriteFile(0x0101, 0, data.data(), data.size(), 3), QXR_FAILED);
    std::uint32_t length = 4;
    EXPECT_EQ(m_pDevice->ReadFile(0x0101, 0, nullptr, &length, FILE_TRANSFER_PLAIN),
              QXR_INVALID_PARAM);
    Bytes four(4);
    EXPECT_EQ(m_pDevice->ReadFile(0x0101, 0, four.data(), &length, 0), QXR_FAILED);
    // 2038 + 10 = 2048 ends exactly at the file's end and is accepted.
    EXPECT_EQ(m_pDevice->WriteFile(0x0101, 2038, data.data(), data.size(), FILE_TRANSFER_PLAIN),
              QXR_OK);
}

// A block of 7 bytes fills one DES block with its length byte; 8 bytes take two.
TEST_P(DeviceFiles, SecureWritesMatchOpenSSLAndReachPrivateKeyFiles) {
    ASSERT_EQ(m_pDevice->CreateContainerKeyFiles(0, true, false, false), QXR_OK);
    const Bytes one = Pattern(1, 9);
    EXPECT_EQ(m_pDevice->WriteFile(0x2F11, 0, one.data(), 1, FILE_TRANSFER_SECURE),
              QXR_SW_SECURITY_NOT_SATISFIED)
        << "a private-key file takes writes once the user's PIN is verified";
    ASSERT_EQ(m_pDevice->VerifyPIN(kUserPin, PIN_TYPE_USER), QXR_OK);
    const Bytes seven = Pattern(7, 1), eight = Pattern(8, 2);
    ASSERT_EQ(m_pDevice->WriteFile(0x2F11, 0, seven.data(), 7, FILE_TRANSFER_SECURE), QXR_OK);
    const auto [sevenSent, sevenChallenge] = LastWithChallenge(0x04, 0xD6);
    ASSERT_EQ(m_pDevice->WriteFile(0x2F11, 7, eight.data(), 8, FILE_TRANSFER_SECURE), QXR_OK);
    const auto [eightSent, eightChallenge] = LastWithChallenge(0x04, 0xD6);
    // Seven bytes plus the length byte fill one 8-byte block, and eight plus it take 16 bytes. Lc
    // adds the 4 MAC bytes, giving 12 and 20.
    EXPECT_EQ(sevenSent[4], 8 + 4);
    EXPECT_EQ(eightSent[4], 16 + 4);

    const auto keyC = CardKeyRecord(kAppId, kKeyTypeSecureMessaging, 0x00);
    ASSERT_TRUE(keyC);
    const Bytes key(keyC->Key().begin(), keyC->Key().end());
    // The plaintext is the length byte, the data, then 0x80 and zeros up to 16 bytes, enciphered
    // in ECB with the application's secure-messaging key 0x00.
    Bytes block = oracle::Cat({{8}, eight, {0x80, 0, 0, 0, 0, 0, 0}});
    const Bytes cipher = oracle::Ecb(oracle::Cipher::TripleDes, key, block);
    // The MAC covers a header whose Lc is 0x10, the cipher length alone, followed by the cipher,
    // keyed with the challenge before the command. The sent header says 0x14, and P1-P2 carry the
    // offset 7.
    const Bytes header{0x04, 0xD6, 0x00, 0x07, 0x10};
    EXPECT_EQ(eightSent, oracle::Cat({{0x04, 0xD6, 0x00, 0x07, 0x14},
                                      cipher,
                                      oracle::Mac(oracle::Cipher::TripleDes, key, eightChallenge,
                                                  oracle::Cat({header, cipher}))}));
    Bytes written = Content(0x2F11);
    EXPECT_EQ(Bytes(written.begin(), written.begin() + 15), oracle::Cat({seven, eight}));

    // Larger contents go in blocks; a private-key file is never read back.
    const Bytes key466 = Pattern(466, 9);
    ASSERT_EQ(m_pDevice->WriteFile(0x2F11, 0, key466.data(), key466.size(), FILE_TRANSFER_SECURE),
              QXR_OK);
    written = Content(0x2F11);
    EXPECT_EQ(Bytes(written.begin(), written.begin() + 466), key466);
    // Both plain and secure reads of the private-key file are refused even with the user's PIN
    // verified.
    Read(0x2F11, 0, 16, FILE_TRANSFER_PLAIN, kSecurityNotSatisfied);
    Read(0x2F11, 0, 16, FILE_TRANSFER_SECURE, kSecurityNotSatisfied);
}

TEST_P(DeviceFiles, SecureReadsDecipherWhatThePlainReadSees) {
    const Bytes data = Pattern(300, 3);
    ASSERT_EQ(m_pDevice->WriteFile(0xEF02, 5, data.data(), data.size(), FILE_TRANSFER_SECURE),
              QXR_OK);
    // The secure read returns the data, and the plain read sees the same bytes, so the card stores
    // them deciphered.
    EXPECT_EQ(Read(0xEF02, 5, 300, FILE_TRANSFER_SECURE), data);
    EXPECT_EQ(Read(0xEF02, 5, 300), data);
}

TEST_P(DeviceFiles, ContainerKeyFilesAndTheirNumbers) {
    // A certificate file gets 1 in creation byte 2. 0x2F57 is container 3's certificate, 0x2F50 +
    // 2 × 3 + 1, which the call below removes.
    ASSERT_EQ(m_pDevice->CreateCert(0x2F57, 500), QXR_OK);
    EXPECT_EQ(CardFile(kAppId, 0x2F57)->Creation()[2], 1);
    ASSERT_EQ(m_pDevice->CreateContainerKeyFiles(3, true, true, true), QXR_OK);
    // For container n, public-key files are 0x2F30 + 2n + 1 and + 2, and private ones 0x2F10 + 2n
    // + 1 and + 2, numbered from 10n + 1 in creation order. Container 3 gives numbers 31 to 34;
    // container 4 with a single pair gets 0x2F3A and 0x2F1A as 41 and 42.
    const std::pair<std::uint16_t, std::uint8_t> numbered[] = {
        {0x2F37, 31}, {0x2F38, 32}, {0x2F17, 33}, {0x2F18, 34}};
    for (const auto& [id, number] : numbered) {
        const CCardFile* file = CardFile(kAppId, id);
        ASSERT_NE(file, nullptr) << std::hex << id;
        EXPECT_EQ(file->Size(), 1024u);
        EXPECT_EQ(file->Creation()[2], number);
        EXPECT_EQ(file->Type(), id < 0x2F30 ? kEfTypePrivateKey : kEfTypeBinary);
    }
    EXPECT_EQ(CardFile(kAppId, 0x2F57), nullptr) << "the container's old certificate goes";

    ASSERT_EQ(m_pDevice->CreateContainerKeyFiles(4, false, true, false), QXR_OK);
    EXPECT_EQ(CardFile(kAppId, 0x2F3A)->Creation()[2], 41);
    EXPECT_EQ(CardFile(kAppId, 0x2F1A)->Creation()[2], 42);
    EXPECT_EQ(CardFile(kAppId, 0x2F39), nullptr);

    // An existing public-key file is reused, zero-filled.
    ASSERT_EQ(m_pDevice->CreateFile(1, 0x2F3B, 1024, 0, 0, false), QXR_OK);
    const Bytes junk(100, 0x77);
    ASSERT_EQ(m_pDevice->WriteFile(0x2F3B, 0, junk.data(), junk.size(), FILE_TRANSFER_PLAIN),
              QXR_OK);
    ASSERT_EQ(m_pDevice->CreateContainerKeyFiles(5, true, false, false), QXR_OK);
    // Container 5's public-key file is 0x2F3B; its 100 bytes of 0x77 are wiped to 1024 zeros, and
    // the private file 0x2F1B is still made.
    EXPECT_EQ(Content(0x2F3B), Bytes(1024, 0x00));
    EXPECT_NE(CardFile(kAppId, 0x2F1B), nullptr);

    // Private-key files go with the user's PIN verified.
    EXPECT_EQ(m_pDevice->DeleteContainerKeyFiles(3), QXR_SW_SECURITY_NOT_SATISFIED);
    ASSERT_EQ(m_pDevice->VerifyPIN(kUserPin, PIN_TYPE_USER), QXR_OK);
    ASSERT_EQ(m_pDevice->DeleteContainerKeyFiles(3), QXR_OK);
    for (const auto& [id, number] : numbered) EXPECT_EQ(CardFile(kAppId, id), nullptr);
    EXPECT_EQ(m_pDevice->DeleteContainerKeyFiles(3), QXR_OK) << "missing files count as deleted";
    EXPECT_EQ(m_pDevice->DeleteContainerKeyFiles(4), QXR_OK);
    EXPECT_EQ(CardFile(kAppId, 0x2F1A), nullptr);

    m_pTransport->ForgetExchanges();
    // Container 10 is refused before any command is sent.
    EXPECT_EQ(m_pDevice->CreateContainerKeyFiles(10, true, true, false), QXR_INVALID_PARAM);
    EXPECT_EQ(m_pDevice->DeleteContainerKeyFiles(10), QXR_INVALID_PARAM);
    EXPECT_TRUE(m_pTransport->Exchanges().empty());
}

TEST_P(DeviceFiles, FilesAndApplicationsComeAndGo) {
    // Type 2 is refused; type 1 makes a zero-filled binary file, and creating it again returns the
    // card's FILE_EXISTS status.
    EXPECT_EQ(m_pDevice->CreateFile(2, 0x0101, 300, 0, 0, true), QXR_INVALID_PARAM);
    ASSERT_EQ(m_pDevice->CreateFile(1, 0x0101, 300, 0, 0, true), QXR_OK);
    EXPECT_EQ(Content(0x0101), Bytes(300, 0x00));
    EXPECT_EQ(m_pDevice->CreateFile(1, 0x0101, 300, 0, 0, true), QXR_SW_FILE_EXISTS);
    ASSERT_EQ(m_pDevice->CreateBinaryFile(0x0102, 64), QXR_OK);
    // CreateBinaryFile also gives the file number 1.
    EXPECT_EQ(CardFile(kAppId, 0x0102)->Creation()[2], 1);
    ASSERT_EQ(m_pDevice->DeleteFile(0x0101), QXR_OK);
    EXPECT_EQ(m_pDevice->DeleteCertFile(0x0101), QXR_SW_FILE_NOT_FOUND);
    EXPECT_EQ(m_pDevice->SelectFile(0x0101), QXR_SW_FILE_NOT_FOUND);

    // EraseDF removes the application's files and keeps the DF itself.
    ASSERT_EQ(m_pDevice->EraseDF(), QXR_OK);
    EXPECT_TRUE(m_card->State().mf->Child(kAppId)->Children().empty());

    ASSERT_EQ(m_pDevice->SelectFile(0x3F00), QXR_OK);
    m_pTransport->ForgetExchanges();
    EXPECT_EQ(m_pDevice->CreateApp(kAppId, kAppSize, 0, 0, kSoPin, kSoTries, kUserPin, kUserTries),
              QXR_SW_FILE_EXISTS)
        << "the DF's own 6A 89, not QXR_FILE_EXISTS";
    EXPECT_EQ(SentWith(0x80, 0xC2).size(), 1u) << "the security state is cleared all the same";
    // Deleting the application leaves the MF as the current DF.
    ASSERT_EQ(m_pDevice->DeleteApplication(kAppId), QXR_OK);
    EXPECT_EQ(m_card->State().mf->Child(kAppId), nullptr);
    std::uint16_t current = 0;
    ASSERT_EQ(m_pDevice->GetCurrentDFFid(&current), QXR_OK);
    EXPECT_EQ(current, 0x3F00);
}

// Another process that gets the key between a SELECT and the reads or writes of the selected
// file would make them reach a file of its own choosing.
TEST_P(DeviceFiles, NoOtherCommandComesBetweenASelectAndItsTransfers) {
    const Bytes data = Pattern(32, 0x40);
    const Bytes written = Pattern(32, 0x80);
    ASSERT_EQ(m_pDevice->WriteFile(0xEF60, 0, data.data(), data.size(), FILE_TRANSFER_PLAIN),
              QXR_OK);
    const Bytes otherFile = Content(0xEF02);
    // OpenAndInit takes the unique_ptr; the raw pointer stays usable for setting the callback.
    auto made = std::make_unique<CInterleavedDevice>(m_card);
    CInterleavedDevice* interleaved = made.get();
    IDevice* device = nullptr;
    ASSERT_EQ(CDevice::OpenAndInit(std::move(made), m_path.c_str(), 0, &device), QXR_OK);
    CVirtualCardDevice* otherTransport = nullptr;
    IDevice* other = Open(m_card, &otherTransport);
    ASSERT_NE(other, nullptr);
    // Selected before the callback is set, so this select gives the other device no turn.
    ASSERT_EQ(device->SelectFile(kAppId), QXR_OK);

    int otherCommands = 0;
    // Lock is tried with a zero timeout; a success would count a command and move the other
    // device's selection to 0xEF02.
    interleaved->m_afterSelect = [&] {
        if (other->Lock(0) != QXR_OK) return;
        ++otherCommands;
        other->SelectFile(0xEF02);
        other->Unlock();
    };
    Bytes read(data.size());
    std::uint32_t length = read.size();
    EXPECT_EQ(device->ReadFile(0xEF60, 0, read.data(), &length, FILE_TRANSFER_PLAIN), QXR_OK);
    EXPECT_EQ(read, data);
    EXPECT_EQ(device->WriteFile(0xEF60, 0, written.data(), written.size(), FILE_TRANSFER_PLAIN),
              QXR_OK);
    EXPECT_EQ(Content(0xEF60), written);
    EXPECT_EQ(Content(0xEF02), otherFile);
    // A zero count shows every Lock attempt failed while a transfer was under way, which is also
    // why 0xEF02 kept its content.
    EXPECT_EQ(otherCommands, 0);
    // Cleared before other is released, so no later select calls into a released device.
    interleaved->m_afterSelect = nullptr;
    other->Release();
    device->Release();
}

// Each test runs once per setup from AllKeySetups, named by KeySetupName.
INSTANTIATE_TEST_SUITE_P(Profiles, DeviceFiles, AllKeySetups(), KeySetupName);

}  // namespace
