/*
 * Drives the device monitor dialog against a fixture of fake keys, a tray backend that records its
 * calls and balloons, and a launcher that records programs and URLs instead of starting them. Each
 * test builds the dialog and runs OnInitDialog. It then delivers insert or removal events through
 * NotifyDevChangeEvent and drains the Qt event queue. Finally it checks the "MY" store, the tray
 * record and the launcher record. The thread's UI language is forced to US English for the
 * expected texts and restored at the end.
 */
#include <QCoreApplication>

#include "monitor/DeviceMonitorDlg.h"
#include "monitor/KeyDevFixture.h"
#include "monitor/MonitorTexts.h"
#include "monitor/RecordingTrayBackend.h"
#include "platform/Broadcast.h"
#include "platform/UILanguage.h"

namespace {

using testing::ElementsAre;

// The programs started and the URLs opened, each in call order.
struct LaunchRecord {
    std::vector<std::pair<QString, QStringList>> programs;
    std::vector<QUrl> urls;
};

class RecordingLauncher final : public IMonitorLauncher {
public:
    void StartProgram(const QString& path, const QStringList& arguments) override {
        m_record.programs.emplace_back(path, arguments);
    }
    void OpenUrl(const QUrl& url) override { m_record.urls.push_back(url); }

    LaunchRecord m_record;
};

class DeviceMonitorDlgTest : public KeyDevFixture {
protected:
    void SetUp() override {
        KeyDevFixture::SetUp();
        m_previousLanguage = SetThreadUILanguage(LANG_ID_ENGLISH_US);
    }
    // The dialog holds pointers to the fixture's manager, tray record and launcher. It is
    // destroyed first, before the language is restored and the fixture tears down.
    void TearDown() override {
        m_dialog.reset();
        SetThreadUILanguage(m_previousLanguage);
        KeyDevFixture::TearDown();
    }

    // "/opt/monitor" is the folder the manager program's path is built from, as the expected
    // "/opt/monitor/QXKManager" shows.
    void Start(int type) {
        m_dialog = std::make_unique<CDeviceMonitorDlg>(
            &m_manager, std::make_unique<RecordingTrayBackend>(&m_tray), &m_launcher,
            "/opt/monitor", type);
        ASSERT_TRUE(m_dialog->OnInitDialog());
    }
    // The length passed counts the terminating NUL, and removed becomes 1 or 0. Processing events
    // afterwards lets queued work finish before the test checks anything.
    void Event(const char* path, bool removed) {
        std::string name = path;
        m_dialog->NotifyDevChangeEvent(name.data(), static_cast<std::uint32_t>(name.size() + 1),
                                       nullptr, 0, 0, removed ? 1 : 0);
        QCoreApplication::processEvents();
    }
    // Makes the key's GetPINInfo answer QXR_OK and write 1 for a default PIN or 0 otherwise,
    // whatever first argument it gets.
    void DefaultPin(std::size_t key, bool isDefault) {
        ON_CALL(*static_cast<MockToken*>(Token(key)), GetPINInfo)
            .WillByDefault([isDefault](std::uint32_t, std::uint32_t* out) {
                *out = isDefault ? 1 : 0;
                return QXR_OK;
            });
    }

    TrayRecord m_tray;
    RecordingLauncher m_launcher;
    std::unique_ptr<CDeviceMonitorDlg> m_dialog;
    std::uint16_t m_previousLanguage = 0;
};

// The key is present before Start, so its certificate is registered by OnInitDialog without any
// event.
TEST_F(DeviceMonitorDlgTest, StartRegistersPresentKeysAndShowsTheIcon) {
    AddKey({.path = "/dev/hidraw0",
            .serial = "K1",
            .containers = {{.name = "C", .signatureCert = UserCert("One").der}}});

    Start(0);
    QCoreApplication::processEvents();

    EXPECT_EQ(Store("MY").size(), 1u);
    EXPECT_THAT(m_tray.calls, ElementsAre("add"));
    EXPECT_EQ(m_tray.tip, "NELQ UKey Management Tool");
}

// The key is added after Start, so only the arrival event registers it, shows the balloon, offers
// the PIN change and opens the page.
TEST_F(DeviceMonitorDlgTest, ArrivalWithTypeZeroAndDefaultPinLeadsToThePinChange) {
    Start(0);
    AddKey({.path = "/dev/hidraw0",
            .serial = "SN77",
            .containers = {{.name = "C", .signatureCert = UserCert("One").der}}});
    DefaultPin(0, true);

    Event("/dev/hidraw0", false);

    EXPECT_EQ(Store("MY").size(), 1u);
    ASSERT_EQ(m_tray.balloons.size(), 1u);
    EXPECT_EQ(m_tray.balloons[0].text, "The USB token inserted");
    EXPECT_EQ(m_tray.balloons[0].timeoutMs, 5000);
    ASSERT_EQ(m_launcher.m_record.programs.size(), 1u);
    EXPECT_EQ(m_launcher.m_record.programs[0].first, "/opt/monitor/QXKManager");
    EXPECT_THAT(m_launcher.m_record.programs[0].second, ElementsAre("/changepin:SN77"));
    EXPECT_EQ(m_launcher.m_record.urls, std::vector<QUrl>{QUrl(kCustomerPageUrl)});
}

TEST_F(DeviceMonitorDlgTest, TypeOneNeitherOpensThePageNorChecksThePin) {
    Start(1);
    AddKey({.path = "/dev/hidraw0", .serial = "SN77"});
    DefaultPin(0, true);

    Event("/dev/hidraw0", false);

    EXPECT_EQ(m_tray.balloons.size(), 1u);
    EXPECT_TRUE(m_launcher.m_record.programs.empty());
    EXPECT_TRUE(m_launcher.m_record.urls.empty());
}

// The installed configuration names no page: the PIN change is still offered.
TEST_F(DeviceMonitorDlgTest, TypeZeroWithoutAPageOnlyOffersThePinChange) {
    // An empty QUrl as the page leaves nothing to open, but the default PIN still starts the
    // manager.
    m_dialog = std::make_unique<CDeviceMonitorDlg>(
        &m_manager, std::make_unique<RecordingTrayBackend>(&m_tray), &m_launcher,
        "/opt/monitor", 0, QUrl());
    ASSERT_TRUE(m_dialog->OnInitDialog());
    AddKey({.path = "/dev/hidraw0", .serial = "SN77"});
    DefaultPin(0, true);

    Event("/dev/hidraw0", false);

    EXPECT_TRUE(m_launcher.m_record.urls.empty());
    ASSERT_EQ(m_launcher.m_record.programs.size(), 1u);
    EXPECT_THAT(m_launcher.m_record.programs[0].second, ElementsAre("/changepin:SN77"));
}

// With a changed PIN only the page opens.
TEST_F(DeviceMonitorDlgTest, ChangedPinStartsNoManager) {
    Start(0);
    AddKey({.path = "/dev/hidraw0", .serial = "SN77"});
    DefaultPin(0, false);

    Event("/dev/hidraw0", false);

    EXPECT_EQ(m_launcher.m_record.urls.size(), 1u);
    EXPECT_TRUE(m_launcher.m_record.programs.empty());
}

// With GetInterfaceFlags answering 0x01, the arrival gives no balloon, no certificate and no page.
// Removal still shows its balloon.
TEST_F(DeviceMonitorDlgTest, KeyNotFormattedForTheCspGetsOnlyTheRemovalBalloon) {
    Start(0);
    AddKey({.path = "/dev/hidraw0",
            .serial = "P11",
            .containers = {{.name = "C", .signatureCert = UserCert("One").der}}});
    ON_CALL(*static_cast<MockToken*>(Token(0)), GetInterfaceFlags)
        .WillByDefault(testing::Return(0x01));

    Event("/dev/hidraw0", false);
    EXPECT_TRUE(m_tray.balloons.empty());
    EXPECT_TRUE(Store("MY").empty());
    EXPECT_TRUE(m_launcher.m_record.urls.empty());

    // The key is marked absent before the removal event, as a pulled key would be.
    Key(0).present = false;
    Event("/dev/hidraw0", true);
    ASSERT_EQ(m_tray.balloons.size(), 1u);
    EXPECT_EQ(m_tray.balloons[0].text, "The USB token pulled out");
}

TEST_F(DeviceMonitorDlgTest, RemovalTakesTheCertificatesAway) {
    AddKey({.path = "/dev/hidraw0",
            .serial = "K1",
            .containers = {{.name = "C", .signatureCert = UserCert("One").der}}});
    Start(1);
    ASSERT_EQ(Store("MY").size(), 1u);

    Key(0).present = false;
    Event("/dev/hidraw0", true);

    EXPECT_TRUE(Store("MY").empty());
    // Removal also deletes the cache file named by the key's serial.
    EXPECT_FALSE(std::filesystem::exists(CacheFile("K1")));
}

TEST_F(DeviceMonitorDlgTest, BroadcastsAreAnsweredByTheirValue) {
    AddKey({.path = "/dev/hidraw0", .serial = "K1"});
    Start(1);
    FakeContainerContents added{.name = "New", .signatureCert = UserCert("Added").der};
    Key(0).containers.push_back(added);

    // MSGTOOL_OBJECTS_CHANGED is answered 0 but does not register the new container. The unknown
    // value 7 is answered 1. Containers and applications changes both register it again.
    EXPECT_EQ(m_dialog->OnMsgToolNotify(MSGTOOL_OBJECTS_CHANGED), 0);
    EXPECT_TRUE(Store("MY").empty());
    EXPECT_EQ(m_dialog->OnMsgToolNotify(7), 1);
    EXPECT_TRUE(Store("MY").empty());
    EXPECT_EQ(m_dialog->OnMsgToolNotify(MSGTOOL_CONTAINERS_CHANGED), 0);
    EXPECT_EQ(Store("MY").size(), 1u);

    Key(0).containers.push_back({.name = "Other", .signatureCert = UserCert("Other").der});
    EXPECT_EQ(m_dialog->OnMsgToolNotify(MSGTOOL_APPS_CHANGED), 0);
    EXPECT_EQ(Store("MY").size(), 2u);
}

TEST_F(DeviceMonitorDlgTest, EventsAfterTheEndAreDropped) {
    Start(0);
    AddKey({.path = "/dev/hidraw0",
            .serial = "K1",
            .containers = {{.name = "C", .signatureCert = UserCert("One").der}}});
    // OnDestroy must unregister the dialog from the token manager's listeners.
    EXPECT_CALL(m_tokenMgr, RemoveDevChangeListener(m_dialog.get()));

    m_dialog->OnDestroy();
    Event("/dev/hidraw0", false);

    // After OnDestroy the tray icon is gone and the later arrival registers nothing.
    EXPECT_EQ(m_dialog->TrayIcon(), nullptr);
    EXPECT_TRUE(Store("MY").empty());
    EXPECT_TRUE(m_launcher.m_record.urls.empty());
}

TEST_F(DeviceMonitorDlgTest, DoubleClickStartsTheManagerWithoutArgument) {
    Start(1);

    m_tray.doubleClick();

    ASSERT_EQ(m_launcher.m_record.programs.size(), 1u);
    EXPECT_EQ(m_launcher.m_record.programs[0].first, "/opt/monitor/QXKManager");
    EXPECT_TRUE(m_launcher.m_record.programs[0].second.isEmpty());
}

// A start that fails registers nothing; one that failed for want of room in /dev/shm, where
// no key can be listed at all, says so with an error balloon rather than show nothing.
TEST_F(DeviceMonitorDlgTest, FailedStartRegistersNothingAndNamesOnlyAFullSharedMemory) {
    AddKey({.path = "/dev/hidraw0",
            .serial = "K1",
            .containers = {{.name = "C", .signatureCert = UserCert("One").der}}});
    const struct {
        QXR failure;
        std::vector<std::string> trayCalls;
    } kCases[] = {
        {QXR_FAILED, {}},
        {QXR_NO_MEMORY, {"add", "message"}},
    };
    // Each case starts from a fresh dialog and tray record. QXR_FAILED leaves the tray untouched,
    // while QXR_NO_MEMORY adds the icon and shows one error balloon.
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.failure);
        m_dialog.reset();
        m_tray = {};
        ON_CALL(m_tokenMgr, Initialize).WillByDefault(testing::Return(c.failure));
        m_dialog = std::make_unique<CDeviceMonitorDlg>(
            &m_manager, std::make_unique<RecordingTrayBackend>(&m_tray), &m_launcher, "/opt", 0);

        EXPECT_FALSE(m_dialog->OnInitDialog());
        QCoreApplication::processEvents();

        EXPECT_TRUE(Store("MY").empty());
        EXPECT_EQ(m_tray.calls, c.trayCalls);
        if (m_tray.balloons.empty()) continue;
        EXPECT_EQ(m_tray.balloons[0].text, MonitorText(IDS_NO_SHARED_MEMORY));
        EXPECT_TRUE(m_tray.balloons[0].text.contains("/dev/shm"));
        EXPECT_EQ(m_tray.balloons[0].infoFlags, 3u) << "an error's icon";
    }
}

}  // namespace
