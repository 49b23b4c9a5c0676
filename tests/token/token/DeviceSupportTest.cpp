#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "support/TempFolder.h"
#include "token/KeyFormatFixture.h"
#include "token/token/DeviceIdentity.h"

namespace {

// The virtual key of the fixture behind the token layer's opener, with the log at level 3
// in a folder of the test's own.
class DeviceSupportTest : public KeyFormatFixture {
protected:
    void SetUp() override {
        CLogger::DestroyInstance();
        CLogger::GetInstance()->Configure(m_logFolder.Path().c_str(), "QXK_T", 0, 1, LOG_WRN,
                                          false);
        SetTokenDeviceOpener(
            [this](const char* path, std::uint32_t, std::uint32_t, IDevice** device) {
                if (std::string(path) != kPath || !m_card) return QXR_DEVICE_REMOVED;
                *device = new testing::NiceMock<VirtualKeyDevice>(m_card.get());
                return QXR_OK;
            });
    }
    void TearDown() override {
        SetTokenDeviceOpener(nullptr);
        CLogger::DestroyInstance();
        KeyFormatFixture::TearDown();
    }

    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        std::ifstream in(m_logFolder.Path() / "QXK_T_0.log");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // A key formatted for PKCS#11 that every open reaches through a device of the test's own.
    template <class Device>
    void MakePkcs11KeyOpenedAs() {
        KeyFormat format{FormatRecord(1, 0, 0x01, 1, 1), {}, {FID_SAFEAPP}};
        ASSERT_NO_FATAL_FAILURE(MakeKey(&format));
        SetTokenDeviceOpener([this](const char*, std::uint32_t, std::uint32_t, IDevice** device) {
            *device = new testing::NiceMock<Device>(m_card.get());
            return QXR_OK;
        });
    }

    static constexpr const char* kPath = "/dev/hidraw0";
    TempFolder m_logFolder;
};

struct SupportCase {
    const char* name;
    bool formatted;  // an MF with the records
    std::uint8_t formattedByte;
    std::uint8_t interfaces;
    std::uint16_t customerId;
    QXR status;
    int pkcs11;
    int csp;
    const char* logged;  // the text of the line logged, or null
};

const std::uint16_t kOurs = kDefaultCustomerId;
const std::uint16_t kOther = kDefaultCustomerId ^ 0x0100;

const SupportCase kCases[] = {
    {"Pkcs11", true, 1, 0x01, kOurs, QXR_OK, 1, 0, nullptr},
    {"Csp", true, 1, 0x02, kOurs, QXR_OK, 0, 1, nullptr},
    {"Both", true, 1, 0x07, kOurs, QXR_OK, 1, 1, nullptr},
    {"SkfOnly", true, 1, 0x04, kOurs, QXR_NOT_SUPPORTED, 0, 0, nullptr},
    {"Unformatted", true, 0, 0x03, kOurs, QXR_DEVICE_NOT_FORMATTED, 0, 0,
     "CheckDeviceSupportPKCS11AndCSP. Device is not formated. usrv = 0xe2000108"},
    {"Blank", false, 0, 0, kOurs, QXR_SW_FILE_NOT_FOUND, 0, 0,
     "CheckDeviceSupportPKCS11AndCSP:__UpdateFormatShareMem failed. usrv = 0xc0006a82"},
    {"AnotherCustomer", true, 1, 0x03, kOther, QXR_NOT_SUPPORTED, 0, 0, nullptr},
};

void PrintTo(const SupportCase& c, std::ostream* out) { *out << c.name; }

class DeviceSupportCases : public DeviceSupportTest,
                           public testing::WithParamInterface<SupportCase> {};

}  // namespace

TEST_P(DeviceSupportCases, AcceptsOnlyOurKeysFormattedForPkcs11OrCsp) {
    const SupportCase& c = GetParam();
    KeyFormat format{FormatRecord(c.formattedByte, 0, c.interfaces, 1, 1), {}, {FID_SAFEAPP}};
    ASSERT_NO_FATAL_FAILURE(MakeKey(c.formatted ? &format : nullptr, c.customerId));
    int pkcs11 = 0;
    int csp = 0;
    EXPECT_EQ(CheckDeviceSupportPKCS11AndCSP(kPath, &pkcs11, &csp), c.status);
    EXPECT_EQ(pkcs11, c.pkcs11);
    EXPECT_EQ(csp, c.csp);

    std::string logged = c.logged ? c.logged : "";
    if (c.customerId != kOurs) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "CheckDeviceSupportPKCS11AndCSP:CheckCustomerID return FALSE. Device "
                      "CustomerID:%d. ExpectCustomerID:%d",
                      c.customerId, kOurs);
        logged = line;
    }
    const std::vector<std::string> lines = LogLines();
    if (logged.empty()) {
        EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].ends_with(logged)) << lines[0];
        EXPECT_NE(lines[0].find(c.customerId != kOurs ? " - WRN - " : " - ERR - "),
                  std::string::npos)
            << lines[0];
    }
    // Another customer's key leaves the format cache alone.
    FormatInfo cached{};
    EXPECT_EQ(CachedFormat(&cached), c.formatted && c.customerId == kOurs);
}

INSTANTIATE_TEST_SUITE_P(Keys, DeviceSupportCases, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceSupportTest, AKeyThatCannotBeOpenedOrReadIsRefused) {
    int pkcs11 = 0;
    int csp = 0;
    EXPECT_EQ(CheckDeviceSupportPKCS11AndCSP(kPath, &pkcs11, &csp), QXR_DEVICE_REMOVED);
    EXPECT_EQ(CheckDeviceSupportPKCS11AndCSP(nullptr, &pkcs11, &csp), QXR_INVALID_PARAM);

    // A cached record with a fill marker nobody writes reads as unformatted.
    KeyFormat format{FormatRecord(1, 0, 0x03, 1, 1), {}, {FID_SAFEAPP}};
    ASSERT_NO_FATAL_FAILURE(MakeKey(&format));
    FormatInfo odd = format.record;
    odd.fillMarker = 2;
    ASSERT_EQ(GetFormatInfoCache()->SetInfo(Key(), kSerialLength, &odd, 0), QXR_OK);
    EXPECT_EQ(CheckDeviceSupportPKCS11AndCSP(kPath, &pkcs11, &csp), QXR_DEVICE_NOT_FORMATTED);
    EXPECT_EQ(pkcs11 + csp, 0);
    EXPECT_EQ(LogLines().size(), 3u);
}

// Another process keeps the key past the listing's wait: the key is listed for both sides
// from who it is, its record unread and nothing cached, so that the next listing reads it.
TEST_F(DeviceSupportTest, AKeyAnotherProcessKeepsIsListedWithoutItsFormat) {
    class HeldKeyDevice : public VirtualKeyDevice {
    public:
        using VirtualKeyDevice::VirtualKeyDevice;
        QXR Lock(std::uint32_t) override { return QXR_FAILED; }
    };
    ASSERT_NO_FATAL_FAILURE(MakePkcs11KeyOpenedAs<HeldKeyDevice>());
    int pkcs11 = 0;
    int csp = 0;
    EXPECT_EQ(CheckDeviceSupportPKCS11AndCSP(kPath, &pkcs11, &csp), QXR_OK);
    EXPECT_EQ(pkcs11, 1);
    EXPECT_EQ(csp, 1);
    FormatInfo cached{};
    EXPECT_FALSE(CachedFormat(&cached));
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        lines[0].ends_with("CheckDeviceSupportPKCS11AndCSP. /dev/hidraw0 is held by "
                           "another process."))
        << lines[0];
}

// The key's serial number came from the card facts, which any user of the key can write, and
// the key answers another one when the format record is read: the key is listed by its own
// serial number, and nothing is kept under the one the facts told.
TEST_F(DeviceSupportTest, AKeyThatAnswersAnotherSerialThanTheFactsIsListedByItsOwn) {
    static constexpr const char* kHint = "0908070605040302";
    class HintedKeyDevice : public VirtualKeyDevice {
    public:
        using VirtualKeyDevice::VirtualKeyDevice;
        QXR GetSNAndCustomerID(char* serial, std::uint16_t* customerId) override {
            const QXR status = VirtualKeyDevice::GetSNAndCustomerID(serial, customerId);
            if (status == QXR_OK && !m_bConfirmed) std::strcpy(serial, kHint);
            return status;
        }
        QXR ConfirmSerialRecord(bool* replaced) override {
            *replaced = !m_bConfirmed;
            m_bConfirmed = true;
            return QXR_OK;
        }

    private:
        bool m_bConfirmed = false;
    };
    ASSERT_NO_FATAL_FAILURE(MakePkcs11KeyOpenedAs<HintedKeyDevice>());
    int pkcs11 = 0;
    int csp = 0;
    EXPECT_EQ(CheckDeviceSupportPKCS11AndCSP(kPath, &pkcs11, &csp), QXR_OK);
    EXPECT_EQ(pkcs11, 1);
    EXPECT_EQ(csp, 0);
    FormatInfo cached{};
    EXPECT_TRUE(CachedFormat(&cached));
    EXPECT_NE(GetFormatInfoCache()->GetInfo(reinterpret_cast<const std::uint8_t*>(kHint),
                                            kSerialLength, &cached, 0),
              QXR_OK)
        << "a record is kept under the serial number the facts told";
}
