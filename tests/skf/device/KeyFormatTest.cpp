// Key formatting through the built library loaded by path, on virtual keys served as
// /dev/hidraw0 (laid out for PKCS#11, or blank) that trace their commands: the access
// identifier, the key's state afterwards as the virtual key library reads it, with its MF
// keys checked against the key derivation and OpenSSL's SHA-1, the applications of the same
// handle, the records refused before any command, the card reset, other processes' users of
// the formatted key, and handles of two keys whose records moved.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkcs11/LoadedModule.h"
#include "platform/Registry.h"
#include "skf/SKF.h"
#include "skf/ServedSKFKeys.h"
#include "softcrypto/SoftCrypto.h"
#include "virtualkey/card/CardStateFile.h"
#include "virtualkey/card/KeyRecords.h"

namespace {

// Looks up the export with the same name in the loaded library and casts it to the type of that
// function's declaration in SKF.h, so every call through it is checked against the header's
// signature. It only works inside members where m_pLibrary is in scope and loaded.
#define SKF_EXPORT(name) reinterpret_cast<decltype(&::name)>(m_pLibrary->Symbol(#name))

using Bytes = std::vector<std::uint8_t>;
using Record = std::array<BYTE, 168>;

// The registry key under the local machine hive that SetSetting writes the format settings into;
// the library reads FormatAccessId and FormatDefaultPin from here.
constexpr char kFormatSettingsKey[] = "SOFTWARE\\Tavrimon\\QXK40652\\GM";
// The library's built-in access identifier and default PIN.
const Bytes kDefaultAccessId = {'Q', 'K', 'F', 'I', '_', 'F', 'O', 'R',
                                'M', 'I', 'V', 'E', '_', 'C', 'R', 'U'};
// With no FormatDefaultPin setting, the MF's two PIN keys are expected to equal PinKey of this
// text.
constexpr char kDefaultPin[] = "64071893";
// Written into the record's label field; afterwards it is expected both as the card state's label
// and as the label SKF_GetDevInfo reports.
constexpr char kNewLabel[] = "Formatted";
// Stored little-endian at offset 44. After formatting it comes back in the device authentication
// key's parameter 4 as kRetryCount << 4 | 0x03, so 10 gives 0xA3. A count above 15 would not fit
// those four bits, and RefusedRecordsSendNoCommand expects 16 to be refused.
constexpr std::uint32_t kRetryCount = 10;
// Sixteen bytes used as the device authentication key. Its length goes at offset 48 and its bytes
// at 52, and the same bytes are expected back as the MF key of type 0x3F, slot 0x00.
const Bytes kAuthKey(16, 0xA5);
// A pointer that is never dereferenced. It only tells a call that left the list untouched apart
// from one that wrote null into it.
const SKFI_FUNCTION_LIST* const kUntouched = reinterpret_cast<const SKFI_FUNCTION_LIST*>(0x1);

// Little-endian: 10 is written as 0A 00 00 00.
void PutU32(BYTE* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<BYTE>(value >> (8 * i));
}

// The inverse of PutU32: the bytes 0A 00 00 00 give back 10.
std::uint32_t GetU32(const BYTE* at) {
    return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
           std::uint32_t{at[3]} << 24;
}

// A record for every interface, the first application shared, the device authentication key
// kAuthKey; the bytes formatting only stores are filled so that their copy shows.
Record MakeRecord(std::uint32_t divisor) {
    Record record{};
    record[0] = 1;
    record[2] = 0x07;
    record[3] = 2;
    // Bytes 5 to 43 are given a value that is not zero, so the comparison in
    // LaysOutTheMFKeysAndAnEmptyDirectory sees whether the library copies them into the format
    // file.
    std::fill(record.begin() + 5, record.begin() + 44, 0x5B);
    PutU32(record.data() + 44, kRetryCount);
    PutU32(record.data() + 48, static_cast<std::uint32_t>(kAuthKey.size()));
    // The key occupies bytes 52 to 67. The field runs up to the label at 84, so 32 bytes is the
    // longest key length the record can carry; a length of 33 is refused.
    std::copy(kAuthKey.begin(), kAuthKey.end(), record.begin() + 52);
    // sizeof includes the terminator, so 10 bytes are copied. A label of 33 bytes with no
    // terminator in its field is refused.
    std::memcpy(record.data() + 84, kNewLabel, sizeof kNewLabel);
    std::fill(record.begin() + 117, record.begin() + 148, 0xCD);
    // The library writes back into this same field: after a successful format it holds FreeRoom()
    // / divisor - 32, which the tests read through GetU32.
    PutU32(record.data() + 148, divisor);
    // Bytes 152 to 167 are not kept: the stored copy of the record is expected to have zeros
    // there.
    std::fill(record.begin() + 152, record.end(), 0xEE);
    return record;
}

// The first 16 of the 20 SHA-1 bytes of the PIN text. The buffer is EVP_MAX_MD_SIZE long so that
// any digest fits, and then it is cut down to 16.
Bytes PinKey(const std::string& pin) {
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(pin.data(), pin.size(), digest.data(), &length, EVP_sha1(), nullptr);
    digest.resize(16);
    return digest;
}

// Expands the library's derivation seed with the given selector into a 16-byte key in SM3/SM4
// mode, with no extra input. A failure is reported without stopping the test, and the key is still
// returned for the comparison.
Bytes DerivedKey(std::uint32_t selector) {
    std::uint8_t seed[KDF_SEED_LENGTH];
    Bytes key(16);
    EXPECT_EQ(GetDerivationSeed(seed), QXR_OK);
    EXPECT_EQ(DeriveKeyFromSeed(seed, sizeof seed, nullptr, 0, selector, key.data(),
                                static_cast<std::uint32_t>(key.size()), KDF_MODE_SM3_SM4),
              QXR_OK);
    return key;
}

// Returns an empty vector when the MF has no record of that type and slot, so the comparison with
// a 16-byte key fails instead of dereferencing nothing.
Bytes KeyOf(const CCardFile* mf, std::uint8_t type, std::uint8_t slot) {
    const auto record = FindKeyRecord(mf, type, slot);
    if (!record) return {};
    return Bytes(record->Key().begin(), record->Key().end());
}

class KeyFormatTest : public ServedSKFKeys {
protected:
    // The library is unloaded before the base class tears down the served keys.
    void TearDown() override {
        m_pLibrary.reset();
        ServedSKFKeys::TearDown();
    }

    // Uses ASSERT, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test when loading
    // fails.
    void Load() {
        m_pLibrary = std::make_unique<LoadedModule>(QXK_GM_LIBRARY);
        ASSERT_TRUE(m_pLibrary->Loaded());
    }

    // Returns null when the connection fails, after reporting the path that failed.
    DEVHANDLE Connect(const char* name = "/dev/hidraw0") {
        DEVHANDLE hDev = nullptr;
        EXPECT_EQ(SKF_EXPORT(SKF_ConnectDev)(const_cast<LPSTR>(name), &hDev), SAR_OK) << name;
        return hDev;
    }

    // The length is passed apart from the bytes, so a call can claim more or fewer bytes than the
    // vector holds. The refused cases pad the vector so that a claimed 17 stays inside it.
    ULONG Func(const SKFI_FUNCTION_LIST** list, Bytes id, ULONG length) {
        return SKF_EXPORT(SKFI_Func)(list, id.data(), length);
    }

    // Asks with the built-in identifier; gives null, after reporting the failure, when the library
    // refuses.
    const SKFI_FUNCTION_LIST* Functions() {
        const SKFI_FUNCTION_LIST* list = nullptr;
        EXPECT_EQ(Func(&list, kDefaultAccessId, 16), SAR_OK);
        return list;
    }

    // Creates the key if it does not exist yet. The ASSERTs only leave this function, so callers
    // wrap it in ASSERT_NO_FATAL_FAILURE.
    static void SetSetting(const char* name, const RegValue& value) {
        CRegKey key;
        ASSERT_EQ(CRegKey::Create(RegHive::LocalMachine, kFormatSettingsKey, &key), ERROR_SUCCESS);
        ASSERT_EQ(key.SetValue(name, value), ERROR_SUCCESS);
    }

    // The names SKF_EnumApplication lists, one after the other.
    std::string ApplicationNames(DEVHANDLE hDev) {
        // The first call only asks for the size.
        ULONG size = 0;
        EXPECT_EQ(SKF_EXPORT(SKF_EnumApplication)(hDev, nullptr, &size), SAR_OK);
        // One byte more than asked for, all zeros, so the walk below always finds an empty name to
        // stop at.
        std::vector<char> names(size + 1, '\0');
        EXPECT_EQ(SKF_EXPORT(SKF_EnumApplication)(hDev, names.data(), &size), SAR_OK);
        std::string listed;
        // Walks a list of names, each ending with its terminator, and stops at the first empty
        // name. The names are joined with no separator, so "A", "B" gives "AB" and an empty list
        // gives "".
        for (const char* name = names.data(); *name; name += std::strlen(name) + 1) listed += name;
        return listed;
    }

    // The slots and tokens pkcs11-tool, another process, lists through the module.
    static std::string ListTokens() {
        // pkcs11-tool -L lists the slots and tokens of the module named. The path is quoted with
        // single quotes for the shell.
        std::string command = std::string("pkcs11-tool --module '") + QXK_P11_MODULE + "' -L";
#ifdef QXK_HOST_PRELOAD
        // The tool's own leaks are not the module's.
        command = std::string("LD_PRELOAD='") + QXK_HOST_PRELOAD +
                  "' ASAN_OPTIONS=detect_leaks=0 " + command;
#endif
        // The output is returned even when the status is not 0, so the failure message can show
        // it.
        const CommandOutput listed = RunCommand(command);
        EXPECT_EQ(listed.status, 0) << listed.text;
        return listed.text;
    }

    // Reads key 0's state file through the virtual key library; on failure the library's fault
    // text is added to the report.
    CardState State() const {
        CardState state;
        std::string fault;
        EXPECT_EQ(LoadCardState(StateFile(0), &state, &fault), QXR_OK) << fault;
        return state;
    }

    std::unique_ptr<LoadedModule> m_pLibrary;
};

TEST_F(KeyFormatTest, TheFunctionsGoOnlyToTheAccessIdentifier) {
    ASSERT_NO_FATAL_FAILURE(Load());
    const SKFI_FUNCTION_LIST* list = nullptr;
    // The built-in identifier, given at its full 16 bytes, returns the list with both extended
    // functions.
    ASSERT_EQ(Func(&list, kDefaultAccessId, 16), SAR_OK);
    ASSERT_NE(list, nullptr);
    EXPECT_NE(list->SKFI_FormatKey, nullptr);
    EXPECT_NE(list->SKFI_CardReset, nullptr);

    Bytes changed = kDefaultAccessId;
    // Flips the lowest bit of one byte, so this identifier differs from the accepted one by a
    // single bit.
    changed[9] ^= 0x01;
    struct Case {
        const char* name;
        Bytes id;
        ULONG length;
    };
    // A wrong byte and a length one short or one long are all refused the same way.
    const Case refused[] = {{"one byte changed", changed, 16},
                            {"length 15", kDefaultAccessId, 15},
                            {"length 17", kDefaultAccessId, 17}};
    for (const Case& c : refused) {
        // Reset before each case, so every case shows on its own that nothing was written.
        list = kUntouched;
        Bytes id = c.id;
        id.resize(17, 0x00);  // room for the longest length asked
        // All three answer SAR_HASHNOTEQUALERR.
        EXPECT_EQ(Func(&list, id, c.length), SAR_HASHNOTEQUALERR) << c.name;
        EXPECT_EQ(list, kUntouched) << c.name;
    }
    // The identifier here would be refused too, but the null output pointer is reported first, as
    // SAR_INVALIDPARAMERR.
    EXPECT_EQ(SKF_EXPORT(SKFI_Func)(nullptr, changed.data(), 16), SAR_INVALIDPARAMERR);

    // The machine's own identifier replaces the built-in one.
    const Bytes own(16, 0x3C);
    // A 16-byte binary value. Once it is set, the built-in identifier is no longer accepted.
    ASSERT_NO_FATAL_FAILURE(SetSetting("FormatAccessId", RegValue::Binary(own)));
    list = kUntouched;
    EXPECT_EQ(Func(&list, kDefaultAccessId, 16), SAR_HASHNOTEQUALERR);
    EXPECT_EQ(list, kUntouched);
    EXPECT_EQ(Func(&list, own, 16), SAR_OK);
    EXPECT_NE(list, kUntouched);

    // A malformed setting is no identifier at all, the built-in one included.
    for (const RegValue& malformed :
         {RegValue::Binary(Bytes(15, 0x3C)), RegValue::String("QKFI_FORMIVE_CRU")}) {
        ASSERT_NO_FATAL_FAILURE(SetSetting("FormatAccessId", malformed));
        list = kUntouched;
        // Neither the built-in identifier nor the setting's own bytes open the list while the
        // setting is malformed.
        EXPECT_NE(Func(&list, kDefaultAccessId, 16), SAR_OK);
        EXPECT_NE(Func(&list, Bytes(malformed.data.begin(), malformed.data.end()), 16), SAR_OK);
        EXPECT_EQ(list, kUntouched);
    }
}

struct FormatCase {
    const char* name;
    // Chooses between a key laid out for PKCS#11 and a blank one when the key is served.
    bool bLaidOut;  // made by --pkcs11, else blank
    std::uint32_t divisor;
    // Passed to "virtualkey create"; empty means its defaults.
    const char* room;  // options of "virtualkey create"
};

class KeyFormatCases : public KeyFormatTest, public testing::WithParamInterface<FormatCase> {};

TEST_P(KeyFormatCases, LaysOutTheMFKeysAndAnEmptyDirectory) {
    const FormatCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, c.bLaidOut, c.room));
    ASSERT_NO_FATAL_FAILURE(Load());
    const DEVHANDLE hDev = Connect();
    const SKFI_FUNCTION_LIST* list = Functions();
    ASSERT_NE(list, nullptr);
    Record record = MakeRecord(c.divisor);
    ASSERT_EQ(list->SKFI_FormatKey(hDev, record.data()), SAR_OK);

    // Read back through the virtual key library, not through the library under test.
    const CardState state = State();
    ASSERT_NE(state.mf, nullptr);
    EXPECT_EQ(state.identity.label, kNewLabel);
    // Integer division. With a free room of 100000 and a divisor of 2, the field would hold 50000
    // - 32 = 49968.
    EXPECT_EQ(GetU32(record.data() + 148), state.FreeRoom() / c.divisor - 32);

    // The MF holds its key file, an empty application directory and the format record.
    std::vector<std::uint16_t> files;
    // Children are checked in their stored order, and none of them may be a directory.
    for (const auto& file : state.mf->Children()) {
        EXPECT_FALSE(file->IsDirectory()) << "no application survives";
        files.push_back(file->Id());
    }
    // The key file 0x0000, the application directory 0x000A, and then the format record 0x0001.
    EXPECT_EQ(files, (std::vector<std::uint16_t>{0x0000, 0x000A, 0x0001}));
    const CCardFile* directory = state.mf->Child(0x000A);
    ASSERT_NE(directory, nullptr);
    // 768 bytes, all zero: a directory that lists no application.
    EXPECT_EQ(directory->Size(), 768u);
    EXPECT_TRUE(std::all_of(directory->Content().begin(), directory->Content().end(),
                            [](std::uint8_t byte) { return byte == 0; }));
    const CCardFile* format = state.mf->Child(0x0001);
    ASSERT_NE(format, nullptr);
    ASSERT_EQ(format->Size(), 256u);
    // The record after the call, with the size the library wrote at 148. Bytes 44 to 83 (retry
    // count, key length and key) and bytes 152 to the end are expected as zeros in the file.
    Record stored = record;
    std::fill(stored.begin() + 44, stored.begin() + 84, 0);
    std::fill(stored.begin() + 152, stored.end(), 0);
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), format->Content().begin()));
    // The file is 256 bytes long, and everything after the 168 record bytes is zero.
    EXPECT_TRUE(std::all_of(format->Content().begin() + 168, format->Content().end(),
                            [](std::uint8_t byte) { return byte == 0; }));

    const CCardFile* mf = state.mf.get();
    // Three keys come from the derivation, with selectors 64, 96 and 112. Two come from the PIN,
    // and one is the record's authentication key.
    EXPECT_EQ(KeyOf(mf, 0xF9, 0x00), DerivedKey(64));
    EXPECT_EQ(KeyOf(mf, 0xF9, 0x01), DerivedKey(96));
    EXPECT_EQ(KeyOf(mf, 0xF7, 0x01), PinKey(kDefaultPin));
    EXPECT_EQ(KeyOf(mf, 0xF8, 0x01), PinKey(kDefaultPin));
    EXPECT_EQ(KeyOf(mf, 0x3F, 0x00), kAuthKey);
    EXPECT_EQ(KeyOf(mf, 0xF6, 0x00), DerivedKey(112));
    const auto authRecord = FindKeyRecord(mf, 0x3F, 0x00);
    ASSERT_TRUE(authRecord);
    // The high four bits hold the retry count and the low bits hold 0x03: 10 gives 0xA3.
    EXPECT_EQ(authRecord->Parameter(4), kRetryCount << 4 | 0x03);

    // The same handle works on the new key at once: no application, and a new one made.
    DEVINFO info{};
    // The handle connected before formatting answers for the new card without being connected
    // again.
    ASSERT_EQ(SKF_EXPORT(SKF_GetDevInfo)(hDev, &info), SAR_OK);
    EXPECT_STREQ(info.Label, kNewLabel);
    EXPECT_EQ(ApplicationNames(hDev), "");
    HAPPLICATION hApp = nullptr;
    EXPECT_EQ(SKF_EXPORT(SKF_CreateApplication)(
                  hDev, const_cast<LPSTR>("NEWAPP"), const_cast<LPSTR>("SO-PIN-1"), 10,
                  const_cast<LPSTR>("USER-PIN-1"), 10, SECURE_ANYONE_ACCOUNT, &hApp),
              SAR_OK);
    EXPECT_EQ(ApplicationNames(hDev), "NEWAPP");
}

// The same record with divisor 2 and divisor 1 on laid-out keys, and divisor 1 on a blank key with
// a room of 65536.
INSTANTIATE_TEST_SUITE_P(Keys, KeyFormatCases,
                         // The whole room of a large key is more than one DF can hold.
                         testing::Values(FormatCase{"LaidOutForPkcs11", true, 2, ""},
                                         FormatCase{"WholeRoomOfALargeKey", true, 1, ""},
                                         FormatCase{"Blank", false, 1, "--room 65536"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyFormatTest, OtherProcessesSeeEachFormatAndAFormattedKeyIsFormattedAgain) {
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
    ASSERT_NO_FATAL_FAILURE(Load());
    // A PKCS#11 user of another process has the key's records in the shared caches.
    EXPECT_NE(ListTokens().find(kLabel), std::string::npos);
    const DEVHANDLE hDev = Connect();
    const SKFI_FUNCTION_LIST* list = Functions();
    ASSERT_NE(list, nullptr);
    Record record = MakeRecord(1);
    ASSERT_EQ(list->SKFI_FormatKey(hDev, record.data()), SAR_OK);
    // Kept to compare with the size a second format writes back.
    const std::uint32_t firstSize = GetU32(record.data() + 148);

    const std::string tokens = ListTokens();
    // After formatting, the other process lists neither the old label nor an initialized token.
    EXPECT_EQ(tokens.find(kLabel), std::string::npos) << tokens;
    EXPECT_NE(tokens.find("uninitialized"), std::string::npos) << "no application" << tokens;
    // Another process running the SKF caller's lock-probe against the formatted key must still
    // exit with status 0.
    const CommandOutput probe = RunCommand(std::string("'") + QXK_SKF_C_CALLER + "' lock-probe '" +
                                           QXK_GM_LIBRARY + "' /dev/hidraw0");
    EXPECT_EQ(probe.status, 0) << "another SKF user connects: " << probe.text;

    // The MF keys written the first time unlock the erase the second time.
    record = MakeRecord(1);
    // Six bytes, the terminator included, in the label field.
    std::memcpy(record.data() + 84, "Again", 6);
    ASSERT_EQ(list->SKFI_FormatKey(hDev, record.data()), SAR_OK);
    // The second format writes back the same size as the first, so the free room is counted after
    // the old MF is gone.
    EXPECT_EQ(GetU32(record.data() + 148), firstSize) << "the old MF went first";
    EXPECT_EQ(State().identity.label, "Again");
}

// Key 0's record in the device-information cache goes with the key, so formatting key 1 makes
// key 1's record again in its place, and key 0 plugged in again takes key 1's old place: every
// handle finds its own key's record wherever it lies.
TEST_F(KeyFormatTest, EachHandleFindsItsOwnKeysRecordAfterTheRecordsMoved) {
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
    ASSERT_NO_FATAL_FAILURE(ServeKey(1, true));
    ASSERT_NO_FATAL_FAILURE(Load());
    // Key 0 is the one pulled out later, and key 1 is the one formatted.
    const DEVHANDLE pulled = Connect("/dev/hidraw0");
    const DEVHANDLE formatted = Connect("/dev/hidraw1");
    HAPPLICATION hApp = nullptr;
    ASSERT_EQ(SKF_EXPORT(SKF_OpenApplication)(formatted, const_cast<LPSTR>("APP"), &hApp), SAR_OK);
    // Key 0 is laid out like key 1, so it lists the same application.
    EXPECT_EQ(ApplicationNames(pulled), "APP");

    m_keys[0].Stop();
    DEVINFO info{};
    // Polls every 50 ms, for at most 30 seconds, until the handle reports the removal; the ASSERT
    // that follows fails if it never does.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (SKF_EXPORT(SKF_GetDevInfo)(pulled, &info) != SAR_DEVICE_REMOVED &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(SKF_EXPORT(SKF_GetDevInfo)(pulled, &info), SAR_DEVICE_REMOVED);
    const SKFI_FUNCTION_LIST* list = Functions();
    ASSERT_NE(list, nullptr);
    Record record = MakeRecord(1);
    ASSERT_EQ(list->SKFI_FormatKey(formatted, record.data()), SAR_OK);
    EXPECT_EQ(ApplicationNames(formatted), "");
    // This handle was opened on key 1's application before formatting, and it now finds that
    // application gone.
    ULONG tries = 0;
    EXPECT_EQ(SKF_EXPORT(SKF_VerifyPIN)(hApp, USER_TYPE, const_cast<LPSTR>("USER-6789"), &tries),
              SAR_APPLICATION_NOT_EXISTS);

    // Key 0 comes back as /dev/hidraw0 with its records, while key 1 has a new record in the
    // cache.
    ASSERT_NO_FATAL_FAILURE(ServeAgain(0));
    const DEVHANDLE plugged = Connect("/dev/hidraw0");
    EXPECT_EQ(ApplicationNames(plugged), "APP");
    EXPECT_EQ(ApplicationNames(formatted), "");
    HAPPLICATION hNew = nullptr;
    ASSERT_EQ(SKF_EXPORT(SKF_CreateApplication)(
                  formatted, const_cast<LPSTR>("NEWAPP"), const_cast<LPSTR>("SO-PIN-1"), 10,
                  const_cast<LPSTR>("USER-PIN-1"), 10, SECURE_ANYONE_ACCOUNT, &hNew),
              SAR_OK);
    // Each handle still lists its own key's applications: the new one on key 1 and the old one on
    // key 0.
    EXPECT_EQ(ApplicationNames(formatted), "NEWAPP");
    EXPECT_EQ(ApplicationNames(plugged), "APP");
}

TEST_F(KeyFormatTest, RefusedRecordsSendNoCommand) {
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
    ASSERT_NO_FATAL_FAILURE(Load());
    const DEVHANDLE hDev = Connect();
    const SKFI_FUNCTION_LIST* list = Functions();
    ASSERT_NE(list, nullptr);

    struct Case {
        const char* name;
        std::size_t offset;
        Bytes bytes;
    };
    // Each case overwrites bytes of a valid record at the offset given: offset 3 is the
    // application byte, 44 the retry count, 48 the key length, 84 the label and 148 the divisor.
    const Case refused[] = {
        {"a classic application", 3, {1, 1}},
        {"a retry count above 15", 44, {16, 0, 0, 0}},
        {"a retry count of another width", 44, {1, 0, 0, 1}},
        {"no device authentication key", 48, {0, 0, 0, 0}},
        {"a key longer than its field", 48, {33, 0, 0, 0}},
        {"a label without its terminator", 84, Bytes(33, 'L')},
        {"an empty label", 84, {0}},
        {"a divisor of 0", 148, {0, 0, 0, 0}},
    };
    // Counted before the loop; every refusal must come before any command reaches key 0.
    const std::size_t before = CommandCount(0);
    for (const Case& c : refused) {
        Record record = MakeRecord(1);
        std::copy(c.bytes.begin(), c.bytes.end(), record.begin() + static_cast<long>(c.offset));
        EXPECT_EQ(list->SKFI_FormatKey(hDev, record.data()), SAR_INVALIDPARAMERR) << c.name;
    }
    // A null record is refused the same way.
    EXPECT_EQ(list->SKFI_FormatKey(hDev, nullptr), SAR_INVALIDPARAMERR);

    // A malformed default PIN setting makes no MF keys: nothing is sent either.
    ASSERT_NO_FATAL_FAILURE(SetSetting("FormatDefaultPin", RegValue::String("6407189")));
    Record record = MakeRecord(1);
    EXPECT_NE(list->SKFI_FormatKey(hDev, record.data()), SAR_OK);
    EXPECT_EQ(CommandCount(0), before);
    // File 0x4F02 is the laid-out key's application, which is still in the MF.
    EXPECT_NE(State().mf->Child(0x4F02), nullptr) << "the application is still there";
}

TEST_F(KeyFormatTest, TheDefaultPinSettingNamesTheMFsPinKeys) {
    // A blank key, so the PIN keys seen afterwards can only come from this format.
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, false));
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_NO_FATAL_FAILURE(SetSetting("FormatDefaultPin", RegValue::String("11112222")));
    const DEVHANDLE hDev = Connect();
    const SKFI_FUNCTION_LIST* list = Functions();
    ASSERT_NE(list, nullptr);
    Record record = MakeRecord(1);
    ASSERT_EQ(list->SKFI_FormatKey(hDev, record.data()), SAR_OK);
    const CardState state = State();
    EXPECT_EQ(KeyOf(state.mf.get(), 0xF7, 0x01), PinKey("11112222"));
    EXPECT_EQ(KeyOf(state.mf.get(), 0xF8, 0x01), PinKey("11112222"));
}

TEST_F(KeyFormatTest, TheCardResetAnswersAllButAnUnknownHandle) {
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
    ASSERT_NO_FATAL_FAILURE(Load());
    const DEVHANDLE hDev = Connect();
    const SKFI_FUNCTION_LIST* list = Functions();
    ASSERT_NE(list, nullptr);
    // A reset on a connected handle leaves the handle usable.
    EXPECT_EQ(list->SKFI_CardReset(hDev), SAR_OK);
    DEVINFO info{};
    EXPECT_EQ(SKF_EXPORT(SKF_GetDevInfo)(hDev, &info), SAR_OK);
    ASSERT_EQ(SKF_EXPORT(SKF_DisConnectDev)(hDev), SAR_OK);
    // After the disconnection the reset answers with this code, and the format answers
    // SAR_INVALIDHANDLEERR.
    EXPECT_EQ(list->SKFI_CardReset(hDev), 0xE2000100u);
    Record record = MakeRecord(1);
    EXPECT_EQ(list->SKFI_FormatKey(hDev, record.data()), SAR_INVALIDHANDLEERR);
}

}  // namespace
