/*
 * Checks how devices are recognised and listed: the '|'-separated filter words, the path and
 * HID-identity filters, the installed udev rules measured against those filters, and HID
 * enumeration from a folder. The path and identity filters fix their word lists at their first use
 * in a process, so each choice is tested inside a ChildProcess, whose Wait returns that child's
 * mismatch count. The enumeration fixture points QXK_HID_DEVICE_FOLDER at a fresh temporary folder
 * for each test and unsets it afterwards. When the variable is absent, the folder lookup falls
 * back to a registry value and then to /dev.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>

#include "device/Device.h"
#include "device/transports/HidEnumeration.h"
#include "platform/Registry.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"

namespace {

// Words are split at '|' and each non-empty word is looked for as a substring of the text. "A||B
// C|" holds "B C" in "XB CX", so a space stays part of a word. "" and "||" hold nothing, not even
// in empty text.
TEST(DeviceFilter, FindsAnyOfItsWordsAndNoEmptyOne) {
    struct WordCase {
        const char* words;
        const char* text;
        bool held;
    };
    const WordCase cases[] = {
        {"A||B C|", "XB CX", true}, {"A||B C|", "XYZ", false}, {"", "ANY", false},
        {"|VID_3E5D", "VID_3E5D&PID_1931", true}, {"||", "", false}, {"KEY", "PROD_KEY", true},
    };
    for (const WordCase& c : cases)
        EXPECT_EQ(HoldsAnyFilterWord(c.words, c.text), c.held) << c.words << " in " << c.text;
}

// The answer each path should get under each word choice. deviceType goes with the path, so the
// same reader name is accepted as DEVICE_TYPE_READER and refused under 0x20.
struct FilterCase {
    const char* path;
    std::uint32_t deviceType;
    bool bDefault;   // accepted with the default words
    bool bExtended;  // accepted with the extended words
};

// The filter words are chosen once per process: each choice is tried in a process of its
// own.
int CountFilterMismatches(bool extended, const std::vector<FilterCase>& cases) {
    // Its answer for the null path is ignored.
    IsSupportedDevicePath(nullptr, DEVICE_TYPE_HID, extended);  // the first use decides
    int mismatches = 0;
    for (const FilterCase& c : cases) {
        // expected follows the choice fixed above, while the call below passes the opposite flag,
        // so a match shows the later flag had no effect.
        const bool expected = extended ? c.bExtended : c.bDefault;
        // Later calls ask for the other lists in vain.
        if (IsSupportedDevicePath(c.path, c.deviceType, !extended) != expected) ++mismatches;
    }
    // HID identities follow the same rule. Under the default choice only 0x3E5D:0x1931 is
    // accepted; the extended one adds 0x3E5D:0x0001 and 0x4A8C:0x0011; 0x4A8C:0x0012 and
    // 0x1234:0x1931 are refused under both.
    const struct {
        std::uint16_t vendor, product;
        bool bDefault, bExtended;
    } hid[] = {{0x3E5D, 0x1931, true, true},
               {0x3E5D, 0x0001, false, true},
               {0x4A8C, 0x0011, false, true},
               {0x4A8C, 0x0012, false, false},
               {0x1234, 0x1931, false, false}};
    for (const auto& h : hid)
        if (IsSupportedHidIdentity(h.vendor, h.product, !extended) !=
            (extended ? h.bExtended : h.bDefault))
            ++mismatches;
    return mismatches;
}

TEST(DeviceFilter, FirstUseInTheProcessChoosesTheWordsForGood) {
    const std::vector<FilterCase> cases = {
        {"Tavrimon SmartCard Reader 0", DEVICE_TYPE_READER, true, true},
        {"TAVRIMON QXK310 SMARTCARD READER 01 00", DEVICE_TYPE_READER, true, true},
        {"Tavrimon Token 2", DEVICE_TYPE_READER, false, true},
        {"Meravi SmartCard Reader", DEVICE_TYPE_READER, false, true},
        {"Other Vendor Reader 0", DEVICE_TYPE_READER, false, false},
        {"\\\\?\\usbstor#disk&ven_x&prod_usb_key&rev_1.00#1&0#{53f56307}", DEVICE_TYPE_USB_DISK,
         true, true},
        {"\\\\?\\usbstor#cdrom&ven_x&prod_meravi_key#1&0#{53f56308}", DEVICE_TYPE_USB_CDROM, false,
         true},
        {"\\\\?\\usbstor#cdrom&ven_x&prod_usb_key#1&0#{53f56308}", DEVICE_TYPE_USB_CDROM, false,
         false},
        {"/media/VKEY", DEVICE_TYPE_SD, true, true},
        {"Tavrimon SmartCard Reader 0", 0x20, false, false},
        {"/dev/null", DEVICE_TYPE_HID, false, false},  // answers no hidraw ioctl
    };
    for (bool extended : {false, true}) {
        // Each choice runs in a child of its own, since the first call in one process would fix
        // the words for the other.
        ChildProcess child([&] { return CountFilterMismatches(extended, cases); });
        EXPECT_EQ(child.Wait(), 0) << "extended " << extended;
    }
}

// The udev rules as their matches: each rule's == keys with their values, for rules that
// give the seat's user access; another rule is a fault.
int UaccessRules(std::vector<std::map<std::string, std::string>>* rules) {
    std::ifstream file(QXK_UDEV_RULES_FILE);
    if (!file) return 1;
    // Group 1 is the key, group 3 the operator and group 4 the quoted value. A line
    // SUBSYSTEM=="hidraw", ATTRS{idVendor}=="3e5d", TAG+="uaccess" gives the matches
    // SUBSYSTEM=hidraw and ATTRS{idVendor}=3e5d and sets bUaccess. Keys must be upper case outside
    // the braces.
    const std::regex pair(R"re(([A-Z]+(\{\w+\})?)\s*(==|\+=)\s*"([^"]*)")re");
    for (std::string line; std::getline(file, line);) {
        // Only a '#' in the first column marks a comment; any other line must be a hidraw uaccess
        // rule or the whole read fails.
        if (line.empty() || line[0] == '#') continue;
        std::map<std::string, std::string> matches;
        bool bUaccess = false;
        for (std::sregex_iterator it(line.begin(), line.end(), pair), end; it != end; ++it) {
            if ((*it)[3] == "==") matches[(*it)[1]] = (*it)[4];
            if ((*it)[1] == "TAG" && (*it)[3] == "+=" && (*it)[4] == "uaccess") bUaccess = true;
        }
        // operator[] reads a missing SUBSYSTEM as empty, so such a line fails too.
        if (!bUaccess || matches["SUBSYSTEM"] != "hidraw") return 1;
        rules->push_back(matches);
    }
    // A file holding only comments and blank lines also counts as a failure.
    return rules->empty() ? 1 : 0;
}

// Ids are written as four lowercase hex digits, 0x3E5D as "3e5d", and compared verbatim with the
// rule values. A rule without idProduct grants every product of its vendor; one without idVendor
// grants nothing.
bool RulesGrant(const std::vector<std::map<std::string, std::string>>& rules,
                std::uint16_t vendorId, std::uint16_t productId) {
    char vendor[5], product[5];
    std::snprintf(vendor, sizeof vendor, "%04x", vendorId);
    std::snprintf(product, sizeof product, "%04x", productId);
    for (const auto& rule : rules) {
        const auto ruleVendor = rule.find("ATTRS{idVendor}");
        const auto ruleProduct = rule.find("ATTRS{idProduct}");
        if (ruleVendor != rule.end() && ruleVendor->second == vendor &&
            (ruleProduct == rule.end() || ruleProduct->second == product))
            return true;
    }
    return false;
}

}  // namespace

// The installed udev rule gives the logged-in user the HID keys the extended list accepts,
// and no other device.
TEST(DeviceFilter, TheUdevRuleOpensEveryAcceptedKeyToTheSeatsUser) {
    // Runs in a child because the first call to IsSupportedHidIdentity fixes its list. 100 marks
    // an unusable rules file, apart from the at most six mismatches. 0x5D3E:0x1931 is the accepted
    // vendor with its bytes swapped.
    ChildProcess child([] {
        std::vector<std::map<std::string, std::string>> rules;
        if (UaccessRules(&rules) != 0) return 100;
        int mismatches = 0;
        const std::pair<std::uint16_t, std::uint16_t> identities[] = {
            {0x3E5D, 0x1931}, {0x3E5D, 0x0001}, {0x4A8C, 0x0011},
            {0x4A8C, 0x0012}, {0x1234, 0x5678}, {0x5D3E, 0x1931},
        };
        for (const auto& [vendorId, productId] : identities)
            if (RulesGrant(rules, vendorId, productId) !=
                IsSupportedHidIdentity(vendorId, productId, true))
                ++mismatches;
        return mismatches;
    });
    EXPECT_EQ(child.Wait(), 0);
}

namespace {

// m_count starts at 99 so a call that leaves it untouched shows up in the checks.
class DeviceEnumeration : public testing::Test {
protected:
    void SetUp() override { ::setenv("QXK_HID_DEVICE_FOLDER", m_folder.Path().c_str(), 1); }
    void TearDown() override { ::unsetenv("QXK_HID_DEVICE_FOLDER"); }

    ScopedRegistryRoot m_registry;
    TempFolder m_folder;
    char m_names[QX_MAX_DEV_SUM][kMaxDevicePath] = {};
    std::uint32_t m_count = 99;
};

TEST_F(DeviceEnumeration, MaskWithoutAKnownTypeIsRefused) {
    // 0x20 and 0xFFFFFFE0 both leave the low five bits clear and are refused, while 0x20 next to
    // DEVICE_TYPE_HID is accepted below.
    for (std::uint32_t mask : {0u, 0x20u, 0xFFFFFFE0u})
        EXPECT_EQ(IDevice::EnumDevice(mask, m_names, &m_count, false), QXR_INVALID_DEVICE_TYPE);
    EXPECT_EQ(IDevice::EnumDevice(DEVICE_TYPE_HID, nullptr, &m_count, false), QXR_INVALID_PARAM);
}

// Files named like nodes that answer no hidraw ioctl are no keys; neither are other names.
TEST_F(DeviceEnumeration, NodesThatAreNoKeysAreLeftOut) {
    for (const char* name : {"hidraw0", "hidraw12", "hidrawX", "hidraw", "other"})
        std::ofstream(m_folder.Path() / name) << "x";
    // Every row is filled with 'x' so the loop below proves enumeration clears rows it does not
    // fill.
    std::memset(m_names, 'x', sizeof m_names);
    EXPECT_EQ(IDevice::EnumDevice(DEVICE_TYPE_HID | 0x20, m_names, &m_count, false), QXR_OK);
    EXPECT_EQ(m_count, 0u);
    for (const auto& name : m_names) EXPECT_EQ(name[0], '\0');

    // A non-null dummy shows that a failed creation resets the out pointer to null.
    IDevice* device = reinterpret_cast<IDevice*>(1);
    EXPECT_EQ(IDevice::CreateIDevice((m_folder.Path() / "hidraw0").c_str(), 0, 0, &device),
              QXR_DEVICE_REMOVED);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(IDevice::CreateIDevice(nullptr, 0, 0, &device), QXR_INVALID_PARAM);

    ::setenv("QXK_HID_DEVICE_FOLDER", (m_folder.Path() / "missing").c_str(), 1);
    // A missing folder is reported as not supported by the HID transport, yet EnumDevice turns
    // that into success with no devices.
    EXPECT_EQ(EnumHIDDevices(m_names, QX_MAX_DEV_SUM, &m_count, false), QXR_NOT_SUPPORTED);
    EXPECT_EQ(IDevice::EnumDevice(DEVICE_TYPE_HID, m_names, &m_count, false), QXR_OK);
    EXPECT_EQ(m_count, 0u);
}

// Lookup order is the environment variable, then the HidDeviceFolder registry value, then /dev.
TEST_F(DeviceEnumeration, DeviceFolderComesFromTheEnvironmentTheRegistryOrDefaults) {
    EXPECT_EQ(HidDeviceFolder(), m_folder.Path().string());
    ::unsetenv("QXK_HID_DEVICE_FOLDER");
    EXPECT_EQ(HidDeviceFolder(), "/dev");
    CRegKey key;
    ASSERT_EQ(CRegKey::Create(RegHive::LocalMachine, kDeviceRegistryKey, &key), ERROR_SUCCESS);
    ASSERT_EQ(key.SetValue("HidDeviceFolder", RegValue::String("/run/keys")), ERROR_SUCCESS);
    EXPECT_EQ(HidDeviceFolder(), "/run/keys");
}

}  // namespace
