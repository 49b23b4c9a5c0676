#include <gtest/gtest.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "CardScript.h"
#include "virtualkey/doors/HidrawIoctl.h"

namespace {

class HidKeyDevice : public testing::Test {
protected:
    // The report as hidraw carries it: id byte, then the data, zero-padded to size.
    static std::vector<std::uint8_t> Report(std::uint8_t id, std::string_view data,
                                            std::size_t size) {
        std::vector<std::uint8_t> report = {id};
        const auto bytes = HexBytes(data);
        report.insert(report.end(), bytes.begin(), bytes.end());
        report.resize(std::max(size, report.size()));
        return report;
    }

    int SetFeature(const std::vector<std::uint8_t>& report) {
        std::vector<std::uint8_t> out(report.size());
        return HandleHidrawIoctl(m_device, HIDIOCSFEATURE(report.size()), report, out);
    }

    // The bytes of a feature read of report id into a buffer of size bytes.
    std::vector<std::uint8_t> GetFeature(std::uint8_t id, std::size_t size, int* result) {
        std::vector<std::uint8_t> in(size, 0xEE);
        in[0] = id;
        std::vector<std::uint8_t> out(size);
        *result = HandleHidrawIoctl(m_device, HIDIOCGFEATURE(size), in, out);
        return out;
    }

    CVirtualCard m_card{CardProfile::G3};
    CHidKeyDevice m_device{m_card, HidKeyIdentity{}};
};

TEST_F(HidKeyDevice, DescribesThreeNumberedEightBitFeatureReports) {
    EXPECT_EQ(SpacedHex(m_device.ReportDescriptor()),
              SpacedHex(HexBytes("06 00 FF 09 01 A1 01 15 00 26 FF 00 75 08"
                                 " 85 01 09 01 96 40 00 B1 02"
                                 " 85 02 09 02 96 FF 00 B1 02"
                                 " 85 03 09 03 96 FE 07 B1 02 C0")));
    int size = 0;
    std::vector<std::uint8_t> out(sizeof size);
    ASSERT_EQ(HandleHidrawIoctl(m_device, HIDIOCGRDESCSIZE, {}, out), 0);
    std::memcpy(&size, out.data(), sizeof size);
    EXPECT_EQ(size, 42);

    out.assign(sizeof(hidraw_report_descriptor), 0);
    ASSERT_EQ(HandleHidrawIoctl(m_device, HIDIOCGRDESC, {}, out), 0);
    hidraw_report_descriptor descriptor;
    std::memcpy(&descriptor, out.data(), sizeof descriptor);
    ASSERT_EQ(descriptor.size, 42u);
    EXPECT_TRUE(
        std::equal(descriptor.value, descriptor.value + 42, m_device.ReportDescriptor().begin()));
}

TEST_F(HidKeyDevice, AnswersTheIdentityIoctlsAsHidrawDoes) {
    std::vector<std::uint8_t> out(sizeof(hidraw_devinfo));
    ASSERT_EQ(HandleHidrawIoctl(m_device, HIDIOCGRAWINFO, {}, out), 0);
    hidraw_devinfo info;
    std::memcpy(&info, out.data(), sizeof info);
    EXPECT_EQ(info.bustype, 3u);
    EXPECT_EQ(static_cast<std::uint16_t>(info.vendor), 0x3E5D);
    EXPECT_EQ(static_cast<std::uint16_t>(info.product), 0x1931);

    out.assign(64, 0xEE);  // the name and its terminator
    ASSERT_EQ(HandleHidrawIoctl(m_device, HIDIOCGRAWNAME(64), {}, out), 16);
    EXPECT_STREQ(reinterpret_cast<const char*>(out.data()), "QXK Virtual Key");
    out.assign(4, 0xEE);  // cut to the buffer, without a terminator
    ASSERT_EQ(HandleHidrawIoctl(m_device, HIDIOCGRAWNAME(4), {}, out), 4);
    EXPECT_EQ(std::string(out.begin(), out.end()), "QXK ");

    out.assign(64, 0);
    EXPECT_EQ(HandleHidrawIoctl(m_device, HIDIOCGRAWPHYS(64), {}, out), -ENOTTY);
    EXPECT_EQ(HandleHidrawIoctl(m_device, _IOR('X', 0x03, hidraw_devinfo), {}, out), -ENOTTY);
    // A fixed-size ioctl named with another size is not that ioctl.
    EXPECT_EQ(HandleHidrawIoctl(m_device, _IOR('H', 0x03, std::uint64_t[2]), {}, out), -ENOTTY);
}

TEST_F(HidKeyDevice, CarriesCommandFramesToTheCardAndKeepsTheAnswerFrame) {
    int result = 0;
    auto report = GetFeature(3, 2047, &result);  // nothing sent yet: no answer frame
    ASSERT_EQ(result, 2047);
    EXPECT_EQ(std::count(report.begin() + 1, report.end(), 0), 2046);

    ASSERT_EQ(SetFeature(Report(1, "43 00 05 00 00 00 00 00", 65)), 65);
    const std::string atrFrame = "52 00 0E " + SpacedHex(m_card.Atr()) + " 90 00";
    for (int read = 0; read < 2; ++read) {
        report = GetFeature(3, 2047, &result);
        ASSERT_EQ(result, 2047);
        EXPECT_EQ(report[0], 3);
        EXPECT_EQ(SpacedHex(std::span(report).subspan(1, 17)), atrFrame);
        EXPECT_EQ(std::count(report.begin() + 18, report.end(), 0), 2047 - 18);
    }

    // 255 random bytes need an answer frame of 260 bytes: only the largest report holds it;
    // a smaller read gets the first bytes of the frame.
    ASSERT_EQ(SetFeature(Report(2, "43 00 05 00 84 00 00 FF", 256)), 256);
    report = GetFeature(2, 256, &result);
    ASSERT_EQ(result, 256);
    EXPECT_EQ(SpacedHex(std::span(report).first(4)), "02 52 01 01");
    report = GetFeature(3, 4000, &result);
    ASSERT_EQ(result, 2047);  // a longer buffer gets the report's length
    EXPECT_EQ(SpacedHex(std::span(report).subspan(1 + 3 + 255, 2)), "90 00");
}

TEST_F(HidKeyDevice, StallsOnReportsItCannotRead) {
    ASSERT_EQ(SetFeature(Report(1, "43 00 05 00 00 00 00 00", 65)), 65);
    const struct {
        const char* what;
        std::vector<std::uint8_t> report;
    } cases[] = {
        {"unknown report id", Report(9, "43 00 05 00 84 00 00 08", 65)},
        {"report id 0", Report(0, "43 00 05 00 84 00 00 08", 65)},
        {"longer than the report", Report(1, "43 00 05 00 84 00 00 08", 66)},
        {"not a command frame", Report(1, "52 00 05 00 84 00 00 08", 65)},
        {"APDU past the report", Report(1, "43 00 3E 00 84 00 00 08", 65)},
        {"no room for the header", Report(1, "43 00", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(SetFeature(c.report), -EPIPE) << c.what;
    std::vector<std::uint8_t> none;
    EXPECT_EQ(HandleHidrawIoctl(m_device, HIDIOCSFEATURE(0), none, none), -EINVAL);

    int result = 0;  // nothing reached the card: the ATR is still the answer
    const auto report = GetFeature(3, 2047, &result);
    EXPECT_EQ(SpacedHex(std::span(report).subspan(1, 3)), "52 00 0E");
    GetFeature(7, 65, &result);
    EXPECT_EQ(result, -EPIPE);
}

}  // namespace
