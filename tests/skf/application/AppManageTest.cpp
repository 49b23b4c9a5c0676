// The application exports on a served key: listing, creating, opening, deleting and closing
// applications, the broadcast of a change and handles whose application went away or was
// made again under its name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "device/cache/Cache.h"
#include "skf/application/ServedApplications.h"
#include "support/BroadcastCapture.h"

namespace {

// Adds a multi-string reader and the expected announcement line on top of ServedApplications;
// m_broadcastRoot lives exactly as long as each test.
class AppManageTest : public ServedApplications {
protected:
    std::vector<std::string> Listed() {
        ULONG size = 0;
        // The first call with a null buffer only asks for the size; the second fills a buffer of
        // exactly that size.
        EXPECT_EQ(SKF_EXPORT(SKF_EnumApplication)(m_hDev, nullptr, &size), SAR_OK);
        // Filled with 0xEE so that any byte the export leaves unwritten cannot look like a
        // terminator.
        std::string names(size, '\xEE');
        EXPECT_EQ(SKF_EXPORT(SKF_EnumApplication)(m_hDev, names.data(), &size), SAR_OK);
        EXPECT_EQ(names.size(), size);
        std::vector<std::string> listed;
        // Each name runs up to its own NUL and the next one starts just after it; an empty name
        // ends the list. For example, APP, NUL, NUL (size 5) yields just APP.
        for (std::size_t at = 0; at < names.size() && names[at]; at += listed.back().size() + 1)
            listed.emplace_back(names.c_str() + at);
        // The last byte of the reported size has to be the list's final terminator.
        EXPECT_EQ(names.back(), '\0');
        return listed;
    }

    // The exact line the capture process is expected to record each time the applications change.
    static constexpr const char* kAppsChanged = "QXEC2C7B2ED3_QXMSGTOOL_NOTIFY 4 0";
    ScopedBroadcastRoot m_broadcastRoot;
};

}  // namespace

TEST_F(AppManageTest, ListsTheApplicationsAsAMultiStringOfTheSizeAskedFor) {
    ASSERT_NO_FATAL_FAILURE(ServeAndConnect());
    EXPECT_EQ(Listed(), std::vector<std::string>{kAppName});

    ULONG size = 0;
    ASSERT_EQ(SKF_EXPORT(SKF_EnumApplication)(m_hDev, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 5u) << "APP, its NUL and the final NUL";
    // The eight-byte buffer would be big enough, but the export is told there are only 4 bytes, so
    // its check goes by the given size and not by the real buffer.
    char names[8] = {};
    ULONG shortSize = size - 1;
    EXPECT_EQ(SKF_EXPORT(SKF_EnumApplication)(m_hDev, names, &shortSize), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortSize, size - 1) << "the size stays as it was";
    // A null size pointer is refused outright.
    EXPECT_EQ(SKF_EXPORT(SKF_EnumApplication)(m_hDev, names, nullptr), SAR_INVALIDPARAMERR);
}

TEST_F(AppManageTest, ACreatedApplicationIsListedAnnouncedAndCappedAtFifteenTries) {
    BroadcastCaptureProcess capture;
    ASSERT_TRUE(capture.Ready());
    ASSERT_NO_FATAL_FAILURE(ServeAndConnect());

    HAPPLICATION hApp = nullptr;
    // 20 tries are asked for both PINs; the loop below expects both to be capped at 15.
    ASSERT_EQ(Create("SECOND", &hApp, 20), SAR_OK);
    ASSERT_NE(hApp, nullptr);
    // TakeThroughMarker returns the announcements collected up to now, so the creation produced
    // exactly one.
    EXPECT_EQ(capture.TakeThroughMarker(), std::vector<std::string>{kAppsChanged});
    EXPECT_EQ(Listed(), (std::vector<std::string>{kAppName, "SECOND"}));
    for (ULONG type : {ADMIN_TYPE, USER_TYPE}) {
        ULONG max = 0, remaining = 0;
        BOOL bDefault = FALSE;
        ASSERT_EQ(SKF_EXPORT(SKF_GetPINInfo)(hApp, type, &max, &remaining, &bDefault), SAR_OK);
        EXPECT_EQ(max, 15u) << type;
        EXPECT_EQ(remaining, 15u) << type;
    }
    ULONG tries = 0;
    EXPECT_EQ(Verify(hApp, USER_TYPE, kUserPin, &tries), SAR_OK);

    HAPPLICATION hSame = nullptr;
    EXPECT_EQ(Create("SECOND", &hSame), SAR_APPLICATION_EXISTS);
    EXPECT_EQ(Create(kAppName, &hSame), SAR_APPLICATION_EXISTS);
    // Neither refused creation writes the handle.
    EXPECT_EQ(hSame, nullptr);
    EXPECT_TRUE(capture.TakeThroughMarker().empty()) << "a refused name changes nothing";
    EXPECT_EQ(SKF_EXPORT(SKF_CloseApplication)(hApp), SAR_OK);
    // After its first close the handle is no longer known, so closing it again is an
    // invalid-handle error.
    EXPECT_EQ(SKF_EXPORT(SKF_CloseApplication)(hApp), SAR_INVALIDHANDLEERR);
}

TEST_F(AppManageTest, BadArgumentsAreRefusedBeforeTheKeyIsAsked) {
    ASSERT_NO_FATAL_FAILURE(ServeAndConnect());
    const std::size_t commands = CommandCount(0);
    // 33 characters, one more than the name length these exports accept.
    std::string longName(33, 'N');
    HAPPLICATION hApp = nullptr;
    auto create = SKF_EXPORT(SKF_CreateApplication);
    struct Case {
        const char* name;
        const char* soPin;
        const char* userPin;
        ULONG result;
    } const cases[] = {
        {"NEW", "12345", kUserPin, SAR_PIN_LEN_RANGE},
        {"NEW", kSoPin, "12345678901234567", SAR_PIN_LEN_RANGE},
        {"NEW", nullptr, kUserPin, SAR_PIN_LEN_RANGE},
        {"", kSoPin, kUserPin, SAR_INVALIDPARAMERR},
        {longName.c_str(), kSoPin, kUserPin, SAR_INVALIDPARAMERR},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(create(m_hDev, const_cast<LPSTR>(c.name), const_cast<LPSTR>(c.soPin), 10,
                         const_cast<LPSTR>(c.userPin), 10, SECURE_ANYONE_ACCOUNT, &hApp),
                  c.result)
            << c.name << " " << (c.soPin ? c.soPin : "null") << " " << c.userPin;
    }
    // A null pointer for the handle output is refused even though everything else is valid.
    EXPECT_EQ(create(m_hDev, const_cast<LPSTR>("NEW"), const_cast<LPSTR>(kSoPin), 10,
                     const_cast<LPSTR>(kUserPin), 10, SECURE_ANYONE_ACCOUNT, nullptr),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_EXPORT(SKF_OpenApplication)(m_hDev, longName.data(), &hApp), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_EXPORT(SKF_DeleteApplication)(m_hDev, longName.data()), SAR_INVALIDPARAMERR);
    // Every call above was refused without sending a command to the key.
    EXPECT_EQ(CommandCount(0), commands);
    // With a valid name the key is asked, and it reports the missing application.
    EXPECT_EQ(SKF_EXPORT(SKF_OpenApplication)(m_hDev, const_cast<LPSTR>("NONE"), &hApp),
              SAR_APPLICATION_NOT_EXISTS);
}

TEST_F(AppManageTest, DeletingAMissingApplicationFailsAndIsStillAnnounced) {
    BroadcastCaptureProcess capture;
    ASSERT_TRUE(capture.Ready());
    ASSERT_NO_FATAL_FAILURE(ServeAndConnect());
    EXPECT_EQ(SKF_EXPORT(SKF_DeleteApplication)(m_hDev, const_cast<LPSTR>("NONE")),
              SAR_APPLICATION_NOT_EXISTS);
    EXPECT_EQ(SKF_EXPORT(SKF_DeleteApplication)(m_hDev, const_cast<LPSTR>("")),
              SAR_APPLICATION_NOT_EXISTS);
    // Each of the two failed deletions, the empty name included, still produced an announcement.
    EXPECT_EQ(capture.TakeThroughMarker(), (std::vector<std::string>{kAppsChanged, kAppsChanged}));

    EXPECT_EQ(SKF_EXPORT(SKF_DeleteApplication)(m_hDev, const_cast<LPSTR>(kAppName)), SAR_OK);
    EXPECT_TRUE(Listed().empty());
    // The key's shown state no longer holds that string once the application is deleted.
    EXPECT_EQ(Shown().find("4F02"), std::string::npos) << Shown();
}

TEST_F(AppManageTest, ANinthApplicationFindsNoRoomAndLeavesTheDirectoryAsItWas) {
    ASSERT_NO_FATAL_FAILURE(ServeAndConnect());
    // i runs from 1 to 7, making seven applications that together with the existing kAppName bring
    // the total to eight; each handle is closed straight away.
    for (int i = 1; i < 8; ++i) {
        HAPPLICATION hApp = nullptr;
        ASSERT_EQ(Create(("APP" + std::to_string(i)).c_str(), &hApp), SAR_OK) << i;
        EXPECT_EQ(SKF_EXPORT(SKF_CloseApplication)(hApp), SAR_OK);
    }
    const auto directory = DirectoryOnKey();
    const std::string shown = Shown();
    HAPPLICATION hApp = nullptr;
    // The refused ninth creation changes neither the directory bytes on the key nor its shown
    // state.
    EXPECT_EQ(Create("NINTH", &hApp), SAR_NO_ROOM);
    EXPECT_EQ(DirectoryOnKey(), directory);
    EXPECT_EQ(Shown(), shown);
    EXPECT_EQ(Listed().size(), 8u);
}

TEST_F(AppManageTest, AnApplicationTheKeyHasNoRoomForLeavesNoDFAndAFreeEntry) {
    // The key is served with 8192 bytes of room, too little for the application created below.
    ASSERT_NO_FATAL_FAILURE(ServeAndConnect("--room 8192"));
    HAPPLICATION hApp = nullptr;
    // Only a failure is required here; the checks that follow are about what is left behind.
    EXPECT_NE(Create("BIG", &hApp), SAR_OK);
    EXPECT_EQ(hApp, nullptr);
    EXPECT_EQ(Shown().find("4F03"), std::string::npos) << Shown();
    const auto directory = DirectoryOnKey();
    // This span of 44 bytes has to stay entirely 0xFF after the failed creation.
    EXPECT_TRUE(std::all_of(directory.begin() + 44, directory.begin() + 88,
                            [](std::uint8_t byte) { return byte == 0xFF; }));
    EXPECT_EQ(Listed(), std::vector<std::string>{kAppName});
}

TEST_F(AppManageTest, AHandleWhoseApplicationAnotherProcessReplacedFindsItGone) {
    ASSERT_NO_FATAL_FAILURE(ServeAndConnect());
    HAPPLICATION hSecond = nullptr;
    ASSERT_EQ(Create("A", &hSecond), SAR_OK);
    ULONG tries = 0;
    ASSERT_EQ(Verify(hSecond, USER_TYPE, kUserPin, &tries), SAR_OK);

    // Another process, running the caller tool on the same key, replaces application A with B;
    // each of the two zero codes it prints has to be 0.
    const CommandOutput replaced =
        RunCommand(std::string("'") + QXK_SKF_C_CALLER + "' replace-app '" + QXK_GM_LIBRARY +
                   "' /dev/hidraw0 A B");
    ASSERT_EQ(replaced.status, 0) << replaced.text;
    EXPECT_EQ(replaced.text, "0x00000000 0x00000000\n");

    ULONG max = 0, remaining = 0;
    BOOL bDefault = FALSE;
    // The handle was logged in as A's user, yet both the PIN query and the logout now report the
    // application as missing.
    EXPECT_EQ(SKF_EXPORT(SKF_GetPINInfo)(hSecond, USER_TYPE, &max, &remaining, &bDefault),
              SAR_APPLICATION_NOT_EXISTS);
    EXPECT_EQ(SKF_EXPORT(SKF_ClearSecureState)(hSecond), SAR_APPLICATION_NOT_EXISTS);
    // A handle whose application is gone can still be closed.
    EXPECT_EQ(SKF_EXPORT(SKF_CloseApplication)(hSecond), SAR_OK);
    const HAPPLICATION hB = Open("B");
    EXPECT_NE(hB, nullptr);
}

namespace {

// What a host program's command line starts with: a sanitized module needs the sanitizer's
// runtime loaded first.
std::string HostPrefix() {
#ifdef QXK_HOST_PRELOAD
    return std::string("LD_PRELOAD='") + QXK_HOST_PRELOAD +
           " libstdc++.so.6' ASAN_OPTIONS=detect_leaks=0 ";
#else
    return "";
#endif
}

// The case kAnotherProcess and the last case both run the caller tool's replace-app with A as both
// the old and the new name; they differ only in RemoveDeviceRecord.
enum class RemadeBy {
    kThisProcess,
    kAnotherProcess,
    // The PKCS#11 side's initialisation in another process: the token's application "APP"
    // emptied and made anew, its user PIN set to the one it had.
    kPKCS11Initialisation,
    // Another process, and then the key's record in the device-information cache is made
    // again from the card, as after a failed reload.
    kAnotherProcessThenRebuiltRecord,
};

// Where the application is deleted and made again under its name, with the PINs the SKF
// caller gives its applications.
struct Remaking {
    // Used both as the suffix of the instantiated test's name and by PrintTo.
    const char* name;
    RemadeBy by;
};

void PrintTo(const Remaking& remaking, std::ostream* out) { *out << remaking.name; }

class RemadeApplicationTest : public AppManageTest, public testing::WithParamInterface<Remaking> {
protected:
    static constexpr const char* kNewSoPin = "12345678";
    static constexpr const char* kNewUserPin = "87654321";

    // Only the PKCS#11 case remakes kAppName and keeps kUserPin; every other case remakes A with
    // kNewUserPin.
    bool ByPKCS11() const { return GetParam().by == RemadeBy::kPKCS11Initialisation; }
    const char* RemadeName() const { return ByPKCS11() ? kAppName : "A"; }
    const char* NewUserPin() const { return ByPKCS11() ? kUserPin : kNewUserPin; }

    ULONG MakeOld(HAPPLICATION* hApp) {
        // Creates A with the fixture's PINs, while the PKCS#11 case opens the kAppName that
        // already exists, since that is what its initialisation remakes.
        if (!ByPKCS11()) return Create("A", hApp);
        return SKF_EXPORT(SKF_OpenApplication)(m_hDev, const_cast<LPSTR>(kAppName), hApp);
    }

    void Remake() {
        switch (GetParam().by) {
            case RemadeBy::kThisProcess: {
                ASSERT_EQ(SKF_EXPORT(SKF_DeleteApplication)(m_hDev, const_cast<LPSTR>("A")),
                          SAR_OK);
                HAPPLICATION hMade = nullptr;
                ASSERT_EQ(SKF_EXPORT(SKF_CreateApplication)(
                              m_hDev, const_cast<LPSTR>("A"), const_cast<LPSTR>(kNewSoPin), 10,
                              const_cast<LPSTR>(kNewUserPin), 10, SECURE_ANYONE_ACCOUNT, &hMade),
                          SAR_OK);
                // The handle made here is closed so that the test's hNew comes from its own later
                // Open, just as it does in the other cases.
                EXPECT_EQ(SKF_EXPORT(SKF_CloseApplication)(hMade), SAR_OK);
                return;
            }
            case RemadeBy::kPKCS11Initialisation: {
                // HostPrefix goes first so that a sanitized module can load inside pkcs11-tool.
                const std::string tool =
                    HostPrefix() + "pkcs11-tool --module '" + QXK_P11_MODULE + "' ";
                const CommandOutput initialised =
                    RunCommand(tool + "--init-token --label Again --so-pin " + kSoPin);
                ASSERT_EQ(initialised.status, 0) << initialised.text;
                const CommandOutput pinSet =
                    RunCommand(tool + "--login --login-type so --so-pin " + kSoPin +
                               " --init-pin --new-pin " + kUserPin);
                ASSERT_EQ(pinSet.status, 0) << pinSet.text;
                return;
            }
            // Covers both kAnotherProcess and kAnotherProcessThenRebuiltRecord.
            default: {
                const CommandOutput replaced =
                    RunCommand(std::string("'") + QXK_SKF_C_CALLER + "' replace-app '" +
                               QXK_GM_LIBRARY + "' /dev/hidraw0 A A");
                ASSERT_EQ(replaced.status, 0) << replaced.text;
                ASSERT_EQ(replaced.text, "0x00000000 0x00000000\n");
            }
        }
    }

    // Takes the key's record out of the device-information cache, as a failed reload or a
    // record that fails its check does; the next reader makes it again from the card.
    void RemoveDeviceRecord() {
        if (GetParam().by != RemadeBy::kAnotherProcessThenRebuiltRecord) return;
        DEVINFO info{};
        // The record is keyed by the device's serial number, which is taken from SKF_GetDevInfo
        // and whose length excludes the terminator.
        ASSERT_EQ(SKF_EXPORT(SKF_GetDevInfo)(m_hDev, &info), SAR_OK);
        ICache* devInfo = nullptr;
        ICache::CreateCache(&devInfo, kDevCacheName, CACHE_TYPE_DEV);
        ASSERT_NE(devInfo, nullptr);
        const auto* serial = reinterpret_cast<const std::uint8_t*>(info.SerialNumber);
        // Exactly one record has to be removed, so the record the next reader uses is one built
        // again from the card.
        EXPECT_EQ(
            devInfo->Remove(serial, static_cast<std::uint32_t>(std::strlen(info.SerialNumber))), 1);
        devInfo->Release();
    }
};

}  // namespace

// The handles of the old application, one logged in as its user, find it gone while the new
// application's user is logged in on the card; the new application's handle works.
TEST_P(RemadeApplicationTest, OnlyTheNewApplicationsHandlesReachIt) {
    ASSERT_NO_FATAL_FAILURE(ServeAndConnect());
    HAPPLICATION hOld = nullptr;
    ASSERT_EQ(MakeOld(&hOld), SAR_OK);
    ULONG tries = 0;
    ASSERT_EQ(Verify(hOld, USER_TYPE, kUserPin, &tries), SAR_OK);
    // A second handle is opened on the old application before the remake; it is never logged in.
    const HAPPLICATION hOldSibling = Open(RemadeName());
    HCONTAINER hOldContainer = nullptr;
    // The container handle is made before the remake, so its checks at the end test a handle left
    // over from the old application.
    ASSERT_EQ(SKF_EXPORT(SKF_CreateContainer)(hOld, const_cast<LPSTR>("K"), &hOldContainer),
              SAR_OK);
    ASSERT_NO_FATAL_FAILURE(Remake());

    const HAPPLICATION hNew = Open(RemadeName());
    // Done after the new handle is open but before it logs in, so the login and every row below
    // run against the record rebuilt from the card.
    ASSERT_NO_FATAL_FAILURE(RemoveDeviceRecord());
    ASSERT_EQ(Verify(hNew, USER_TYPE, NewUserPin(), &tries), SAR_OK);
    // The application the PKCS#11 formatting makes lets nobody create files.
    const bool bFiles = !ByPKCS11();
    // The rows flagged bNeedsFile rely on this file and are skipped in the PKCS#11 case.
    if (bFiles) {
        ASSERT_EQ(SKF_EXPORT(SKF_CreateFile)(hNew, const_cast<LPSTR>("SECRET"), 16,
                                             SECURE_USER_ACCOUNT, SECURE_USER_ACCOUNT),
                  SAR_OK);
    }

    LPSTR secret = const_cast<LPSTR>("SECRET");
    // The first three bytes are set and the remaining thirteen are zero; WriteFile sends all
    // sixteen.
    BYTE data[16] = {0x5E, 0xC2, 0xE7};
    const auto readFile = [&](HAPPLICATION hApp) {
        BYTE out[16];
        ULONG length = sizeof out;
        return SKF_EXPORT(SKF_ReadFile)(hApp, secret, 0, sizeof out, out, &length);
    };
    const auto writeFile = [&](HAPPLICATION hApp) {
        return SKF_EXPORT(SKF_WriteFile)(hApp, secret, 0, data, sizeof data);
    };
    const auto createContainer = [&](HAPPLICATION hApp) {
        HCONTAINER hContainer = nullptr;
        const ULONG result =
            SKF_EXPORT(SKF_CreateContainer)(hApp, const_cast<LPSTR>("C"), &hContainer);
        if (result == SAR_OK) SKF_EXPORT(SKF_CloseContainer)(hContainer);
        return result;
    };
    const auto deleteContainer = [&](HAPPLICATION hApp) {
        return SKF_EXPORT(SKF_DeleteContainer)(hApp, const_cast<LPSTR>("C"));
    };
    const auto pinInfo = [&](HAPPLICATION hApp) {
        ULONG max = 0, remaining = 0;
        BOOL bDefault = FALSE;
        return SKF_EXPORT(SKF_GetPINInfo)(hApp, USER_TYPE, &max, &remaining, &bDefault);
    };
    const auto verifyOldPin = [&](HAPPLICATION hApp) {
        // Uses the old user PIN on the old handle; it has to be refused as a missing application
        // and not counted as a try on the new one.
        return Verify(hApp, USER_TYPE, kUserPin, &tries);
    };
    const auto deleteFile = [&](HAPPLICATION hApp) {
        return SKF_EXPORT(SKF_DeleteFile)(hApp, secret);
    };
    struct Row {
        const char* handle;
        HAPPLICATION hApp;
        const char* operation;
        std::function<ULONG(HAPPLICATION)> call;
        ULONG expected;
        bool bNeedsFile = false;
    } const rows[] = {
        {"old, logged in", hOld, "ReadFile", readFile, SAR_APPLICATION_NOT_EXISTS},
        {"old, logged in", hOld, "WriteFile", writeFile, SAR_APPLICATION_NOT_EXISTS},
        {"old, logged in", hOld, "CreateContainer", createContainer, SAR_APPLICATION_NOT_EXISTS},
        {"old, logged in", hOld, "DeleteFile", deleteFile, SAR_APPLICATION_NOT_EXISTS},
        {"old, logged in", hOld, "GetPINInfo", pinInfo, SAR_APPLICATION_NOT_EXISTS},
        {"old, logged in", hOld, "VerifyPIN", verifyOldPin, SAR_APPLICATION_NOT_EXISTS},
        {"old sibling", hOldSibling, "ReadFile", readFile, SAR_APPLICATION_NOT_EXISTS},
        {"old sibling", hOldSibling, "GetPINInfo", pinInfo, SAR_APPLICATION_NOT_EXISTS},
        {"new", hNew, "WriteFile", writeFile, SAR_OK, true},
        {"new", hNew, "ReadFile", readFile, SAR_OK, true},
        {"new", hNew, "CreateContainer", createContainer, SAR_OK},
        {"new", hNew, "DeleteContainer", deleteContainer, SAR_OK},
        {"new", hNew, "DeleteFile", deleteFile, SAR_OK, true},
        {"old, logged in", hOld, "GetPINInfo", pinInfo, SAR_APPLICATION_NOT_EXISTS},
    };
    for (const Row& row : rows) {
        if (row.bNeedsFile && !bFiles) continue;
        EXPECT_EQ(row.call(row.hApp), row.expected) << row.handle << ": " << row.operation;
    }
    ULONG type = 0;
    // A container handle from the old application also finds the application gone, and it can
    // still be closed.
    EXPECT_EQ(SKF_EXPORT(SKF_GetContainerType)(hOldContainer, &type), SAR_APPLICATION_NOT_EXISTS);
    EXPECT_EQ(SKF_EXPORT(SKF_CloseContainer)(hOldContainer), SAR_OK);
    for (HAPPLICATION hApp : {hOld, hOldSibling, hNew})
        EXPECT_EQ(SKF_EXPORT(SKF_CloseApplication)(hApp), SAR_OK);
}

// The lambda turns each Remaking's name into the suffix of the instantiated test's name.
INSTANTIATE_TEST_SUITE_P(Where, RemadeApplicationTest,
                         testing::Values(Remaking{"InThisProcess", RemadeBy::kThisProcess},
                                         Remaking{"InAnotherProcess", RemadeBy::kAnotherProcess},
                                         Remaking{"ByPKCS11Initialisation",
                                                  RemadeBy::kPKCS11Initialisation},
                                         Remaking{"InAnotherProcessThenRebuiltRecord",
                                                  RemadeBy::kAnotherProcessThenRebuiltRecord}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// Whether the process that deletes the application and makes it again read the
// application's files first.
struct Deleter {
    const char* name;
    // Passed as the last argument of remake-app, as "0" or "1".
    const char* touched;
};

void PrintTo(const Deleter& deleter, std::ostream* out) { *out << deleter.name; }

class RemadeApplicationContainersTest : public AppManageTest,
                                        public testing::WithParamInterface<Deleter> {
protected:
    std::vector<std::string> Containers(HAPPLICATION hApp) {
        // The size passed in is the whole 256-byte buffer, and the scan stops at the size the
        // export returns or at an empty name, whichever comes first.
        char names[256] = {};
        ULONG size = sizeof names;
        EXPECT_EQ(SKF_EXPORT(SKF_EnumContainer)(hApp, names, &size), SAR_OK);
        std::vector<std::string> listed;
        for (const char* name = names; name < names + size && *name;
             name += listed.back().size() + 1)
            listed.emplace_back(name);
        return listed;
    }

    // Closes the container straight away on success, so only the result code escapes this helper.
    ULONG CreateContainer(HAPPLICATION hApp, const char* name) {
        HCONTAINER hContainer = nullptr;
        const ULONG result =
            SKF_EXPORT(SKF_CreateContainer)(hApp, const_cast<LPSTR>(name), &hContainer);
        if (result == SAR_OK) SKF_EXPORT(SKF_CloseContainer)(hContainer);
        return result;
    }
};

}  // namespace

// This process made application X with container "oldc" and has read its containers; another
// deletes X and makes it again with container "newc". The new X holds "newc" alone.
TEST_P(RemadeApplicationContainersTest, TheNewApplicationHoldsOnlyItsOwnContainers) {
    ASSERT_NO_FATAL_FAILURE(ServeAndConnect());
    HAPPLICATION hOld = nullptr;
    ASSERT_EQ(Create("X", &hOld), SAR_OK);
    ULONG tries = 0;
    ASSERT_EQ(Verify(hOld, USER_TYPE, kUserPin, &tries), SAR_OK);
    ASSERT_EQ(CreateContainer(hOld, "oldc"), SAR_OK);
    // This process has now listed the old application's containers, which is the state the remake
    // has to override.
    ASSERT_EQ(Containers(hOld), std::vector<std::string>{"oldc"});

    const CommandOutput remade =
        RunCommand(std::string("'") + QXK_SKF_C_CALLER + "' remake-app '" + QXK_GM_LIBRARY +
                   "' /dev/hidraw0 X newc " + GetParam().touched);
    ASSERT_EQ(remade.status, 0) << remade.text;
    // remake-app prints three result codes, and each of them has to be 0.
    ASSERT_EQ(remade.text, "0x00000000 0x00000000 0x00000000\n");

    const HAPPLICATION hNew = Open("X");
    EXPECT_EQ(Containers(hNew), std::vector<std::string>{"newc"});
    // 87654321 is the user PIN the other process gave the new X.
    ASSERT_EQ(Verify(hNew, USER_TYPE, "87654321", &tries), SAR_OK);
    // The name oldc is free again in the new application, so no leftover state from the old X
    // claims it.
    EXPECT_EQ(CreateContainer(hNew, "oldc"), SAR_OK);
    EXPECT_EQ(Containers(hNew), (std::vector<std::string>{"newc", "oldc"}));
    for (HAPPLICATION hApp : {hOld, hNew})
        EXPECT_EQ(SKF_EXPORT(SKF_CloseApplication)(hApp), SAR_OK);
}

// The No and Yes cases pass "0" and "1" as the touched argument, and the names become the tests'
// suffixes.
INSTANTIATE_TEST_SUITE_P(DeleterTouchedTheFiles, RemadeApplicationContainersTest,
                         testing::Values(Deleter{"No", "0"}, Deleter{"Yes", "1"}),
                         [](const auto& info) { return std::string(info.param.name); });
