// An SKF application creation and deletion whose process stops after any write to the key,
// in-process on the virtual key: a later process lists the application only whole, as the
// stopped process left the shared directory and as the key holds it, its PKCS#11 side opens
// the first application listed, and it makes an application of that name again, which takes
// the key's room of one application; in a full directory, a creation of another name takes the
// stopped one's entry. The next process that reads the directory from the key marks a made
// application so, after which reading it asks nothing of its DF.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "skf/SKFDeviceOnKey.h"
#include "skf/application/SKeyApplication.h"
#include "token/KeyPairGenFixture.h"

namespace {

const Bytes kSerial = {0x51, 0x58, 0x00, 0x00, 0x00, 0x00, 0x81, 0x02};
// The key holds "APP" and "OTHER" in its first two entries. A creation takes the place of
// "APP", which its process deletes first, so that the PKCS#11 side opens the new application;
// a deletion frees the second.
constexpr char kFirst[] = "APP";
constexpr char kMade[] = "MADE";
constexpr char kGone[] = "OTHER";

enum class Operation { Create, Delete };

struct Stopped {
    Operation operation;
    const char* name;
};

const Stopped kStops[] = {
    {Operation::Create, "creation"},
    {Operation::Delete, "deletion"},
};

class ApplicationStop : public SKFDeviceOnKey<KeyPairGenFixture> {
protected:
    struct SkfSide {
        CTransportDevice* transport = nullptr;
        CSKeyRef<CSKeyDevice> device;
    };

    void SetUp() override {
        SessionFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(MakeKey(kSerial));
        IToken* token = OpenToken();
        ASSERT_NE(token, nullptr);
        ASSERT_NO_FATAL_FAILURE(KeepSerialOf(token));
        ASSERT_EQ(m_card->SaveTo(m_folder.Path() / "start.state"), QXR_OK);
    }

    // The key's directory goes back in time too.
    void RestartKey() {
        ASSERT_NO_FATAL_FAILURE(KeyPairGenFixture::RestartKey());
        ICache* devInfo = GetDevInfoCache();
        ASSERT_NE(devInfo, nullptr);
        devInfo->Remove(reinterpret_cast<const std::uint8_t*>(m_serial.data()),
                        static_cast<std::uint32_t>(m_serial.size()));
    }

    // A device object of a process of its own.
    SkfSide ConnectSkf() {
        SkfSide side;
        side.device = ConnectSKeyDevice(&side.transport);
        return side;
    }

    static QXR Create(CSKeyDevice& device, const char* name) {
        CSKeyRef<CSKeyApplication> application;
        return device.CreateApplication(name, kSoPin, kSoTries, kUserPin, kUserTries, 0xFF,
                                        &application);
    }

    // The operation in a process of its own whose key lets `allowed` writes through, or all
    // of them; *writes counts those it sent.
    QXR Run(Operation operation, std::optional<std::size_t> allowed, std::size_t* writes) {
        SkfSide side = ConnectSkf();
        if (!side.device) return QXR_FAILED;
        if (operation == Operation::Create && side.device->DeleteApplication(kFirst) != QXR_OK)
            return QXR_FAILED;
        side.transport->ForgetExchanges();
        if (allowed) side.transport->StopAfterCardWrites(*allowed);
        const QXR status = operation == Operation::Create ? Create(*side.device, kMade)
                                                          : side.device->DeleteApplication(kGone);
        if (writes) {
            *writes = 0;
            for (const CardExchange& exchange : side.transport->Exchanges())
                if (IsCardWrite(exchange.command)) ++*writes;
        }
        return status;
    }

    // The DF the PKCS#11 side of a process of its own opens, 0 for none.
    std::uint16_t PKCS11AppID() {
        CTransportDevice* transport = OpenDevice();
        if (!transport) return 0;
        const std::uint16_t appID = OpenApplication(transport).dfId;
        transport->Release();
        return appID;
    }

    static std::vector<std::string> Names(CSKeyDevice& device) {
        char names[512] = {};
        std::uint32_t length = sizeof names;
        EXPECT_EQ(device.EnumApplication(names, &length), QXR_OK);
        std::vector<std::string> listed;
        for (const char* name = names; *name; name += std::strlen(name) + 1)
            listed.emplace_back(name);
        return listed;
    }

    static bool Lists(CSKeyDevice& device, const std::string& name) {
        const std::vector<std::string> listed = Names(device);
        return std::find(listed.begin(), listed.end(), name) != listed.end();
    }

    // The DF of the first application listed, which the PKCS#11 side is to open; 0 for none.
    static std::uint16_t FirstListedAppID(CSKeyDevice& device) {
        const std::vector<std::string> listed = Names(device);
        if (listed.empty()) return 0;
        return listed.front() == kGone ? kOtherAppId : kAppId;
    }

    // The application opens, takes the user PIN and lists its containers and files.
    static void ExpectWhole(CSKeyDevice& device, const char* name) {
        CSKeyRef<CSKeyApplication> application;
        ASSERT_EQ(device.OpenApplication(name, &application), QXR_OK);
        ULONG tries = 0;
        EXPECT_EQ(application->VerifyPIN(USER_TYPE, kUserPin, &tries), QXR_OK);
        char list[512] = {};
        std::uint32_t size = sizeof list;
        EXPECT_EQ(application->EnumContainer(list, &size), QXR_OK);
        size = sizeof list;
        EXPECT_EQ(application->EnumFiles(list, &size), QXR_OK);
    }
};

TEST_F(ApplicationStop, AfterEveryStopTheApplicationIsListedOnlyWholeAndCanBeMadeAgain) {
    for (const Stopped& stop : kStops) {
        SCOPED_TRACE(stop.name);
        const bool creation = stop.operation == Operation::Create;
        const char* application = creation ? kMade : kGone;
        std::size_t writes = 0;
        ASSERT_NO_FATAL_FAILURE(RestartKey());
        const std::uint32_t startRoom = m_card->State().FreeRoom();
        ASSERT_EQ(Run(stop.operation, std::nullopt, &writes), QXR_OK);
        ASSERT_GE(writes, 2u);
        const std::uint32_t roomWithApp = creation ? m_card->State().FreeRoom() : startRoom;

        for (std::size_t allowed = 0; allowed < writes; ++allowed) {
            SCOPED_TRACE(std::to_string(allowed) + " of " + std::to_string(writes) + " writes");
            ASSERT_NO_FATAL_FAILURE(RestartKey());
            EXPECT_NE(Run(stop.operation, allowed, nullptr), QXR_OK);

            SkfSide next = ConnectSkf();
            ASSERT_TRUE(next.device);
            const bool listed = Lists(*next.device, application);
            if (!creation) {
                EXPECT_EQ(listed, allowed == 0) << "a deletion stopped before its first write";
            }
            ASSERT_EQ(next.device->UpdateAllShareMem(true), QXR_OK);
            EXPECT_EQ(Lists(*next.device, application), listed) << "as the key lists it";
            EXPECT_EQ(PKCS11AppID(), FirstListedAppID(*next.device));
            if (listed) {
                ASSERT_NO_FATAL_FAILURE(ExpectWhole(*next.device, application));
            } else {
                CSKeyRef<CSKeyApplication> none;
                EXPECT_EQ(next.device->OpenApplication(application, &none), QXR_INVALID_PARAM);
                EXPECT_EQ(Create(*next.device, application), QXR_OK);
                EXPECT_TRUE(Lists(*next.device, application));
                ASSERT_NO_FATAL_FAILURE(ExpectWhole(*next.device, application));
            }
            EXPECT_EQ(m_card->State().FreeRoom(), roomWithApp);
        }
    }
}

TEST_F(ApplicationStop, TheNextReaderOfTheKeyMarksAMadeApplicationAndThenAsksNothingOfIt) {
    ASSERT_NO_FATAL_FAILURE(RestartKey());
    ASSERT_EQ(Run(Operation::Create, std::nullopt, nullptr), QXR_OK);
    const auto marker = [this] {
        const CCardFile* directory = m_card->State().mf->Child(FID_APP_INFO);
        const std::size_t at = offsetof(AppInfoEntry, marker);
        return directory && directory->Content().size() > at ? directory->Content()[at] : 0;
    };
    EXPECT_EQ(marker(), kAppBeingMadeMarker);

    SkfSide reader = ConnectSkf();
    ASSERT_TRUE(reader.device);
    const Bytes selectDF = {0x00, 0xA4, 0x4F, 0x02};
    for (const bool asked : {true, false}) {
        SCOPED_TRACE(asked ? "first read" : "second read");
        reader.transport->ForgetExchanges();
        ASSERT_EQ(reader.device->UpdateAllShareMem(true), QXR_OK);
        const std::vector<Bytes> commands = reader.transport->Commands();
        EXPECT_EQ(std::count(commands.begin(), commands.end(), selectDF), asked ? 1 : 0);
        EXPECT_EQ(marker(), kAppMadeMarker);
        EXPECT_TRUE(Lists(*reader.device, kMade));
    }
}

TEST_F(ApplicationStop, AFullDirectoryGivesTheEntryOfAStoppedCreationToTheNextOne) {
    ASSERT_NO_FATAL_FAILURE(RestartKey());
    SkfSide maker = ConnectSkf();
    ASSERT_TRUE(maker.device);
    // Beside "APP" and "OTHER", all entries but the last.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(Create(*maker.device, ("FILL" + std::to_string(i)).c_str()), QXR_OK) << i;
    SkfSide stopped = ConnectSkf();
    ASSERT_TRUE(stopped.device);
    stopped.transport->StopAfterCardWrites(4);
    EXPECT_NE(Create(*stopped.device, kMade), QXR_OK);

    SkfSide next = ConnectSkf();
    ASSERT_TRUE(next.device);
    EXPECT_EQ(Names(*next.device).size(), 7u);
    EXPECT_EQ(Create(*next.device, "LAST"), QXR_OK);
    EXPECT_FALSE(Lists(*next.device, kMade));
    ASSERT_NO_FATAL_FAILURE(ExpectWhole(*next.device, "LAST"));
    EXPECT_EQ(Create(*next.device, "NINTH"), QXR_NO_FREE_ENTRY);
}

}  // namespace
