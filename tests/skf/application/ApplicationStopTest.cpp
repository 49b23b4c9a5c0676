// An SKF application deletion whose process stops after any file change on the key,
// in-process on the virtual key: a later process lists the application only whole, as the
// stopped process left the shared directory and as the key holds it, and makes an application
// of that name again, which takes the key's room of one application.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "skf/application/SKeyApplication.h"
#include "skf/SKFDeviceOnKey.h"
#include "token/KeyPairGenFixture.h"

namespace {

const Bytes kSerial = {0x51, 0x58, 0x00, 0x00, 0x00, 0x00, 0x81, 0x02};
constexpr char kGone[] = "OTHER";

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

    // The deletion in a process of its own whose key lets `allowed` file changes through, or
    // all of them; *changes counts those it sent.
    QXR Delete(std::optional<std::size_t> allowed, std::size_t* changes) {
        SkfSide side = ConnectSkf();
        if (!side.device) return QXR_FAILED;
        side.transport->ForgetExchanges();
        if (allowed) side.transport->StopAfterFileChanges(*allowed);
        const QXR status = side.device->DeleteApplication(kGone);
        if (changes) {
            *changes = 0;
            for (const CardExchange& exchange : side.transport->Exchanges())
                if (IsFileChange(exchange.command)) ++*changes;
        }
        return status;
    }

    static bool Lists(CSKeyDevice& device, const std::string& name) {
        char names[512] = {};
        std::uint32_t length = sizeof names;
        EXPECT_EQ(device.EnumApplication(names, &length), QXR_OK);
        for (const char* listed = names; *listed; listed += std::strlen(listed) + 1)
            if (listed == name) return true;
        return false;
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

TEST_F(ApplicationStop, AfterEveryStopOfADeletionTheApplicationIsListedOnlyWholeAndMadeAgain) {
    std::size_t changes = 0;
    ASSERT_NO_FATAL_FAILURE(RestartKey());
    const std::uint32_t roomWithApp = m_card->State().FreeRoom();
    ASSERT_EQ(Delete(std::nullopt, &changes), QXR_OK);
    ASSERT_GE(changes, 2u);

    for (std::size_t allowed = 0; allowed < changes; ++allowed) {
        SCOPED_TRACE(std::to_string(allowed) + " of " + std::to_string(changes) + " changes");
        ASSERT_NO_FATAL_FAILURE(RestartKey());
        EXPECT_NE(Delete(allowed, nullptr), QXR_OK);

        SkfSide next = ConnectSkf();
        ASSERT_TRUE(next.device);
        const bool listed = Lists(*next.device, kGone);
        EXPECT_EQ(listed, allowed == 0) << "a deletion stopped before its first change";
        ASSERT_EQ(next.device->UpdateAllShareMem(true), QXR_OK);
        EXPECT_EQ(Lists(*next.device, kGone), listed) << "as the key lists it";
        if (listed) {
            ASSERT_NO_FATAL_FAILURE(ExpectWhole(*next.device, kGone));
        } else {
            CSKeyRef<CSKeyApplication> none;
            EXPECT_EQ(next.device->OpenApplication(kGone, &none), QXR_INVALID_PARAM);
            EXPECT_EQ(Create(*next.device, kGone), QXR_OK);
            EXPECT_TRUE(Lists(*next.device, kGone));
            ASSERT_NO_FATAL_FAILURE(ExpectWhole(*next.device, kGone));
        }
        EXPECT_EQ(m_card->State().FreeRoom(), roomWithApp);
    }
}

}  // namespace
