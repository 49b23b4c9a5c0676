/*
 * Runs the virtual key as the card in the slots of a private pcscd's virtual reader, and drives it
 * through the real reader enumeration and the real transport. SetUp starts the daemon. Insert
 * writes a blank card state file for a slot and serves it on that slot's port. Pull kills the
 * serving program so the slot goes empty, and Reinsert serves the same file again. TearDown
 * removes the per-slot named mutexes and card facts, detaches the device layer and removes the PIN
 * cache shared memory, so that no later test finds them.
 */
#include <gtest/gtest.h>
#include <winscard.h>

#include <string>
#include <vector>

#include "EndToEndDevice.h"
#include "Hex.h"
#include "device/Device.h"
#include "device/DeviceMutexName.h"
#include "device/CardFacts.h"
#include "platform/NamedObjects.h"
#include "support/PrivatePcscd.h"
#include "support/ServingProgram.h"
#include "support/TempFolder.h"
#include "virtualkey/card/CardStateFile.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Handed only to the private pcscd; the tests reach the slots through m_pcscd.SlotName, never
// through this constant.
constexpr const char* kReaderName = "TAVRIMON SMARTCARD READER";

// The virtual key as the card of a virtual reader of a private pcscd, reached through the
// real enumeration and the real reader transport.
class CcidEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp ends the test as skipped, so a host without a usable private pcscd
        // reports skips rather than failures, with the reason Unavailable gave.
        if (const char* reason = PrivatePcscd::Unavailable()) GTEST_SKIP() << reason;
        std::string fault;
        ASSERT_TRUE(m_pcscd.Start(&fault)) << fault;
    }

    void TearDown() override {
        for (int slot : {0, 1}) {
            // Both slots are cleaned even when a test used only one, because the mutex and the
            // card facts are looked up by slot name.
            CNamedMutex::Remove(DeviceMutexName(m_pcscd.SlotName(slot).c_str()));
            CCardFacts::Remove(m_pcscd.SlotName(slot).c_str());
        }
        // Detaching comes after the per-slot removals and before the PIN cache is removed.
        DeviceLayerAttachDetach(DEVICE_LAYER_DETACH);
        CNamedSharedMemory::Remove(kPINCacheName);
    }

    // A key of setup in a state file of its own, as the card of slot.
    void Insert(ServingProgram& card, int slot, const CardSetup& setup) {
        // Each slot has its own file in the temporary folder, e.g. "slot1" for slot 1. Reinsert
        // builds the same path, so a card put back serves the same file.
        const std::string stateFile = (m_folder.Path() / ("slot" + std::to_string(slot))).string();
        std::string fault;
        const auto state = MakeBlankCard(setup, &fault);
        ASSERT_TRUE(state) << fault;
        // The ATR is kept so that a later GetATR through the transport can be compared with the
        // card that was made.
        m_atr[slot] = state->identity.atr;
        ASSERT_EQ(SaveCardState(*state, stateFile), QXR_OK);
        Reinsert(card, slot);
    }

    void Reinsert(ServingProgram& card, int slot) {
        const std::string stateFile = (m_folder.Path() / ("slot" + std::to_string(slot))).string();
        // Each slot listens on its own port, e.g. slot 1 uses kFirstSlotPort + 1.
        const std::string port = std::to_string(PrivatePcscd::kFirstSlotPort + slot);
        std::string fault;
        ASSERT_TRUE(
            card.Start({QXK_VIRTUALKEY_PROGRAM, "serve", stateFile, "--vpcd", port}, true, &fault))
            << fault;
        // Waiting until the daemon reports the card present keeps a listing right after Insert
        // from racing the card's arrival.
        ASSERT_TRUE(m_pcscd.WaitForCard(slot, true));
    }

    static void Pull(ServingProgram& card, const PrivatePcscd& pcscd, int slot) {
        // SIGKILL ends the card abruptly, as a pulled key would, and the wait then holds the test
        // until the slot reads empty.
        card.End(SIGKILL);
        ASSERT_TRUE(pcscd.WaitForCard(slot, false));
    }

    static CardSetup Setup(CardProfile profile, CardProtocol protocol, const char* serial) {
        CardSetup setup;
        setup.profile = profile;
        setup.protocol = protocol;
        // The serial arrives as hex text and is stored as bytes.
        setup.serial = Hex(serial);
        return setup;
    }

    static Bytes IdentityAnswer(const char* serial) {
        // Bytes 03 08, the eight serial bytes, 05 09, then the characters of the fixed text. For
        // serial 01…08 that is 12 bytes plus 9 characters, or 21 bytes.
        Bytes answer = Hex(std::string("03 08 ") + serial + " 05 09");
        for (char c : std::string("QXVK#0652")) answer.push_back(static_cast<std::uint8_t>(c));
        return answer;
    }

    TempFolder m_folder;
    PrivatePcscd m_pcscd{kReaderName};
    Bytes m_atr[2];
};

TEST_F(CcidEndToEnd, FindsTheKeysInTheReadersAndTalksToEachWithItsProtocol) {
    ServingProgram t1Card;
    // Only slot 0 gets a card at first, so the listing that follows must leave out the empty slot
    // 1.
    Insert(t1Card, 0, Setup(CardProfile::G3, CardProtocol::T1, "0102030405060708"));
    // A reader without a card is no key.
    EXPECT_EQ(ListedDevices(DEVICE_TYPE_READER), std::vector<std::string>{m_pcscd.SlotName(0)});
    ServingProgram t0Card;
    Insert(t0Card, 1, Setup(CardProfile::G1, CardProtocol::T0, "1112131415161718"));
    ASSERT_EQ(ListedDevices(DEVICE_TYPE_READER),
              (std::vector<std::string>{m_pcscd.SlotName(0), m_pcscd.SlotName(1)}));

    // The T=0 key answers the commands without data with 6C xx, which the host resends.
    const struct {
        int slot;
        std::uint16_t version;
        const char* serial;
    } keys[] = {
        {0, 0x0301, "01 02 03 04 05 06 07 08"},
        {1, 0x0150, "11 12 13 14 15 16 17 18"},
    };
    // Each key is opened by its slot name and must report the reader type, its profile's version,
    // its identity answer, a random-length reply and the ATR that was saved at Insert.
    for (const auto& key : keys) {
        IDevice* device = nullptr;
        ASSERT_EQ(IDevice::CreateIDevice(m_pcscd.SlotName(key.slot).c_str(), 0, 0, &device),
                  QXR_OK);
        EXPECT_EQ(device->GetDevType(), static_cast<std::uint32_t>(DEVICE_TYPE_READER));
        std::uint16_t version = 0;
        EXPECT_EQ(device->GetCOSVersion(&version), QXR_OK);
        EXPECT_EQ(version, key.version);
        Bytes reply;
        EXPECT_EQ(SendApdu(device, Hex("80 32 00 00 00"), &reply), QXR_OK);
        EXPECT_EQ(reply, IdentityAnswer(key.serial));
        EXPECT_EQ(SendApdu(device, Hex("00 84 00 00 10"), &reply), QXR_OK);
        // The last command byte 0x10 asks for 16 bytes.
        EXPECT_EQ(reply.size(), 16u);
        char atr[kMaxDevicePath] = {};
        EXPECT_EQ(device->GetATR(atr), QXR_OK);
        // GetATR writes text, so it is turned back into bytes before the comparison with the saved
        // ATR.
        EXPECT_EQ(Hex(atr), m_atr[key.slot]);
        device->Release();
    }
}

TEST_F(CcidEndToEnd, AKeyPulledOutFailsAndOnceBackIsFoundAndOpenedAgain) {
    ServingProgram card;
    Insert(card, 0, Setup(CardProfile::G3, CardProtocol::T1, "0102030405060708"));
    ASSERT_EQ(ListedDevices(DEVICE_TYPE_READER).size(), 1u);
    IDevice* device = nullptr;
    ASSERT_EQ(IDevice::CreateIDevice(m_pcscd.SlotName(0).c_str(), 0, 0, &device), QXR_OK);
    Bytes reply;
    ASSERT_EQ(SendApdu(device, Hex("80 32 00 00 00"), &reply), QXR_OK);

    // After the pull, the open device fails its next exchange with QXR_DEVICE_ERROR rather than
    // hanging, and the listing is empty.
    Pull(card, m_pcscd, 0);
    EXPECT_EQ(SendApdu(device, Hex("80 32 00 00 00"), &reply), QXR_DEVICE_ERROR);
    EXPECT_TRUE(ListedDevices(DEVICE_TYPE_READER).empty());

    Reinsert(card, 0);
    // The old connection stays with the card that went.
    EXPECT_EQ(SendApdu(device, Hex("80 32 00 00 00"), &reply), QXR_DEVICE_ERROR);
    // The stale device is released before a fresh one is opened on the same slot name.
    device->Release();
    ASSERT_EQ(ListedDevices(DEVICE_TYPE_READER), std::vector<std::string>{m_pcscd.SlotName(0)});
    ASSERT_EQ(IDevice::CreateIDevice(m_pcscd.SlotName(0).c_str(), 0, 0, &device), QXR_OK);
    EXPECT_EQ(SendApdu(device, Hex("80 32 00 00 00"), &reply), QXR_OK);
    EXPECT_EQ(reply, IdentityAnswer("01 02 03 04 05 06 07 08"));
    device->Release();
}

// A second PC/SC client resets the card behind the device's back, and the device's next exchange
// must still succeed.
TEST_F(CcidEndToEnd, AResetByAnotherApplicationIsWeatheredWithinTheExchange) {
    ServingProgram card;
    Insert(card, 0, Setup(CardProfile::G3, CardProtocol::T1, "0102030405060708"));
    IDevice* device = nullptr;
    ASSERT_EQ(IDevice::__CreateIDevice(m_pcscd.SlotName(0).c_str(), DEVICE_TYPE_READER, 0, &device),
              QXR_OK);

    SCARDCONTEXT context = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context),
              SCARD_S_SUCCESS);
    SCARDHANDLE other = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnect(context, m_pcscd.SlotName(0).c_str(), SCARD_SHARE_SHARED,
                           SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &other, &protocol),
              SCARD_S_SUCCESS);
    // SCARD_RESET_CARD here resets the card, so the device's own handle meets a reset indication
    // on its next transmit.
    ASSERT_EQ(SCardReconnect(other, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                             SCARD_RESET_CARD, &protocol),
              SCARD_S_SUCCESS);
    Bytes reply;
    EXPECT_EQ(SendApdu(device, Hex("80 32 00 00 00"), &reply), QXR_OK);
    EXPECT_EQ(reply, IdentityAnswer("01 02 03 04 05 06 07 08"));
    // The reset that the transport made in its turn reached the other application.
    BYTE answer[258];
    DWORD answerLength = sizeof answer;
    const BYTE command[] = {0x80, 0x32, 0x00, 0x04, 0x00};
    EXPECT_EQ(
        SCardTransmit(other, SCARD_PCI_T1, command, sizeof command, nullptr, answer, &answerLength),
        SCARD_W_RESET_CARD);
    // SCARD_LEAVE_CARD leaves the card as it is for any other holder.
    SCardDisconnect(other, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
    device->Release();
}

TEST_F(CcidEndToEnd, AKeyIsOpenedThroughANewContextAfterTheServiceRestarted) {
    ServingProgram card;
    Insert(card, 0, Setup(CardProfile::G3, CardProtocol::T1, "0102030405060708"));
    const std::string reader = m_pcscd.SlotName(0);
    IDevice* before = nullptr;
    ASSERT_EQ(IDevice::__CreateIDevice(reader.c_str(), DEVICE_TYPE_READER, 0, &before), QXR_OK);

    // Stopping and starting the daemon invalidates every context and handle opened before it.
    m_pcscd.Stop();
    std::string fault;
    ASSERT_TRUE(m_pcscd.Start(&fault)) << fault;
    ASSERT_TRUE(m_pcscd.WaitForCard(0, true));  // the card came back by itself

    Bytes reply;
    // The device opened before the restart keeps its dead handle and fails. A new device must
    // build a new context to succeed.
    EXPECT_EQ(SendApdu(before, Hex("80 32 00 00 00"), &reply), QXR_DEVICE_ERROR);
    IDevice* after = nullptr;
    ASSERT_EQ(IDevice::__CreateIDevice(reader.c_str(), DEVICE_TYPE_READER, 0, &after), QXR_OK);
    EXPECT_EQ(SendApdu(after, Hex("80 32 00 00 00"), &reply), QXR_OK);
    EXPECT_EQ(ListedDevices(DEVICE_TYPE_READER), std::vector<std::string>{reader});
    after->Release();
    before->Release();
}

}  // namespace
