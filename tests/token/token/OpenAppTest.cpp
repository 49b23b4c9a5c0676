/*
 * Parameterised tests of __OpenApp, the step that chooses and selects the key's application DF.
 * Each case builds a key from a format record, an application directory and a set of DFs, then
 * loads the format and device caches. It selects currentIn on the key and records it in the device
 * cache. The test then checks the status, the chosen DF, keepCurrent, the interfaces copied out
 * and every SELECT sent. The cases show the rules. A record with interfaces 0x03 always opens
 * FID_SAFEAPP. Otherwise model 0, or model 1 with byte 4 set, opens FID_SAFEAPP, and models 2, 3
 * and 4 take the first named entry, the entry with the configured name, or the current DF.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "token/KeyFormatFixture.h"
#include "token/token/TokenKeyFormat.h"

namespace {

using Fids = std::vector<std::uint16_t>;

constexpr std::uint16_t kApp0 = FID_FIRST_COMMON_APP;
constexpr std::uint16_t kApp1 = FID_FIRST_COMMON_APP + 1;
constexpr std::uint16_t kApp2 = FID_FIRST_COMMON_APP + 2;

struct OpenAppCase {
    // Printed by PrintTo and used as the test's name suffix.
    const char* name;
    FormatInfo record;
    std::vector<AppInfoEntry> directory;  // entries 0, 1, ...
    Fids dfs;                             // application DFs on the key
    // DF selected on the key and stored in the device cache before __OpenApp runs.
    std::uint16_t currentIn;
    QXR status;
    // Zero when no application was chosen. When a configured name is found in the directory but
    // its DF is missing, the DF is still returned.
    std::uint16_t dfId;
    // 1 for DFs taken from the directory or kept as current; 0 for FID_SAFEAPP and for most
    // failures.
    int keepCurrent;
    // Empty when the chosen DF is already current. A configured name is always reached through
    // FID_MF, while FID_SAFEAPP goes through FID_MF only from another DF.
    Fids selected;  // SELECT commands __OpenApp sends
};

const AppInfoEntry kFirst = NamedApp("APPLICATION");
const AppInfoEntry kSecond = NamedApp("APP");
// Free directory entries, filled with 0xFF or with zeros; the first-application search skips both.
const AppInfoEntry kAllFF = FreeApp(0xFF);
const AppInfoEntry kZero = FreeApp(0x00);
// A name of exactly kAppNameSize characters leaves no room for a terminator.
const std::string kWholeFieldName(kAppNameSize, 'N');
const AppInfoEntry kWholeField = NamedApp(kWholeFieldName.c_str());
// kOneShorter must not match the whole-field name, even though it is a prefix of it.
const AppInfoEntry kOneShorter = NamedApp(kWholeFieldName.substr(1).c_str());
constexpr QXR kNotFormatted = QXR_DEVICE_NOT_FORMATTED;

// Format bytes 0 to 4 and the configured name, the directory and the key's DFs, the DF
// the key has selected; what __OpenApp answers and which DFs it selects.
// clang-format off
const OpenAppCase kCases[] = {
    {"PkcsAndCspOnlyOpenTheClassicAppWhateverTheModel",
     FormatRecord(1, 0, 0x03, 3, 0, "APP"), {kSecond}, {FID_SAFEAPP, kApp0}, FID_MF,
     QXR_OK, FID_SAFEAPP, 0, {FID_SAFEAPP}},
    {"ClassicAppFromAnotherDFGoesThroughTheMF",
     FormatRecord(1, 0, 0x03, 2, 0), {kFirst}, {FID_SAFEAPP, kApp0}, kApp0,
     QXR_OK, FID_SAFEAPP, 0, {FID_MF, FID_SAFEAPP}},
    {"ClassicAppAlreadyCurrent",
     FormatRecord(1, 0, 0x01, 0, 0), {}, {FID_SAFEAPP}, FID_SAFEAPP,
     QXR_OK, FID_SAFEAPP, 0, {}},
    {"SafeAppModelWithTheClassicApp",
     FormatRecord(1, 0, 0x07, 1, 1), {kFirst}, {FID_SAFEAPP, kApp0}, FID_MF,
     QXR_OK, FID_SAFEAPP, 0, {FID_SAFEAPP}},
    {"SafeAppModelWithoutTheClassicApp",
     FormatRecord(1, 0, 0x07, 1, 0), {kFirst}, {kApp0}, FID_MF,
     kNotFormatted, 0, 0, {}},
    {"ClassicAppMissingOnTheKey",
     FormatRecord(1, 0, 0x03, 0, 0), {}, {}, FID_MF,
     QXR_SW_FILE_NOT_FOUND, 0, 0, {FID_SAFEAPP}},
    {"FirstAppWithAnEmptyDirectory",
     FormatRecord(1, 0, 0x07, 2, 0), {}, {}, FID_MF,
     kNotFormatted, 0, 0, {}},
    {"FirstAppSkipsFreeEntries",
     FormatRecord(1, 0, 0x07, 2, 0), {kAllFF, kZero, kSecond}, {kApp2}, FID_MF,
     QXR_OK, kApp2, 1, {kApp2}},
    {"FirstAppAlreadyCurrent",
     FormatRecord(1, 0, 0x05, 2, 0), {kAllFF, kFirst}, {kApp1}, kApp1,
     QXR_OK, kApp1, 1, {}},
    {"FirstAppMissingOnTheKey",
     FormatRecord(1, 0, 0x07, 2, 0), {kFirst}, {}, FID_MF,
     QXR_SW_FILE_NOT_FOUND, 0, 0, {kApp0}},
    {"ConfiguredAppMatchesTheWholeName",
     FormatRecord(1, 0, 0x07, 3, 0, "APP"), {kFirst, kSecond}, {kApp0, kApp1}, kApp0,
     QXR_OK, kApp1, 1, {FID_MF, kApp1}},
    {"ConfiguredNameOnlyAPrefix",
     FormatRecord(1, 0, 0x07, 3, 0, "APP"), {kFirst}, {kApp0}, FID_MF,
     kNotFormatted, 0, 0, {}},
    {"ConfiguredNameFillingItsField",
     FormatRecord(1, 0, 0x07, 3, 0, kWholeFieldName.c_str()), {kOneShorter, kWholeField},
     {kApp0, kApp1}, FID_MF,
     QXR_OK, kApp1, 1, {FID_MF, kApp1}},
    {"ConfiguredNameFillingItsFieldNotFound",
     FormatRecord(1, 0, 0x07, 3, 0, kWholeFieldName.c_str()), {kOneShorter}, {kApp0}, FID_MF,
     kNotFormatted, 0, 0, {}},
    {"ConfiguredAppAlreadyCurrent",
     FormatRecord(1, 0, 0x07, 3, 0, "APPLICATION"), {kSecond, kFirst}, {kApp0, kApp1}, kApp1,
     QXR_OK, kApp1, 1, {}},
    {"ConfiguredAppMissingOnTheKeyStillNamesIt",
     FormatRecord(1, 0, 0x07, 3, 0, "APP"), {kSecond}, {}, FID_MF,
     QXR_SW_FILE_NOT_FOUND, kApp0, 1, {FID_MF, kApp0}},
    {"CurrentModelKeepsWhatIsSelected",
     FormatRecord(1, 0, 0x06, 4, 0), {kFirst}, {kApp0}, kApp0,
     QXR_OK, kApp0, 1, {}},
    {"UnknownModel",
     FormatRecord(1, 0, 0x07, 9, 1), {kFirst}, {kApp0}, FID_MF,
     kNotFormatted, 0, 0, {}},
    {"Unformatted",
     FormatRecord(0, 0, 0x03, 1, 1), {}, {FID_SAFEAPP}, FID_MF,
     kNotFormatted, 0, 0, {}},
    {"FormattedByteTwoWrong",
     FormatRecord(1, 1, 0x03, 1, 1), {}, {FID_SAFEAPP}, FID_MF,
     kNotFormatted, 0, 0, {}},
};
// clang-format on

void PrintTo(const OpenAppCase& c, std::ostream* out) { *out << c.name; }

class OpenAppTest : public KeyFormatFixture, public testing::WithParamInterface<OpenAppCase> {};

}  // namespace

TEST_P(OpenAppTest, ChoosesAndSelectsTheApplication) {
    const OpenAppCase& c = GetParam();
    KeyFormat format{c.record, {}, c.dfs};
    // Directory entry i becomes DF FID_FIRST_COMMON_APP + i. With entries {free, free, "APP"}, for
    // example, the first named application is kApp2.
    for (std::size_t i = 0; i < c.directory.size(); ++i)
        format.directory.entries[i] = c.directory[i];
    ASSERT_NO_FATAL_FAILURE(MakeKey(&format));
    const QXR loaded =
        CTokenKeyFormat::__UpdateFormatShareMem(m_device.get(), kSerial, kSerialLength, nullptr);
    // Records whose interfaces give QXR_NOT_SUPPORTED are still cached, so both results allow
    // __OpenApp to run.
    ASSERT_TRUE(loaded == QXR_OK || loaded == QXR_NOT_SUPPORTED) << std::hex << loaded;
    ASSERT_EQ(CTokenKeyFormat::__UpdateDeviceShareMem(m_device.get(), kSerial, kSerialLength),
              QXR_OK);
    // Whoever selected the DF recorded it, as every selection is.
    ASSERT_EQ(AnswerStatus(Send(Command({0x00, 0xA4, 0x00, 0x00}, FileId(c.currentIn)))), QXR_OK);
    // Stored under QX_CACHE_INFO_APPID, the slot from which __OpenApp learns the current DF.
    ASSERT_EQ(GetDevInfoCache()->SetInfo(Key(), kSerialLength, &c.currentIn, QX_CACHE_INFO_APPID),
              QXR_OK);
    // From here on, Selections shows only what __OpenApp sends.
    m_device->sent.clear();

    // Sentinel values that differ from every expected output, so a field that is never written
    // shows up.
    std::uint8_t interfaces = 0xEE;
    int keepCurrent = 7;
    std::uint16_t dfId = 0xEEEE;
    EXPECT_EQ(CTokenKeyFormat::__OpenApp(m_device.get(), kSerial, kSerialLength, &interfaces,
                                         &keepCurrent, &dfId),
              c.status);
    EXPECT_EQ(dfId, c.dfId);
    EXPECT_EQ(keepCurrent, c.keepCurrent);
    EXPECT_EQ(m_device->Selections(), c.selected);
    // Interfaces is copied only from a formatted record. The Unformatted and FormattedByteTwoWrong
    // cases expect 0.
    EXPECT_EQ(interfaces, IsFormatted(c.record) ? c.record.interfaces : 0);
    if (c.status == QXR_OK) {
        // The key and the cache agree on where the key now is.
        std::uint16_t cached = 0;
        ASSERT_TRUE(CachedCurrentDF(&cached));
        EXPECT_EQ(cached, c.dfId);
        std::uint16_t onKey = 0;
        ASSERT_EQ(m_device->GetCurrentDFFid(&onKey), QXR_OK);
        // Reads the DF the key itself reports, not the cached one.
        EXPECT_EQ(onKey, c.dfId);
    }
}

// Each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(Formats, OpenAppTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyFormatFixture, ARecordBeingLoadedElsewhereOpensNothing) {
    KeyFormat format{FormatRecord(1, 0, 0x03, 1, 1), {}, {FID_SAFEAPP}};
    ASSERT_NO_FATAL_FAILURE(MakeKey(&format));
    // Both caches are filled first, so only the marker below differs from a normal open.
    ASSERT_EQ(CTokenKeyFormat::__UpdateAllShareMem(m_device.get(), kSerial, kSerialLength), QXR_OK);
    FormatInfo placeholder = format.record;
    // Marks the record as being read by another process.
    placeholder.fillMarker = kFormatRecordLoading;
    ASSERT_EQ(GetFormatInfoCache()->SetInfo(Key(), kSerialLength, &placeholder, 0), QXR_OK);
    m_device->sent.clear();

    std::uint8_t interfaces = 0xEE;
    int keepCurrent = 7;
    std::uint16_t dfId = 0xEEEE;
    EXPECT_EQ(CTokenKeyFormat::__OpenApp(m_device.get(), kSerial, kSerialLength, &interfaces,
                                         &keepCurrent, &dfId),
              QXR_OK);
    // The call still returns QXR_OK, but every output is zero and nothing is sent to the key.
    EXPECT_EQ(dfId, 0);
    EXPECT_EQ(keepCurrent, 0);
    EXPECT_EQ(interfaces, 0);
    EXPECT_TRUE(m_device->sent.empty());
}

TEST_F(KeyFormatFixture, OpeningNeedsBothCachedRecords) {
    KeyFormat format{FormatRecord(1, 0, 0x03, 1, 1), {}, {FID_SAFEAPP}};
    ASSERT_NO_FATAL_FAILURE(MakeKey(&format));
    std::uint8_t interfaces = 0;
    int keepCurrent = 0;
    std::uint16_t dfId = 0;
    auto open = [&] {
        return CTokenKeyFormat::__OpenApp(m_device.get(), kSerial, kSerialLength, &interfaces,
                                          &keepCurrent, &dfId);
    };
    // Before any load there is no cache at all, and the call fails with QXR_FAILED.
    EXPECT_EQ(open(), QXR_FAILED);  // no caches made yet
    ASSERT_EQ(
        CTokenKeyFormat::__UpdateFormatShareMem(m_device.get(), kSerial, kSerialLength, nullptr),
        QXR_OK);
    // The device cache already exists, so the QXR_INVALID_PARAM below comes from the missing
    // record for this key.
    ASSERT_NE(GetDevInfoCache(), nullptr);
    EXPECT_EQ(open(), QXR_INVALID_PARAM);  // no device record for the key
    ASSERT_EQ(CTokenKeyFormat::__UpdateDeviceShareMem(m_device.get(), kSerial, kSerialLength),
              QXR_OK);
    // Only the first query of the key's current DF fails; later ones behave as usual.
    EXPECT_CALL(*m_device, GetCurrentDFFid)
        .WillOnce(testing::Return(QXR_DEVICE_REMOVED))
        .WillRepeatedly(testing::DoDefault());
    // The failure from the key is passed back unchanged.
    EXPECT_EQ(open(), QXR_DEVICE_REMOVED);
    EXPECT_EQ(open(), QXR_OK);
    EXPECT_EQ(dfId, FID_SAFEAPP);
}
