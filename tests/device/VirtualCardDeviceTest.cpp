/*
 * Runs each of the three card profiles over T=1 and T=0 through the full device layer: SetUp hands
 * a CVirtualCardDevice to CDevice::OpenAndInit. The tests then send raw APDUs or commands built by
 * the command builder the device picked. They check the version and builder chosen for the card's
 * generation, and the file system and room replies. They also check that procedure words are
 * counted exactly when the protocol is T=0. TearDown removes the named objects the open created.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "Hex.h"
#include "VirtualCardDevice.h"
#include "device/DeviceLayer.h"
#include "device/DeviceMutexName.h"
#include "platform/NamedObjects.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each profile in both transmission protocols; T=0 answers with 61xx and 6Cxx.
class VirtualCardDevice : public testing::TestWithParam<std::tuple<CardProfile, CardProtocol>> {
protected:
    // The raw pointer is taken before ownership moves into OpenAndInit, so the tests can still
    // read the transport's counters and COS flags.
    void SetUp() override {
        auto [profile, protocol] = GetParam();
        m_card = std::make_shared<CVirtualCard>(profile, protocol);
        auto transport = std::make_unique<CVirtualCardDevice>(m_card);
        m_pTransport = transport.get();
        IDevice* device = nullptr;
        ASSERT_EQ(CDevice::OpenAndInit(std::move(transport), m_path.c_str(), 0, &device), QXR_OK);
        m_pDevice = device;
    }
    // The device is released only if SetUp got one, but the removals run either way.
    void TearDown() override {
        if (m_pDevice) m_pDevice->Release();
        CNamedMutex::Remove(DeviceMutexName(m_path));
        DeviceLayerAttachDetach(DEVICE_LAYER_DETACH);
        CNamedSharedMemory::Remove(kPINCacheName);
    }

    bool T0() const { return std::get<1>(GetParam()) == CardProtocol::T0; }

    // Sends a command; reply receives the data.
    QXR Send(const std::uint8_t* command, std::uint32_t length, Bytes* reply = nullptr,
             std::uint32_t timeMode = 1) {
        // Offers 512 bytes of room and copies out only as many bytes as the device reported, even
        // when the status is an error.
        std::uint8_t buffer[512];
        std::uint32_t replyLength = sizeof(buffer);
        QXR status = m_pDevice->SendAPDU(command, length, buffer, &replyLength, timeMode);
        if (reply) reply->assign(buffer, buffer + replyLength);
        return status;
    }
    QXR Send(const Bytes& command, Bytes* reply = nullptr) {
        return Send(command.data(), static_cast<std::uint32_t>(command.size()), reply);
    }

    // Builds with the device's builder and sends.
    template <typename BuildOperation>
    QXR Built(BuildOperation build, Bytes* reply = nullptr) {
        // The builder writes the command and may change its length and time mode. The reply is
        // cleared first, so a command the generation lacks leaves it empty and is never sent.
        std::uint8_t command[kMaxBuiltCommandLength];
        std::uint32_t length = sizeof(command);
        std::uint32_t timeMode = 1;
        QXR status = build(m_pDevice->GetCommandBuilder(), command, &length, &timeMode);
        if (reply) reply->clear();
        if (status != QXR_OK || length == 0) return status;  // 0: no such command
        return Send(command, length, reply, timeMode);
    }

    QXR CreateFile(std::uint16_t fileId, const FileCreateParams& params) {
        return Built([&](ICommandBuilder* builder, std::uint8_t* command, std::uint32_t* length,
                         std::uint32_t* timeMode) {
            return builder->QXCreateFile(command, length, timeMode, fileId, params);
        });
    }
    // The select passes no time mode, so the default of 1 is sent.
    QXR Select(std::uint16_t fileId, Bytes* reply) {
        return Built([&](ICommandBuilder* builder, std::uint8_t* command, std::uint32_t* length,
                         std::uint32_t*) { return builder->SelectFile(command, length, fileId); },
                     reply);
    }

    // The process id and the test name keep each run's device path, and the mutex named from it,
    // apart.
    std::string m_path = "/dev/hidraw-vk-" + std::to_string(::getpid()) + "-" +
                         testing::UnitTest::GetInstance()->current_test_info()->name();
    std::shared_ptr<CVirtualCard> m_card;
    CVirtualCardDevice* m_pTransport = nullptr;
    IDevice* m_pDevice = nullptr;
};

TEST_P(VirtualCardDevice, OpensWithTheCardsGeneration) {
    const CardIdentity& identity = m_card->State().identity;
    std::uint16_t version = 0;
    EXPECT_EQ(m_pDevice->GetCOSVersion(&version), QXR_OK);
    EXPECT_EQ(version, identity.cosVersion);
    EXPECT_EQ(m_pDevice->GetCommandBuilder(), GetCommandBuilderForCOS(identity.cosVersion));
    // The builder must differ from the one for another version: 0x0301 is compared for G1, and
    // 0x0150 for the other profiles.
    EXPECT_NE(
        m_pDevice->GetCommandBuilder(),
        GetCommandBuilderForCOS(std::get<0>(GetParam()) == CardProfile::G1 ? 0x0301 : 0x0150));
    EXPECT_EQ(m_pTransport->IsNewCOS(), IsNewCos(identity.cosVersion));
    EXPECT_EQ(m_pTransport->IsLegacyCOS(), IsLegacyByHostRule(identity.compileDate));
    // The version read is a case-2 command whose Le 00 the T=0 card corrects with 6Cxx.
    EXPECT_EQ(m_pTransport->ProcedureWords() > 0, T0());
}

TEST_P(VirtualCardDevice, ChallengeAndAnswerToReset) {
    Bytes challenge;
    ASSERT_EQ(Send(Hex("00 84 00 00 08"), &challenge), QXR_OK);
    EXPECT_EQ(challenge.size(), 8u);
    Bytes atr;
    ASSERT_EQ(Send(Hex("00 00 00 00 00"), &atr), QXR_OK);
    EXPECT_EQ(atr, m_card->Atr());
}

TEST_P(VirtualCardDevice, FileSystemThroughTheBuilders) {
    ASSERT_EQ(
        Built([](ICommandBuilder* builder, std::uint8_t* command, std::uint32_t* length,
                 std::uint32_t*) { return builder->CreateMF(command, length, 1, 0xF1, 0xF1); }),
        QXR_OK);
    // The MF's answer carries FCI data that starts with tag 6F.
    Bytes fci;
    ASSERT_EQ(Select(0x3F00, &fci), QXR_OK);
    ASSERT_GT(fci.size(), 2u);
    EXPECT_EQ(fci[0], 0x6F);

    FileCreateParams df;
    df.fileClass = FILE_CLASS_DF;
    df.size = 0x1000;
    df.accessByte1 = df.accessByte2 = 0xF0;
    ASSERT_EQ(CreateFile(0x4F02, df), QXR_OK);
    ASSERT_EQ(Select(0x4F02, &fci), QXR_OK);
    EXPECT_EQ(fci[0], 0x6F);

    FileCreateParams ef;
    ef.fileClass = FILE_CLASS_BINARY;
    ef.size = 768;
    ef.accessByte1 = 0xF0;
    ef.accessByte2 = 0x33;
    ef.byte3 = 0x02;
    ASSERT_EQ(CreateFile(0x000A, ef), QXR_OK);
    EXPECT_EQ(CreateFile(0x000A, ef), QXR_SW_FILE_EXISTS);
    Bytes nothing;
    ASSERT_EQ(Select(0x000A, &nothing), QXR_OK);
    EXPECT_TRUE(nothing.empty()) << "an EF answers no file control information";

    Bytes info;
    ASSERT_EQ(Send(Hex("80 34 01 00 0A"), &info), QXR_OK);
    FileInfo parsed;
    ASSERT_EQ(m_pDevice->GetCommandBuilder()->ParseFileInfo(info.data(), info.size(), &parsed),
              QXR_OK);
    // The parsed size and the four access bytes reproduce the EF's create parameters, byte3
    // included, with a zero last.
    EXPECT_EQ(parsed.fileSize, 768u);
    EXPECT_EQ(Bytes(parsed.access, parsed.access + 4), Hex("F0 33 02 00"));

    // Total room: the card's where the generation reports it, else the builder's 64 KiB.
    Bytes room;
    std::uint32_t total = 0;
    ASSERT_EQ(Built([](ICommandBuilder* builder, std::uint8_t* command, std::uint32_t* length,
                       std::uint32_t*) { return builder->GetTotalRoom(command, length); },
                    &room),
              QXR_OK);
    ASSERT_EQ(m_pDevice->GetCommandBuilder()->ParseRoom(room.data(), room.size(), &total), QXR_OK);
    const bool firstGeneration = std::get<0>(GetParam()) == CardProfile::G1;
    EXPECT_EQ(total, firstGeneration ? 0x10000u : m_card->State().identity.totalRoom);
    ASSERT_EQ(Built([](ICommandBuilder* builder, std::uint8_t* command, std::uint32_t* length,
                       std::uint32_t*) { return builder->GetAvailableRoom(command, length); },
                    &room),
              QXR_OK);
    // The available-room answer is read big-endian, so 00 01 FD 00 folds to 0x0001FD00. Only the
    // EF's 768 bytes come off the total, even though the DF was created with size 0x1000.
    std::uint32_t free = 0;
    for (std::uint8_t byte : room) free = free << 8 | byte;
    EXPECT_EQ(free, m_card->State().identity.totalRoom - 768);

    // Takes a builder member pointer so DeleteEF and DeleteDF share one path through Built.
    auto remove = [&](QXR (ICommandBuilder::*op)(std::uint8_t*, std::uint32_t*, std::uint16_t),
                      std::uint16_t fileId) {
        return Built([&](ICommandBuilder* builder, std::uint8_t* command, std::uint32_t* length,
                         std::uint32_t*) { return (builder->*op)(command, length, fileId); });
    };
    // Deleting an EF takes its update right, here 33: a state the card never enters.
    EXPECT_EQ(remove(&ICommandBuilder::DeleteEF, 0x000A), QXR_SW_SECURITY_NOT_SATISFIED);
    // The refused delete left the EF in place.
    EXPECT_EQ(Select(0x000A, &nothing), QXR_OK);
    ASSERT_EQ(remove(&ICommandBuilder::DeleteDF, 0x4F02), QXR_OK);
    Bytes current;
    // After the DF is deleted, 80 A6 answers 3F 00.
    ASSERT_EQ(Send(Hex("80 A6 00 00 02"), &current), QXR_OK);
    EXPECT_EQ(current, Hex("3F 00"));
    EXPECT_EQ(m_pTransport->ProcedureWords() > 0, T0());
}

// Three profiles times two protocols give six runs, each named by the profile's name joined to the
// protocol's name.
INSTANTIATE_TEST_SUITE_P(Profiles, VirtualCardDevice,
                         testing::Combine(testing::Values(CardProfile::G1, CardProfile::G2,
                                                          CardProfile::G3),
                                          testing::Values(CardProtocol::T1, CardProtocol::T0)),
                         [](const auto& info) {
                             return std::string(ProfileName(std::get<0>(info.param))) +
                                    std::string(ProtocolName(std::get<1>(info.param)));
                         });

}  // namespace
