// A virtual key of one profile, opened by the device layer in this process, with an MF and
// one application made the way the middleware makes them. Every test gets its own device
// path, registry folder and PIN cache.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "CardFormatting.h"
#include "VirtualCardDevice.h"
#include "device/CardFacts.h"
#include "device/DeviceLayer.h"
#include "device/DeviceMutexName.h"
#include "platform/NamedObjects.h"
#include "support/TempFolder.h"
#include "virtualkey/card/KeyRecords.h"

using Bytes = std::vector<std::uint8_t>;

struct KeySetup {
    CardProfile profile;
    CardProtocol protocol = CardProtocol::T1;
};

inline std::string KeySetupName(const testing::TestParamInfo<KeySetup>& info) {
    return std::string(ProfileName(info.param.profile)) +
           std::string(ProtocolName(info.param.protocol));
}

// Every profile, each in both transmission protocols.
inline auto AllKeySetups() {
    return testing::Values(KeySetup{CardProfile::G1}, KeySetup{CardProfile::G2},
                           KeySetup{CardProfile::G3}, KeySetup{CardProfile::G1, CardProtocol::T0},
                           KeySetup{CardProfile::G2, CardProtocol::T0},
                           KeySetup{CardProfile::G3, CardProtocol::T0});
}

inline auto AllProfiles() {
    return testing::Values(KeySetup{CardProfile::G1}, KeySetup{CardProfile::G2},
                           KeySetup{CardProfile::G3});
}

class FormattedKey : public testing::TestWithParam<KeySetup> {
protected:
    static constexpr std::uint16_t kAppId = 0x4F02;
    static constexpr std::uint32_t kAppSize = 0x4000;
    static constexpr const char* kSoPin = "SO-12345";
    static constexpr const char* kUserPin = "USER-6789";
    static constexpr std::uint32_t kSoTries = 8;
    static constexpr std::uint32_t kUserTries = 5;

    void SetUp() override {
        m_card = std::make_shared<CVirtualCard>(GetParam().profile, GetParam().protocol);
        m_pDevice = Open(m_card, &m_pTransport);
        ASSERT_NE(m_pDevice, nullptr);
        ASSERT_NO_FATAL_FAILURE(FormatCard(m_pDevice));
        ASSERT_EQ(
            m_pDevice->CreateApp(kAppId, kAppSize, 0, 0, kSoPin, kSoTries, kUserPin, kUserTries),
            QXR_OK);
        m_pTransport->ForgetExchanges();
    }
    void TearDown() override {
        if (m_pDevice) m_pDevice->Release();
        CNamedMutex::Remove(DeviceMutexName(m_path));
        CCardFacts::Remove(m_path);
        DeviceLayerAttachDetach(DEVICE_LAYER_DETACH);
        CNamedSharedMemory::Remove(kPINCacheName);
    }

    // Another device object on the card, as a second process or a second handle makes one.
    IDevice* Open(std::shared_ptr<CVirtualCard> card, CVirtualCardDevice** transport) {
        auto made = std::make_unique<CVirtualCardDevice>(std::move(card));
        *transport = made.get();
        IDevice* device = nullptr;
        const QXR status = CDevice::OpenAndInit(std::move(made), m_path.c_str(), 0, &device);
        EXPECT_EQ(status, QXR_OK);
        return device;
    }

    QXR Send(const Bytes& command, Bytes* reply = nullptr) {
        std::uint8_t buffer[512];
        std::uint32_t length = sizeof(buffer);
        const QXR status = m_pDevice->SendAPDU(command.data(), command.size(), buffer, &length, 1);
        if (reply) reply->assign(buffer, buffer + length);
        return status;
    }

    // The card's view of its files and key records.
    const CCardFile* CardFile(std::uint16_t directoryId, std::uint16_t fileId) const {
        const CCardFile* directory = m_card->State().mf->Child(directoryId);
        return directory ? directory->Child(fileId) : nullptr;
    }
    std::optional<CKeyRecord> CardKeyRecord(std::uint16_t directoryId, std::uint8_t type,
                                            std::uint8_t slot) const {
        const CCardFile* directory = directoryId == 0x3F00 ? m_card->State().mf.get()
                                                           : m_card->State().mf->Child(directoryId);
        return FindKeyRecord(directory, type, slot);
    }

    // The commands sent with the header's CLA and INS since the exchanges were forgotten.
    std::vector<Bytes> SentWith(std::uint8_t cla, std::uint8_t ins) const {
        std::vector<Bytes> found;
        for (const CardExchange& exchange : m_pTransport->Exchanges())
            if (exchange.command[0] == cla && exchange.command[1] == ins)
                found.push_back(exchange.command);
        return found;
    }

    // The last command with the header's CLA and INS and the challenge the card gave just
    // before it.
    std::pair<Bytes, Bytes> LastWithChallenge(std::uint8_t cla, std::uint8_t ins) const {
        Bytes challenge;
        std::pair<Bytes, Bytes> found;
        for (const CardExchange& exchange : m_pTransport->Exchanges()) {
            if (exchange.command[0] == 0x00 && exchange.command[1] == 0x84)
                challenge = exchange.answer;
            if (exchange.command[0] == cla && exchange.command[1] == ins)
                found = {exchange.command, challenge};
        }
        return found;
    }

    bool NewCOS() const { return GetParam().profile == CardProfile::G3; }
    bool Legacy() const { return m_card->State().identity.legacy; }

    ScopedRegistryRoot m_registry;
    std::string m_path = "/dev/hidraw-vk-" + std::to_string(::getpid()) + "-" +
                         testing::UnitTest::GetInstance()->current_test_info()->name();
    std::shared_ptr<CVirtualCard> m_card;
    CVirtualCardDevice* m_pTransport = nullptr;
    IDevice* m_pDevice = nullptr;
};
