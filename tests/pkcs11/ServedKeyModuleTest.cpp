// The built module against the virtual key served as /dev/hidraw0: the real device
// enumeration, HID transport, token manager and device monitor, loaded by path as a host
// loads the module, and pkcs11-tool as a host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "device/Device.h"
#include "pkcs11/LoadedModule.h"
#include "pkcs11/ModuleEnvironment.h"
#include "support/ChildProcess.h"
#include "support/PrivateNamespace.h"
#include "support/ServedHidKey.h"
#include "support/ShellCommand.h"
#include "token/CardTokenFixture.h"

namespace {

constexpr const char* kKeyNode = "/dev/hidraw0";
constexpr const char* kLabel = "Served";
constexpr const char* kPlantedContainer = "planted-container";
// Arrivals and removals are debounced and reported after a pause of their own.
constexpr auto kLongestSlotEvent = std::chrono::seconds(30);

std::string Field(const unsigned char* field, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(field), size);
}

std::string Padded(const std::string& text, std::size_t size) {
    return text + std::string(size - text.size(), ' ');
}

// The key is formatted in this process with a container record in its application and one
// wrong user PIN behind it, then served from its state file.
class ServedKeyModule : public CardTokenFixture {
protected:
    void SetUp() override {
        if (const char* reason = PrivateNamespaceUnavailable()) GTEST_SKIP() << reason;
        CardTokenFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(
            MakeKey({0x51, 0x58, 0x00, 0x00, 0x00, 0x00, 0x16, 0x05}, true, kLabel));
        CTransportDevice* maker = OpenDevice();
        ASSERT_NE(maker, nullptr);
        ContainerInfoRecord record{};
        std::strcpy(record.name, kPlantedContainer);
        record.status = 1;
        EXPECT_EQ(maker->SelectFile(FID_MF), QXR_OK);
        EXPECT_EQ(maker->SelectFile(kAppId), QXR_OK);
        EXPECT_EQ(maker->VerifyPIN(kUserPin, PIN_TYPE_USER), QXR_OK);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
        EXPECT_EQ(
            maker->WriteFile(FID_CONTAINER_INFO, 0, bytes, sizeof record, FILE_TRANSFER_PLAIN),
            QXR_OK);
        EXPECT_NE(PinVerifyStatus(maker->VerifyPIN("WRONG-PIN", PIN_TYPE_USER)), QXR_OK);
        maker->Release();
        ASSERT_TRUE(HoldsPlantedContainer(CardRecords()));
        ASSERT_EQ(UserTriesLeft(), kUserTries - 1);
        m_stateFile = (m_folder.Path() / "key.state").string();
        ASSERT_EQ(m_card->SaveTo(m_stateFile), QXR_OK);
    }

    void TearDown() override {
        if (m_pFunctions) m_pFunctions->C_Finalize(nullptr);
        m_module.reset();
        m_served.Stop();
        CardTokenFixture::TearDown();
    }

    static bool HoldsPlantedContainer(const Bytes& records) {
        const std::string text(records.begin(), records.end());
        return text.find(kPlantedContainer) != std::string::npos;
    }

    void ServeKey() {
        std::string fault;
        ASSERT_TRUE(m_served.Start(QXK_VIRTUALKEY_PROGRAM, m_stateFile, kKeyNode, {}, &fault))
            << fault;
    }

    void LoadAndInitialize() { ::LoadAndInitialize(QXK_P11_MODULE, &m_module, &m_pFunctions); }

    // The key's state as the served key left it.
    std::unique_ptr<CVirtualCard> StoppedKey() {
        m_served.Stop();
        QXR status = QXR_OK;
        std::string fault;
        return CVirtualCard::Open(m_stateFile, &status, &fault);
    }

    // The next slot event, waited for on a thread; a wait that sees nothing for long is
    // ended by a C_Finalize, which fails the test instead of hanging it.
    std::future<CK_RV> WaitForSlotEvent(CK_SLOT_ID* slot) {
        return std::async(std::launch::async, [this, slot] {
            return m_pFunctions->C_WaitForSlotEvent(0, slot, nullptr);
        });
    }

    CK_RV Outcome(std::future<CK_RV>& wait) {
        if (wait.wait_for(kLongestSlotEvent) != std::future_status::ready) {
            ADD_FAILURE() << "no slot event";
            m_pFunctions->C_Finalize(nullptr);
        }
        return wait.get();
    }

    std::vector<CK_SLOT_ID> PresentSlots() {
        CK_SLOT_ID slots[8] = {};
        CK_ULONG count = 8;
        EXPECT_EQ(m_pFunctions->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
        return std::vector<CK_SLOT_ID>(slots, slots + count);
    }

    TempFolder m_folder;
    ScopedVariable m_temporary{"TMPDIR", m_folder.Path().string()};
    std::string m_stateFile;
    ServedHidKey m_served;
    std::unique_ptr<LoadedModule> m_module;
    CK_FUNCTION_LIST* m_pFunctions = nullptr;
};

}  // namespace

TEST_F(ServedKeyModule, DescribesTheSlotAndTheTokenOfTheKey) {
    ServeKey();
    LoadAndInitialize();
    CK_FUNCTION_LIST* f = m_pFunctions;
    ASSERT_THAT(PresentSlots(), testing::ElementsAre(1));
    CK_SLOT_ID slots[1] = {};
    CK_ULONG count = 0;
    EXPECT_EQ(f->C_GetSlotList(CK_TRUE, slots, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1u);

    CK_SLOT_INFO slotInfo{};
    ASSERT_EQ(f->C_GetSlotInfo(1, &slotInfo), CKR_OK);
    EXPECT_EQ(slotInfo.flags, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    EXPECT_EQ(Field(slotInfo.slotDescription, 64), Padded("QX Smart Card Reader 1", 64));

    CK_TOKEN_INFO info{};
    ASSERT_EQ(f->C_GetTokenInfo(1, &info), CKR_OK);
    EXPECT_EQ(Field(info.label, 32), Padded(kLabel, 32));
    EXPECT_EQ(Field(info.manufacturerID, 32), Padded("Tavrimon", 32));
    EXPECT_EQ(Field(info.model, 16), Padded("QXK40652", 16));
    EXPECT_EQ(Field(info.serialNumber, 16), "5158000000001605");
    EXPECT_EQ(info.flags,
              CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED);
    // The user PIN's remaining tries, one spent before the key was served.
    EXPECT_EQ(info.ulFreePrivateMemory, kUserTries - 1);
    EXPECT_EQ(info.ulSessionCount, 0u);
    EXPECT_EQ(f->C_GetTokenInfo(2, &info), CKR_TOKEN_NOT_PRESENT);
}

TEST_F(ServedKeyModule, AKeyComingAndGoingEndsTheWaitWhileTheSlotListIsAnswered) {
    // The node is there before the key is bound onto it, so that the arrival is seen when
    // the key is mounted, however long the mount takes, and not at the node's creation.
    std::ofstream(kKeyNode).close();
    LoadAndInitialize();
    CK_SLOT_ID slot = 0;
    auto arrival = WaitForSlotEvent(&slot);
    EXPECT_TRUE(PresentSlots().empty());
    EXPECT_EQ(arrival.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    ServeKey();
    ASSERT_EQ(Outcome(arrival), CKR_OK);
    EXPECT_EQ(slot, 1u);
    EXPECT_THAT(PresentSlots(), testing::ElementsAre(1));

    slot = 0;
    auto removal = WaitForSlotEvent(&slot);
    m_served.Stop();
    ASSERT_EQ(Outcome(removal), CKR_OK);
    EXPECT_EQ(slot, 1u);
    CK_SLOT_INFO slotInfo{};
    ASSERT_EQ(m_pFunctions->C_GetSlotInfo(1, &slotInfo), CKR_OK);
    EXPECT_EQ(slotInfo.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
}

// Pulled and put back before the monitor has told of the removal: the slot the list shows
// answers its token information, whatever became of the key's shared records meanwhile.
TEST_F(ServedKeyModule, AKeyPutBackAtOnceAnswersItsTokenInformation) {
    ServeKey();
    LoadAndInitialize();
    CK_TOKEN_INFO info{};
    ASSERT_EQ(m_pFunctions->C_GetTokenInfo(1, &info), CKR_OK);
    m_served.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ServeKey();
    // The removal and the arrival are debounced, for a few seconds at most: the answer must
    // be CKR_OK for longer than that, and it stays so once the monitor has told of both.
    const auto deadline = std::chrono::steady_clock::now() + kLongestSlotEvent;
    const auto settled = std::chrono::seconds(5);
    auto answeringSince = std::chrono::steady_clock::now();
    CK_RV rv = CKR_GENERAL_ERROR;
    std::vector<CK_SLOT_ID> slots;
    while (std::chrono::steady_clock::now() < deadline) {
        slots = PresentSlots();
        rv = slots.empty() ? CKR_TOKEN_NOT_PRESENT : m_pFunctions->C_GetTokenInfo(slots[0], &info);
        const auto now = std::chrono::steady_clock::now();
        if (rv != CKR_OK) answeringSince = now;
        if (now - answeringSince > settled) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_EQ(Field(info.serialNumber, 16), "5158000000001605");
    // Sessions are counted in the key's record again.
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(m_pFunctions->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session),
              CKR_OK);
    ASSERT_EQ(m_pFunctions->C_GetTokenInfo(slots[0], &info), CKR_OK);
    EXPECT_EQ(info.ulSessionCount, 1u);
    EXPECT_EQ(m_pFunctions->C_CloseSession(session), CKR_OK);
}

// Another process removed the key's record from the shared device information and made it
// again elsewhere, as a removal and an arrival seen by another process do: the token finds
// the record by the key and counts its sessions there.
TEST_F(ServedKeyModule, TokenInformationFindsTheKeysRecordWhereAnotherProcessMadeItAgain) {
    ServeKey();
    LoadAndInitialize();
    CK_TOKEN_INFO info{};
    ASSERT_EQ(m_pFunctions->C_GetTokenInfo(1, &info), CKR_OK);
    ChildProcess other([] {
        ICache* cache = nullptr;
        ICache::CreateCache(&cache, kDevCacheName, CACHE_TYPE_DEV);
        if (!cache) return 1;
        const std::string serial = "5158000000001605";
        const std::string newcomer = "5158000000009999";
        const auto* key = reinterpret_cast<const std::uint8_t*>(serial.data());
        const auto* newcomerKey = reinterpret_cast<const std::uint8_t*>(newcomer.data());
        const std::uint32_t valid = 1;
        const std::uint32_t none = 0;
        const bool bMoved =
            cache->Remove(key, 16) == 1 &&
            cache->SetInfo(newcomerKey, 16, &none, QX_CACHE_INFO_SESSION_COUNT) == QXR_OK &&
            cache->SetInfo(key, 16, &valid, QX_CACHE_INFO_VALID) == QXR_OK &&
            cache->SetInfo(key, 16, &none, QX_CACHE_INFO_SESSION_COUNT) == QXR_OK;
        cache->Release();
        return bMoved ? 0 : 2;
    });
    ASSERT_EQ(other.Wait(), 0);
    ASSERT_EQ(m_pFunctions->C_GetTokenInfo(1, &info), CKR_OK);
    EXPECT_EQ(info.ulSessionCount, 0u);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(m_pFunctions->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
              CKR_OK);
    ASSERT_EQ(m_pFunctions->C_GetTokenInfo(1, &info), CKR_OK);
    EXPECT_EQ(info.ulSessionCount, 1u);
    EXPECT_EQ(m_pFunctions->C_CloseSession(session), CKR_OK);
}

// A process stopped while it holds the key: a new process initialises the module and lists
// the slot from what the holder's opens read, without waiting for the holder. The bound
// only keeps a hang from hanging the test.
TEST_F(ServedKeyModule, AStoppedHolderOfTheKeyHoldsUpNoNewProcessesSlotList) {
    constexpr std::uint32_t kHoldMs = 60000;
    ServeKey();
    SignalPipe holding;
    ChildProcess holder([&holding] {
        LoadedModule module(QXK_P11_MODULE);
        CK_FUNCTION_LIST* f = module.Functions();
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        if (!f || f->C_Initialize(nullptr) != CKR_OK ||
            f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count != 1)
            return 1;
        IDevice* device = nullptr;
        if (IDevice::__CreateIDevice(kKeyNode, DEVICE_TYPE_HID, 1, &device) != QXR_OK ||
            device->Lock(kHoldMs) != QXR_OK)
            return 2;
        holding.Signal();
        ::raise(SIGSTOP);
        return 0;
    });
    ASSERT_TRUE(holding.WaitForSignal());

    auto listed = std::async(std::launch::async, [this] {
        LoadAndInitialize();
        return PresentSlots();
    });
    ASSERT_EQ(listed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_THAT(listed.get(), testing::ElementsAre(1));
    CK_SLOT_INFO slotInfo{};
    ASSERT_EQ(m_pFunctions->C_GetSlotInfo(1, &slotInfo), CKR_OK);
    EXPECT_TRUE(slotInfo.flags & CKF_TOKEN_PRESENT);
    holder.Kill();
}

TEST_F(ServedKeyModule, AFinalizeFromAnotherThreadEndsABlockedWait) {
    LoadAndInitialize();
    CK_SLOT_ID slot = 0;
    auto wait = WaitForSlotEvent(&slot);
    // Whether the wait has begun or not, it must not outlast the finalisation.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(m_pFunctions->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(wait.wait_for(kLongestSlotEvent), std::future_status::ready);
    EXPECT_EQ(wait.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
    m_pFunctions = nullptr;
}

TEST_F(ServedKeyModule, InitTokenNeedsTheSOPINAndThenEmptiesTheApplication) {
    ServeKey();
    LoadAndInitialize();
    CK_FUNCTION_LIST* f = m_pFunctions;
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "Fresh", 5);
    CK_UTF8CHAR wrongPin[] = "SO-00000";
    ASSERT_EQ(f->C_InitToken(1, wrongPin, 8, label), CKR_PIN_INCORRECT);
    CK_TOKEN_INFO info{};
    ASSERT_EQ(f->C_GetTokenInfo(1, &info), CKR_OK);
    EXPECT_EQ(Field(info.label, 32), Padded(kLabel, 32));

    // This process's session is closed by the initialisation and counted no more.
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
              CKR_OK);
    ASSERT_EQ(f->C_GetTokenInfo(1, &info), CKR_OK);
    EXPECT_EQ(info.ulRwSessionCount, 1u);
    CK_UTF8CHAR rightPin[16];
    std::memcpy(rightPin, kSoPin, std::strlen(kSoPin));
    ASSERT_EQ(f->C_InitToken(1, rightPin, std::strlen(kSoPin), label), CKR_OK);
    EXPECT_EQ(f->C_CloseSession(session), CKR_SESSION_HANDLE_INVALID);
    ASSERT_EQ(f->C_GetTokenInfo(1, &info), CKR_OK);
    EXPECT_EQ(Field(info.label, 32), Padded("Fresh", 32));
    EXPECT_EQ(info.ulSessionCount, 0u);
    EXPECT_EQ(info.ulRwSessionCount, 0u);

    std::unique_ptr<CVirtualCard> card = StoppedKey();
    ASSERT_NE(card, nullptr);
    const CCardFile* application = card->State().mf->Child(kAppId);
    ASSERT_NE(application, nullptr);
    const CCardFile* records = application->Child(FID_CONTAINER_INFO);
    EXPECT_FALSE(records && HoldsPlantedContainer(records->Content()));
}

TEST_F(ServedKeyModule, Pkcs11ToolListsTheModuleTheSlotsTheMechanismsAndTheToken) {
    ServeKey();
    std::string command = std::string("pkcs11-tool --module '") + QXK_P11_MODULE + "' -I -L -M -T";
#ifdef QXK_HOST_PRELOAD
    // The tool's own leaks are not the module's.
    command =
        std::string("LD_PRELOAD='") + QXK_HOST_PRELOAD + "' ASAN_OPTIONS=detect_leaks=0 " + command;
#endif
    const CommandOutput ran = RunCommand(command);
    const std::string& output = ran.text;
    ASSERT_EQ(ran.status, 0) << output;
    for (const char* text :
         {"Cryptoki version 2.11", "Manufacturer     Tavrimon",
          "Library          PKCS#11 cryptoki module (ver 1.0)", "QX Smart Card Reader 1",
          "token label        : Served", "token manufacturer : Tavrimon",
          "token model        : QXK40652", "serial num         : 5158000000001605",
          "RSA-PKCS-KEY-PAIR-GEN, keySize={1024,2048}, hw, generate_key_pair", "MD5-HMAC-GENERAL"})
        EXPECT_NE(output.find(text), std::string::npos) << text << " in\n" << output;
}
