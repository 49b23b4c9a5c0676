// One served key shared by a PKCS#11 host (this process, through the built module) and SKF
// callers in other processes working in a second application: each side selects its own
// application again, and the key's current DF, as every process reads it, follows.
#include <gtest/gtest.h>

#include <string>

#include "device/cache/Cache.h"
#include "pkcs11/FormattedKeys.h"
#include "token/token/FormatInfo.h"

namespace {

constexpr const char* kLabel = "Shared";

class SharedKeyProcessesTest : public FormattedKeys {
protected:
    void TearDown() override {
        if (m_pDevInfo) m_pDevInfo->Release();
        FormattedKeys::TearDown();
    }

    // An SKF caller in a process of its own.
    static std::string SKFCaller(const std::string& arguments) {
        const CommandOutput run =
            RunCommand(HostPrefix() + "'" + QXK_SKF_C_CALLER + "' " + arguments);
        EXPECT_EQ(run.status, 0) << arguments << ": " << run.text;
        return run.text;
    }

    // The key's current DF as the device-information cache every process shares holds it.
    std::uint16_t RecordedDF(const std::string& serial) {
        if (!m_pDevInfo) ICache::CreateCache(&m_pDevInfo, kDevCacheName, CACHE_TYPE_DEV);
        std::uint16_t dfId = 0;
        EXPECT_NE(m_pDevInfo, nullptr);
        if (m_pDevInfo) {
            EXPECT_EQ(m_pDevInfo->GetInfo(reinterpret_cast<const std::uint8_t*>(serial.data()),
                                          serial.size(), &dfId, QX_CACHE_INFO_APPID),
                      QXR_OK);
        }
        return dfId;
    }

    ICache* m_pDevInfo = nullptr;
};

}  // namespace

TEST_F(SharedKeyProcessesTest, APKCS11SignerAndAnSKFCallerInAnotherApplicationBothKeepWorking) {
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, kLabel));
    const std::string library = std::string("'") + QXK_GM_LIBRARY + "' /dev/hidraw0 ";
    ASSERT_EQ(SKFCaller("replace-app " + library + "NONE SECOND"), "0x0a00002e 0x00000000\n");

    ASSERT_NO_FATAL_FAILURE(LoadAndInitialize());
    const CK_SLOT_ID slot = SlotOf(kLabel);
    ASSERT_NE(slot, 0u);
    CK_TOKEN_INFO info{};
    ASSERT_EQ(m_pFunctions->C_GetTokenInfo(slot, &info), CKR_OK);
    std::string serial(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
    serial.erase(serial.find_last_not_of(' ') + 1);
    const CK_SESSION_HANDLE session = OpenSession(slot, true);
    const CK_OBJECT_HANDLE privateKey = GenerateRSAPair(session, 1024, "signer").second;
    ASSERT_NE(privateKey, 0u);

    for (int round = 0; round < 3; ++round) {
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_BYTE data[] = "signed between SKF calls";
        CK_BYTE signature[128];
        CK_ULONG length = sizeof signature;
        ASSERT_EQ(m_pFunctions->C_SignInit(session, &mechanism, privateKey), CKR_OK) << round;
        ASSERT_EQ(m_pFunctions->C_Sign(session, data, sizeof data, signature, &length), CKR_OK)
            << round;
        EXPECT_EQ(RecordedDF(serial), FID_FIRST_COMMON_APP) << round;

        EXPECT_EQ(SKFCaller("pin-info " + library + "SECOND"), "0x00000000 10 10\n") << round;
        EXPECT_EQ(RecordedDF(serial), FID_FIRST_COMMON_APP + 1) << round;
    }
}
