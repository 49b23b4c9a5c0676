// The application object in-process on a virtual key behind transports of the type a test
// tells: switching to its DF, restoring a lost login from the kept PIN, the PIN operations'
// own bookkeeping, the rights check, a handle whose application went away and the refresh of
// the key's records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "skf/application/SKeyApplication.h"
#include "token/CardTokenFixture.h"

namespace {

const Bytes kSerial = {0x51, 0x58, 0x00, 0x00, 0x00, 0x00, 0x40, 0x01};
const Bytes kCurrentDFQuery = {0x80, 0xA6};
const Bytes kSelectMF = {0x00, 0xA4, 0x3F, 0x00};
const Bytes kSelectApp = {0x00, 0xA4, 0x4F, 0x02};
const Bytes kVerify = {0x80, 0x18};

// A transport whose PIN counter can fail, whose key can answer the selection of the
// application with 9303 (a locked application), which runs a step of the test once the
// application is selected, and whose reads of the application's identity can be answered as
// the MF would answer them.
class CAppTransport : public CTransportDevice {
public:
    using CTransportDevice::CTransportDevice;

    QXR GetPinTryCounter(std::uint32_t* remaining, std::uint32_t pinType) override {
        if (m_bCounterFails) return QXR_DEVICE_ERROR;
        return CTransportDevice::GetPinTryCounter(remaining, pinType);
    }
    QXR SelectFile(std::uint16_t fileId) override {
        if (m_bAppLocked && fileId == FID_FIRST_COMMON_APP) return QXR_SW_APP_LOCKED;
        const QXR status = CTransportDevice::SelectFile(fileId);
        if (status == QXR_OK && fileId == FID_FIRST_COMMON_APP && m_afterAppSelected)
            m_afterAppSelected();
        return status;
    }
    QXR GetAppIdentity(std::uint64_t* identity) override {
        if (m_nStrayIdentityReads == 0) return CTransportDevice::GetAppIdentity(identity);
        --m_nStrayIdentityReads;
        *identity = 0;
        return QXR_OK;
    }

    bool m_bCounterFails = false;
    bool m_bAppLocked = false;
    std::function<void()> m_afterAppSelected;
    int m_nStrayIdentityReads = 0;
};

class ApplicationObjectTest : public CardTokenFixture {
protected:
    void SetUp() override {
        CardTokenFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(MakeKey(kSerial));
    }

    // A device object of this process on a transport of that type, the key's records cached.
    CSKeyRef<CSKeyDevice> Connect(std::uint32_t type) {
        auto made = std::make_unique<CAppTransport>(m_card, type);
        CAppTransport* transport = made.get();
        IDevice* opened = nullptr;
        EXPECT_EQ(CDevice::OpenAndInit(std::move(made), m_path.c_str(), 0, &opened), QXR_OK);
        if (!opened) return {};
        const TokenApplication application = OpenApplication(transport);
        auto device = CSKeyRef<CSKeyDevice>::Adopt(new CSKeyDevice);
        device->SetConnected(transport, m_path.c_str(), application.serial.c_str());
        device->SetInitialized(true);
        m_pTransport = transport;
        m_serial = application.serial;
        return device;
    }

    // A field of the key's record in the device-information cache every process shares.
    QXR SetRecordField(const void* value, std::uint32_t fieldId) {
        ICache* devInfo = GetDevInfoCache();
        if (!devInfo) return QXR_FAILED;
        return devInfo->SetInfo(reinterpret_cast<const std::uint8_t*>(m_serial.data()),
                                static_cast<std::uint32_t>(m_serial.size()), value, fieldId);
    }

    CSKeyRef<CSKeyApplication> Open(CSKeyDevice& device, const char* name = "APP") {
        CSKeyRef<CSKeyApplication> application;
        EXPECT_EQ(device.OpenApplication(name, &application), QXR_OK) << name;
        return application;
    }

    // Another process selects the other application on the key, which logs the card out,
    // and records it as the key's current DF.
    void SelectOtherAppElsewhere() {
        CTransportDevice* other = OpenDevice();
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(other->SelectFile(FID_MF), QXR_OK);
        EXPECT_EQ(other->SelectFile(kOtherAppId), QXR_OK);
        other->Release();
        const std::uint16_t current = kOtherAppId;
        EXPECT_EQ(SetRecordField(&current, QX_CACHE_INFO_APPID), QXR_OK);
    }

    // Another process changes a file of the other application: every process reads what it
    // keeps of the key's files from the card again.
    void ChangeAFileElsewhere() {
        CTransportDevice* other = OpenDevice();
        ASSERT_NE(other, nullptr);
        const std::uint8_t zero = 0;
        EXPECT_EQ(other->SelectFile(FID_MF), QXR_OK);
        EXPECT_EQ(other->SelectFile(kOtherAppId), QXR_OK);
        EXPECT_EQ(other->WriteFile(0xEF60, 0, &zero, 1, FILE_TRANSFER_PLAIN), QXR_OK);
        other->Release();
    }

    std::vector<Bytes> CommandsSinceLast() {
        std::vector<Bytes> commands = m_pTransport->Commands();
        m_pTransport->ForgetExchanges();
        return commands;
    }

    CAppTransport* m_pTransport = nullptr;
    std::string m_serial;
};

// A kind of key, and the commands by which a switch learns the key's current DF: a reader is
// asked, the other kinds' current DF is the one every process records.
struct KeyKind {
    const char* name;
    std::uint32_t type;
    std::vector<Bytes> currentDFQuery;
};

void PrintTo(const KeyKind& kind, std::ostream* out) { *out << kind.name; }

class LoginRestoreTest : public ApplicationObjectTest,
                         public testing::WithParamInterface<KeyKind> {};

}  // namespace

TEST_P(LoginRestoreTest, TheKeptUserPINIsVerifiedAgainAfterAnotherDFButNotAnAdministrators) {
    const KeyKind& kind = GetParam();
    const auto after = [&](std::vector<Bytes> commands) {
        commands.insert(commands.begin(), kind.currentDFQuery.begin(), kind.currentDFQuery.end());
        return commands;
    };
    CSKeyRef<CSKeyDevice> device = Connect(kind.type);
    ASSERT_TRUE(device);
    CSKeyRef<CSKeyApplication> user = Open(*device);
    CSKeyRef<CSKeyApplication> admin = Open(*device);
    ASSERT_TRUE(user && admin);
    ULONG tries = 0;
    ASSERT_EQ(admin->VerifyPIN(ADMIN_TYPE, kSoPin, &tries), QXR_OK);
    ASSERT_EQ(user->VerifyPIN(USER_TYPE, kUserPin, &tries), QXR_OK);
    EXPECT_EQ(user->GetLoginType(), SKF_LOGIN_USER);
    EXPECT_EQ(admin->GetLoginType(), SKF_LOGIN_ADMIN);
    CommandsSinceLast();

    EXPECT_EQ(user->SwitchToCurrent(0, false), SAR_OK);
    EXPECT_EQ(CommandsSinceLast(), after({})) << "the DF is current: nothing is restored";

    ASSERT_NO_FATAL_FAILURE(SelectOtherAppElsewhere());
    EXPECT_EQ(user->SwitchToCurrent(0, false), SAR_OK);
    std::vector<Bytes> commands = CommandsSinceLast();
    const std::vector<Bytes> reselected = after({kSelectMF, kSelectApp});
    ASSERT_GT(commands.size(), reselected.size());
    EXPECT_EQ(std::vector<Bytes>(commands.begin(), commands.begin() + reselected.size()),
              reselected);
    EXPECT_EQ(commands.back(), kVerify);
    EXPECT_EQ(UserTriesLeft(), kUserTries);

    ASSERT_NO_FATAL_FAILURE(SelectOtherAppElsewhere());
    EXPECT_EQ(user->SwitchToCurrent(0, false, SKFKeptLogin::Leave), SAR_OK);
    EXPECT_EQ(CommandsSinceLast(), reselected) << "left for the caller's own PIN";

    ASSERT_NO_FATAL_FAILURE(SelectOtherAppElsewhere());
    EXPECT_EQ(admin->SwitchToCurrent(0, false), SAR_OK);
    EXPECT_EQ(CommandsSinceLast(), reselected) << "an administrator's login is not restored";
}

INSTANTIATE_TEST_SUITE_P(Kinds, LoginRestoreTest,
                         testing::Values(KeyKind{"Reader", DEVICE_TYPE_READER, {kCurrentDFQuery}},
                                         KeyKind{"Hid", DEVICE_TYPE_HID, {}},
                                         KeyKind{"Sd", DEVICE_TYPE_SD, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A PIN changed through another handle makes the kept one stale: it is dropped unsent, the
// handle is logged out, and the handle that changed it restores its login with the new one.
TEST_F(ApplicationObjectTest, AKeptPINChangedThroughAnotherHandleIsDroppedUnsent) {
    CSKeyRef<CSKeyDevice> device = Connect(DEVICE_TYPE_READER);
    ASSERT_TRUE(device);
    CSKeyRef<CSKeyApplication> stale = Open(*device);
    CSKeyRef<CSKeyApplication> changer = Open(*device);
    ULONG tries = 0;
    ASSERT_EQ(stale->VerifyPIN(USER_TYPE, kUserPin, &tries), QXR_OK);
    ASSERT_EQ(changer->VerifyPIN(USER_TYPE, kUserPin, &tries), QXR_OK);
    ASSERT_EQ(changer->ChangePIN(USER_TYPE, kUserPin, "CHANGED-PIN", &tries), QXR_OK);

    for (int round = 0; round < 3; ++round) {
        ASSERT_NO_FATAL_FAILURE(SelectOtherAppElsewhere());
        CommandsSinceLast();
        EXPECT_EQ(stale->SwitchToCurrent(0, false), SAR_OK) << round;
        EXPECT_EQ(stale->GetLoginType(), SKF_LOGIN_NONE) << round;
        for (const Bytes& command : CommandsSinceLast())
            EXPECT_NE(Bytes(command.begin(), command.begin() + 2), kVerify) << round;
    }
    EXPECT_EQ(UserTriesLeft(), kUserTries) << "no try used";

    // The handle that changed it keeps the new PIN and restores its login with it.
    ASSERT_NO_FATAL_FAILURE(SelectOtherAppElsewhere());
    CommandsSinceLast();
    EXPECT_EQ(changer->SwitchToCurrent(0, false), SAR_OK);
    EXPECT_EQ(CommandsSinceLast().back(), kVerify);
    EXPECT_EQ(changer->GetLoginType(), SKF_LOGIN_USER);
    EXPECT_EQ(UserTriesLeft(), kUserTries);
}

TEST_F(ApplicationObjectTest, ACardThatTookThePINStaysSuccessWhenItsCounterCannotBeRead) {
    CSKeyRef<CSKeyDevice> device = Connect(DEVICE_TYPE_READER);
    CSKeyRef<CSKeyApplication> application = Open(*device);
    ASSERT_TRUE(application);
    m_pTransport->m_bCounterFails = true;
    ULONG tries = 77;
    EXPECT_EQ(application->VerifyPIN(USER_TYPE, kUserPin, &tries), QXR_OK);
    EXPECT_EQ(tries, 77u) << "no count written";
    EXPECT_EQ(application->GetLoginType(), SKF_LOGIN_USER);
    EXPECT_EQ(application->ChangePIN(USER_TYPE, kUserPin, "CHANGED-PIN", &tries), QXR_OK);
    EXPECT_EQ(application->UnblockPIN(kSoPin, "UNBLOCKED-PIN", &tries), QXR_OK);
    EXPECT_EQ(tries, 77u);
    m_pTransport->m_bCounterFails = false;

    // The kept PIN is the changed one, which the unblock made stale: it is dropped unsent.
    ASSERT_NO_FATAL_FAILURE(SelectOtherAppElsewhere());
    EXPECT_EQ(application->SwitchToCurrent(0, false), SAR_OK);
    EXPECT_EQ(application->GetLoginType(), SKF_LOGIN_NONE);
    EXPECT_EQ(UserTriesLeft(), kUserTries);
    EXPECT_EQ(application->VerifyPIN(USER_TYPE, "UNBLOCKED-PIN", &tries), QXR_OK);
    EXPECT_EQ(tries, kUserTries);
    ASSERT_NO_FATAL_FAILURE(SelectOtherAppElsewhere());
    EXPECT_EQ(application->SwitchToCurrent(0, false), SAR_OK);
}

TEST_F(ApplicationObjectTest, AnUnblockLogsNobodyInAndALockedApplicationAnswersPINLocked) {
    CSKeyRef<CSKeyDevice> device = Connect(DEVICE_TYPE_HID);
    CSKeyRef<CSKeyApplication> application = Open(*device);
    ASSERT_TRUE(application);
    ULONG tries = 0;
    ASSERT_EQ(application->UnblockPIN(kSoPin, "UNBLOCKED-PIN", &tries), QXR_OK);
    EXPECT_EQ(application->GetLoginType(), SKF_LOGIN_NONE);
    EXPECT_EQ(application->VerifyPIN(2, kUserPin, &tries), QXR_INVALID_PIN_TYPE);
    ASSERT_EQ(application->VerifyPIN(USER_TYPE, "UNBLOCKED-PIN", &tries), QXR_OK);
    EXPECT_EQ(application->GetLoginType(), SKF_LOGIN_USER);
    ASSERT_EQ(application->ClearSecureState(), QXR_OK);
    EXPECT_EQ(application->GetLoginType(), SKF_LOGIN_NONE);

    m_pTransport->m_bAppLocked = true;
    ASSERT_EQ(device->GetIDevice()->SelectFile(FID_MF), QXR_OK);
    EXPECT_EQ(application->SwitchToCurrent(0, false), SAR_PIN_LOCKED);
    m_pTransport->m_bAppLocked = false;
    EXPECT_EQ(application->SwitchToCurrent(0, false), SAR_OK);
    application->Close();
    EXPECT_EQ(application->SwitchToCurrent(0, false), SAR_APPLICATION_NOT_EXISTS);
    EXPECT_EQ(application->CheckOperationRights(0xFF), SAR_APPLICATION_NOT_EXISTS);
}

TEST_F(ApplicationObjectTest, RightsAreCheckedAgainstTheHandlesLogin) {
    CSKeyRef<CSKeyDevice> device = Connect(DEVICE_TYPE_HID);
    CSKeyRef<CSKeyApplication> nobody = Open(*device);
    CSKeyRef<CSKeyApplication> admin = Open(*device);
    CSKeyRef<CSKeyApplication> user = Open(*device);
    ULONG tries = 0;
    ASSERT_EQ(admin->VerifyPIN(ADMIN_TYPE, kSoPin, &tries), QXR_OK);
    ASSERT_EQ(user->VerifyPIN(USER_TYPE, kUserPin, &tries), QXR_OK);
    struct Case {
        std::uint32_t rights;
        ULONG nobody, admin, user;
    } const cases[] = {
        {0x00, QXR_FILE_ACCESS_DENIED, QXR_FILE_ACCESS_DENIED, QXR_FILE_ACCESS_DENIED},
        {0x01, SAR_USER_NOT_LOGGED_IN, SAR_OK, SAR_USER_NOT_LOGGED_IN},
        {0x10, SAR_USER_NOT_LOGGED_IN, SAR_USER_NOT_LOGGED_IN, SAR_OK},
        {0x11, SAR_USER_NOT_LOGGED_IN, SAR_OK, SAR_OK},
        {0xFF, SAR_OK, SAR_OK, SAR_OK},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nobody->CheckOperationRights(c.rights), c.nobody) << c.rights;
        EXPECT_EQ(admin->CheckOperationRights(c.rights), c.admin) << c.rights;
        EXPECT_EQ(user->CheckOperationRights(c.rights), c.user) << c.rights;
    }
}

TEST_F(ApplicationObjectTest, AHandleWhoseEntryNowNamesAnotherApplicationFindsItGone) {
    CSKeyRef<CSKeyDevice> device = Connect(DEVICE_TYPE_HID);
    CSKeyRef<CSKeyApplication> application = Open(*device, "OTHER");
    ASSERT_TRUE(application);
    ASSERT_EQ(device->DeleteApplication("OTHER"), QXR_OK);
    CSKeyRef<CSKeyApplication> replacement;
    ASSERT_EQ(device->CreateApplication("NEWCOMER", kSoPin, 5, kUserPin, 5, 0xFF, &replacement),
              QXR_OK);
    EXPECT_EQ(replacement->GetAppID(), application->GetAppID()) << "the freed entry and DF";
    EXPECT_EQ(application->SwitchToCurrent(0, false), SAR_APPLICATION_NOT_EXISTS);
    EXPECT_EQ(replacement->SwitchToCurrent(0, false), SAR_OK);
}

// The new application takes the old one's name, entry and DF: only the stamp tells them apart.
TEST_F(ApplicationObjectTest, AHandleOfAnApplicationMadeAgainUnderItsNameFindsItGoneForGood) {
    CSKeyRef<CSKeyDevice> device = Connect(DEVICE_TYPE_HID);
    CSKeyRef<CSKeyApplication> old = Open(*device);
    CSKeyRef<CSKeyApplication> sibling = Open(*device);
    ASSERT_TRUE(old && sibling);
    ULONG tries = 0;
    ASSERT_EQ(old->VerifyPIN(USER_TYPE, kUserPin, &tries), QXR_OK);
    EXPECT_EQ(sibling->SwitchToCurrent(0, false), SAR_OK) << "two handles of one application";

    ASSERT_EQ(device->DeleteApplication("APP"), QXR_OK);
    CSKeyRef<CSKeyApplication> remade;
    ASSERT_EQ(device->CreateApplication("APP", kSoPin, 5, kUserPin, 5, 0xFF, &remade), QXR_OK);
    ASSERT_EQ(remade->GetAppID(), old->GetAppID());
    CSKeyRef<CSKeyApplication> reopened = Open(*device);
    ASSERT_TRUE(reopened);

    struct Case {
        const char* handle;
        CSKeyApplication* application;
        ULONG switched;
    } const cases[] = {
        {"the old one", old.Get(), SAR_APPLICATION_NOT_EXISTS},
        {"the old one's sibling", sibling.Get(), SAR_APPLICATION_NOT_EXISTS},
        {"the new one's maker", remade.Get(), SAR_OK},
        {"the new one opened", reopened.Get(), SAR_OK},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.application->SwitchToCurrent(0, false), c.switched) << c.handle;
    EXPECT_EQ(old->GetLoginType(), SKF_LOGIN_NONE) << "its kept PIN went with it";
    EXPECT_EQ(old->CheckOperationRights(0x10), SAR_USER_NOT_LOGGED_IN);

    // The key's record made again holds no stamps: the old handle stays gone all the same.
    ICache* devInfo = GetDevInfoCache();
    ASSERT_NE(devInfo, nullptr);
    devInfo->Remove(reinterpret_cast<const std::uint8_t*>(m_serial.data()),
                    static_cast<std::uint32_t>(m_serial.size()));
    EXPECT_EQ(old->SwitchToCurrent(0, false), SAR_APPLICATION_NOT_EXISTS);
    EXPECT_EQ(Open(*device)->SwitchToCurrent(0, false), SAR_OK);
}

// Another process that finds the key free between the opening's selection of the application
// and its read of the application's identity selects another DF; the opened handle keeps
// working all the same.
TEST_F(ApplicationObjectTest, AnOpeningTakesItsOwnDFsIdentityWhateverAnotherProcessSelects) {
    struct Case {
        const char* name;
        std::uint16_t selected;
    } const cases[] = {{"another application", kOtherAppId}, {"the MF", FID_MF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSKeyRef<CSKeyDevice> device = Connect(DEVICE_TYPE_HID);
        ASSERT_TRUE(device);
        CTransportDevice* other = OpenDevice();
        ASSERT_NE(other, nullptr);
        m_pTransport->m_afterAppSelected = [&] {
            std::thread([&] {
                const CScopedLock<IDevice> held(other, 0);
                if (!held.Held()) return;
                other->SelectFile(FID_MF);
                if (c.selected != FID_MF) other->SelectFile(c.selected);
            }).join();
        };
        ASSERT_EQ(device->GetIDevice()->SelectFile(FID_MF), QXR_OK);
        CSKeyRef<CSKeyApplication> application = Open(*device);
        m_pTransport->m_afterAppSelected = nullptr;
        ASSERT_TRUE(application);
        other->Release();
        EXPECT_EQ(application->SwitchToCurrent(0, false), SAR_OK);
        ASSERT_NO_FATAL_FAILURE(ChangeAFileElsewhere());
        EXPECT_EQ(application->SwitchToCurrent(0, false), SAR_OK);
    }
}

// A read of the identity that another DF may have answered ends no handle: the application's
// DF is selected again and its identity read once more.
TEST_F(ApplicationObjectTest, AStrayReadOfTheIdentityEndsNoHandle) {
    CSKeyRef<CSKeyDevice> device = Connect(DEVICE_TYPE_HID);
    ASSERT_TRUE(device);
    CSKeyRef<CSKeyApplication> application = Open(*device);
    ASSERT_TRUE(application);
    ULONG tries = 0;
    ASSERT_EQ(application->VerifyPIN(USER_TYPE, kUserPin, &tries), QXR_OK);

    ASSERT_NO_FATAL_FAILURE(ChangeAFileElsewhere());
    m_pTransport->m_nStrayIdentityReads = 1;
    EXPECT_EQ(application->SwitchToCurrent(0, false), SAR_OK);
    EXPECT_EQ(m_pTransport->m_nStrayIdentityReads, 0) << "the stray read was made";
    EXPECT_EQ(application->SwitchToCurrent(0, false), SAR_OK);
    EXPECT_EQ(application->GetLoginType(), SKF_LOGIN_USER);
    EXPECT_EQ(UserTriesLeft(), kUserTries);
}

// A forced refresh reads the key's directory from the card, whatever the record holds.
TEST_F(ApplicationObjectTest, AForcedRefreshReadsTheDirectoryFromTheCard) {
    CSKeyRef<CSKeyDevice> device = Connect(DEVICE_TYPE_HID);
    ASSERT_TRUE(device);
    struct Case {
        bool bForce;
        std::string listed;
    } const cases[] = {
        {false, std::string("STALE\0\0", 7)},
        {true, std::string("APP\0OTHER\0\0", 11)},
    };
    for (const Case& c : cases) {
        AppInfo stale{};
        std::memcpy(stale.entries[0].name, "STALE", 5);
        ASSERT_EQ(SetRecordField(&stale, QX_CACHE_INFO_FILEATTRIBUTES), QXR_OK);
        ASSERT_EQ(device->UpdateAllShareMem(c.bForce), QXR_OK) << c.bForce;
        char names[64] = {};
        std::uint32_t length = sizeof names;
        ASSERT_EQ(device->EnumApplication(names, &length), QXR_OK) << c.bForce;
        EXPECT_EQ(std::string(names, length), c.listed) << c.bForce;
    }
}

// The kept PIN: 6 to 8 characters take one DES block, 9 to 16 two; others are refused.
TEST(KeptPINTest, KeepsWholeBlocksAndGivesThePINBack) {
    ScopedRegistryRoot registry;
    for (const std::string pin : {"123456", "12345678", "123456789", "1234567890ABCDEF"}) {
        CKeptPIN kept;
        ASSERT_EQ(kept.Keep(pin.c_str(), pin.size(), 0), QXR_OK) << pin;
        EXPECT_EQ(kept.GetCipherLength(), pin.size() <= 8 ? 8u : 16u) << pin;
        char out[16] = {};
        std::uint32_t length = 0;
        EXPECT_EQ(kept.Get(nullptr, &length), QXR_OK);
        EXPECT_EQ(length, pin.size());
        length = pin.size() - 1;
        EXPECT_EQ(kept.Get(out, &length), QXR_BUFFER_TOO_SMALL);
        length = sizeof out;
        ASSERT_EQ(kept.Get(out, &length), QXR_OK);
        EXPECT_EQ(std::string(out, length), pin);
        kept.Forget();
        EXPECT_FALSE(kept.IsKept());
    }
    CKeptPIN kept;
    EXPECT_EQ(kept.Keep("12345", 5, 0), QXR_INVALID_PARAM);
    EXPECT_EQ(kept.Keep("12345678901234567", 17, 0), QXR_INVALID_PARAM);
    EXPECT_FALSE(kept.IsKept());
}
