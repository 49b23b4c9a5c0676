// A formatted virtual key for each test, reached through the device layer's own commands,
// and tokens made of it the way the token manager makes them. Shared objects carry names of
// the test's own and go with the test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/CardFacts.h"
#include "device/DeviceLayer.h"
#include "device/DeviceMutexName.h"
#include "device/VirtualCardDevice.h"
#include "device/cache/CacheTable.h"
#include "platform/InProcessSharedPreference.h"
#include "platform/NamedObjects.h"
#include "support/TempFolder.h"
#include "token/TestKeys.h"
#include "token/VirtualKeyDevice.h"
#include "token/container/ContainerLayout.h"
#include "token/manager/PKCSObjectChangeEventShareMemory.h"
#include "token/token/CardToken.h"
#include "token/token/TokenCaches.h"
#include "token/token/TokenKeyFormat.h"
#include "virtualkey/card/CardState.h"
#include "virtualkey/card/KeyRecords.h"

// A command that changes the key's files: CREATE FILE, DELETE FILE or UPDATE BINARY.
inline bool IsFileChange(const Bytes& command) {
    return command.size() >= 4 && (command[1] == 0xE0 || command[1] == 0xEE || command[1] == 0xD6);
}

// A command that changes what the key holds: a file change, a key record written (WRITE KEY)
// or the label set.
inline bool IsCardWrite(const Bytes& command) {
    return IsFileChange(command) ||
           (command.size() >= 4 &&
            (command[1] == 0xD4 || (command[0] == 0x80 && command[1] == 0x30)));
}

// The virtual key behind a transport of the type it is told; a file it is told to fail
// cannot be selected, one it is told to keep cannot be deleted. Told to stop after some
// file changes, it lets no further command reach the key, as when its process is killed.
class CTransportDevice : public CVirtualCardDevice {
public:
    CTransportDevice(std::shared_ptr<CVirtualCard> card, std::uint32_t type)
        : CVirtualCardDevice(std::move(card)), m_dwType(type) {}

    std::uint32_t GetDevType() override { return m_dwType; }
    QXR SelectFile(std::uint16_t fileId) override {
        if (m_failingSelect == fileId) return QXR_SW_FILE_NOT_FOUND;
        return CVirtualCardDevice::SelectFile(fileId);
    }
    void FailSelectOf(std::optional<std::uint16_t> fileId) { m_failingSelect = fileId; }
    QXR DeleteFile(std::uint16_t fileId) override {
        if (m_keptFile == fileId) return QXR_SW_CONDITIONS_NOT_SATISFIED;
        return CVirtualCardDevice::DeleteFile(fileId);
    }
    void KeepFile(std::optional<std::uint16_t> fileId) { m_keptFile = fileId; }
    // The next `changes` file changes reach the key; nothing after them does.
    void StopAfterFileChanges(std::size_t changes) {
        m_changesLeft = changes;
        m_counted = IsFileChange;
    }
    // The same, counting every card write.
    void StopAfterCardWrites(std::size_t writes) {
        m_changesLeft = writes;
        m_counted = IsCardWrite;
    }

    // CLA and INS of the commands exchanged since the exchanges were forgotten; SELECT
    // commands as 00 A4 and the file id. The serial-number reads by which the device layer
    // keeps its PIN-cache flag are left out.
    std::vector<Bytes> Commands() const {
        std::vector<Bytes> commands;
        for (const CardExchange& exchange : Exchanges()) {
            Bytes command(exchange.command.begin(), exchange.command.begin() + 2);
            if (command == Bytes{0x80, 0x32} || command == Bytes{0x80, 0xB4}) continue;
            if (command == Bytes{0x00, 0xA4})
                command.insert(command.end(), exchange.command.end() - 2, exchange.command.end());
            commands.push_back(command);
        }
        return commands;
    }

protected:
    QXR __SendAPDU(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* reply,
                   std::uint32_t* replyLength, std::uint32_t timeMode) override {
        if (m_changesLeft && m_counted(Bytes(apdu, apdu + length))) {
            if (*m_changesLeft == 0)
                m_bStopped = true;
            else
                --*m_changesLeft;
        }
        if (m_bStopped) {
            *replyLength = 0;
            return QXR_DEVICE_REMOVED;
        }
        return CVirtualCardDevice::__SendAPDU(apdu, length, reply, replyLength, timeMode);
    }

private:
    std::uint32_t m_dwType;
    std::optional<std::uint16_t> m_failingSelect;
    std::optional<std::uint16_t> m_keptFile;
    std::optional<std::size_t> m_changesLeft;
    bool (*m_counted)(const Bytes&) = IsFileChange;
    bool m_bStopped = false;
};

// What the token manager decides for a new token of the key.
struct TokenApplication {
    std::string serial;
    std::uint8_t interfaceFlags = 0;
    std::uint32_t keepCurrent = 0;
    std::uint16_t dfId = 0;
    std::uint32_t initialised = 0;
};

// A token whose cached user PIN a test sets, as a user login leaves it.
class CLoggedInToken : public CToken {
public:
    using CToken::CToken;

    QXR CacheUserPIN(const char* pin) {
        const QXR status = _SavePIN(pin, static_cast<std::uint32_t>(std::strlen(pin)));
        if (status != QXR_OK) return status;
        m_dwPINCached = 1;
        m_qwPINChangeMark = m_pDevice->PINChangeMark(PIN_TYPE_USER);
        return status;
    }
    using CToken::_GetPIN;
    using CToken::_SavePIN;
    // The enciphered copy as the token keeps it.
    Bytes CachedCopy() const {
        return Bytes(m_cachedPIN.Data(), m_cachedPIN.Data() + m_dwPaddedPINLength);
    }
};

class CardTokenFixture : public testing::Test {
protected:
    static constexpr std::uint16_t kAppId = FID_FIRST_COMMON_APP;
    static constexpr std::uint16_t kOtherAppId = FID_FIRST_COMMON_APP + 1;
    static constexpr std::uint32_t kAppSize = 0x4000;
    static constexpr const char* kSoPin = "SO-12345";
    static constexpr const char* kUserPin = "USER-6789";
    static constexpr std::uint32_t kSoTries = 8;
    static constexpr std::uint32_t kUserTries = 5;

    void SetUp() override {
        ASSERT_EQ(CPKCSObjectChangeEventShareMemory::GetInstance()->Init(), 1);
    }

    void TearDown() override {
        for (IToken* token : m_tokens) token->Release();
        m_tokens.clear();
        CPKCSObjectChangeEventShareMemory* changes =
            CPKCSObjectChangeEventShareMemory::GetInstance();
        CNamedSharedMemory::Remove(changes->GetName());
        CNamedMutex::Remove(changes->GetMutexName());
        CPKCSObjectChangeEventShareMemory::DestroyInstance();
        ReleaseTokenCaches();
        DeviceLayerAttachDetach(DEVICE_LAYER_DETACH);
        for (const char* name : {kFormatInfoCacheName, kDevCacheName, kPINCacheName,
                                 kFileInAppCacheName, kLargeFileInAppCacheName})
            CNamedSharedMemory::Remove(name);
        for (const char* name : {kCacheMutexName, kFileInAppMutexName, kLargeFileInAppMutexName})
            CNamedMutex::Remove(name);
        CNamedMutex::Remove(DeviceMutexName(m_path));
        CCardFacts::Remove(m_path);
    }

    // A key formatted for every interface with the first application model: application
    // kAppId, and kOtherAppId beside it, each made with the PINs. Unformatted: the format
    // record says so and no application is made.
    void MakeKey(const Bytes& serial, bool formatted = true, const char* label = nullptr) {
        CardSetup setup;
        setup.serial = serial;
        if (label) setup.label = label;
        std::string fault;
        auto state = MakeBlankCard(setup, &fault);
        ASSERT_TRUE(state) << fault;
        m_card = std::make_shared<CVirtualCard>(std::move(*state));
        KeyFormat format;
        format.record = formatted ? FormatRecord(1, 0, 0x07, COMMON_MODEL_FIRSTAPP, 0)
                                  : FormatRecord(0, 1, 0x07, COMMON_MODEL_FIRSTAPP, 0);
        if (formatted) {
            format.directory.entries[0] = NamedApp("APP");
            format.directory.entries[1] = NamedApp("OTHER");
        }
        FormatVirtualKey(m_card.get(), format);
        if (!formatted) return;
        CTransportDevice* maker = OpenDevice();
        ASSERT_NE(maker, nullptr);
        for (std::uint16_t app : {kOtherAppId, kAppId}) {
            ASSERT_EQ(maker->SelectFile(FID_MF), QXR_OK);
            ASSERT_EQ(maker->CreateApp(app, kAppSize, 0, 0, kSoPin, kSoTries, kUserPin, kUserTries),
                      QXR_OK);
        }
        maker->Release();
    }

    // Another device on the key, as another process or handle opens one; the caller owns it.
    CTransportDevice* OpenDevice(std::uint32_t type = DEVICE_TYPE_HID) {
        auto made = std::make_unique<CTransportDevice>(m_card, type);
        CTransportDevice* device = made.get();
        IDevice* opened = nullptr;
        EXPECT_EQ(CDevice::OpenAndInit(std::move(made), m_path.c_str(), 0, &opened), QXR_OK);
        return opened ? device : nullptr;
    }

    // The token manager's steps before it makes a token: the key's records in the caches,
    // then the application opened.
    static TokenApplication OpenApplication(IDevice* device) {
        TokenApplication application;
        char serial[kSerialTextSize] = {};
        std::uint16_t customerId = 0;
        EXPECT_EQ(device->GetSNAndCustomerID(serial, &customerId), QXR_OK);
        application.serial = serial;
        const auto length = static_cast<std::uint32_t>(application.serial.size());
        EXPECT_EQ(CTokenKeyFormat::__UpdateAllShareMem(device, serial, length), QXR_OK);
        int keepCurrent = 0;
        const QXR status = CTokenKeyFormat::__OpenApp(
            device, serial, length, &application.interfaceFlags, &keepCurrent, &application.dfId);
        if (status == QXR_DEVICE_NOT_FORMATTED) {
            application.interfaceFlags = 7;
            application.keepCurrent = 1;
            return application;
        }
        EXPECT_EQ(status, QXR_OK);
        application.keepCurrent = keepCurrent ? 1 : 0;
        application.initialised = 1;
        return application;
    }

    // A token on a device of its own, kept until the test ends.
    template <typename Token = CToken>
    Token* OpenToken(std::uint32_t type = DEVICE_TYPE_HID, CTransportDevice** transport = nullptr) {
        CTransportDevice* device = OpenDevice(type);
        if (!device) return nullptr;
        const TokenApplication application = OpenApplication(device);
        auto* token = new Token(device, application.serial.c_str(),
                                static_cast<std::uint32_t>(application.serial.size()),
                                application.interfaceFlags, application.keepCurrent,
                                application.dfId, application.initialised);
        m_tokens.push_back(token);
        if (transport) *transport = device;
        device->ForgetExchanges();
        return token;
    }

    // A token of this process on the key at a device node (a served key), its application
    // current; null when the key cannot be opened or has no application.
    static CToken* OpenTokenAt(const char* node) {
        IDevice* device = nullptr;
        if (IDevice::CreateIDevice(node, 0, 0, &device) != QXR_OK) return nullptr;
        const TokenApplication application = OpenApplication(device);
        if (!application.initialised) {
            device->Release();
            return nullptr;
        }
        return new CToken(device, application.serial.c_str(),
                          static_cast<std::uint32_t>(application.serial.size()),
                          application.interfaceFlags, application.keepCurrent, application.dfId,
                          application.initialised);
    }

    // The records of the application on the card itself.
    Bytes CardRecords(std::uint16_t app = kAppId) const {
        const CCardFile* directory = m_card->State().mf->Child(app);
        const CCardFile* records = directory ? directory->Child(FID_CONTAINER_INFO) : nullptr;
        return records ? records->Content() : Bytes{};
    }

    std::uint8_t UserTriesLeft(std::uint16_t app = kAppId) const {
        const auto record = FindKeyRecord(m_card->State().mf->Child(app), kKeyTypePin, kSlotUser);
        return record ? record->Parameter(3) & 0x0F : 0xFF;
    }

    ScopedNamePrefix m_prefix;
    ScopedRegistryRoot m_registry;
    ScopedCertRoot m_certificates;
    std::string m_path = "/dev/hidraw-token-" + std::to_string(::getpid()) + "-" +
                         testing::UnitTest::GetInstance()->current_test_info()->name();
    std::shared_ptr<CVirtualCard> m_card;
    std::vector<IToken*> m_tokens;
};
