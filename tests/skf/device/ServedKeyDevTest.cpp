// The built library loaded by path against virtual keys served as /dev/hidraw0 and 1, each
// tracing its commands: connecting, device information, the label, raw commands, the
// presence state, the caller-held lock and the key's records in the shared caches.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkcs11/LoadedModule.h"
#include "skf/SKF.h"
#include "skf/ServedSKFKeys.h"
#include "token/Token.h"

namespace {

// Looks up the export of the same name in the loaded library and casts it to the type of its
// declaration in SKF.h; it is only valid inside members that see m_pLibrary.
#define SKF_EXPORT(name) reinterpret_cast<decltype(&::name)>(m_pLibrary->Symbol(#name))

class ServedKeyDevTest : public ServedSKFKeys {
protected:
    // The library is unloaded before the base class tears down the served keys.
    void TearDown() override {
        m_pLibrary.reset();
        ServedSKFKeys::TearDown();
    }

    void Load() {
        m_pLibrary = std::make_unique<LoadedModule>(QXK_GM_LIBRARY);
        ASSERT_TRUE(m_pLibrary->Loaded());
    }

    DEVHANDLE Connect(const char* name) {
        DEVHANDLE hDev = nullptr;
        EXPECT_EQ(SKF_EXPORT(SKF_ConnectDev)(const_cast<LPSTR>(name), &hDev), SAR_OK) << name;
        return hDev;
    }

    // What another process gets when it tries the key's caller-held lock at once.
    static std::string LockFromAnotherProcess() {
        const CommandOutput probe =
            RunCommand(std::string("'") + QXK_SKF_C_CALLER + "' lock-probe '" + QXK_GM_LIBRARY +
                       "' /dev/hidraw0");
        EXPECT_EQ(probe.status, 0) << probe.text;
        return probe.text;
    }

    std::unique_ptr<LoadedModule> m_pLibrary;
};

// The DEVINFO fields need not hold a terminator, so strnlen stops at the field's size.
std::string Text(const CHAR* field, std::size_t size) {
    return std::string(field, ::strnlen(field, size));
}

}  // namespace

TEST_F(ServedKeyDevTest, AKeyConnectsByPathAndShowsItsInformationAndLabel) {
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
    ASSERT_NO_FATAL_FAILURE(Load());
    const DEVHANDLE hDev = Connect("/dev/hidraw0");
    ASSERT_NE(hDev, nullptr);

    DEVINFO info{};
    ASSERT_EQ(SKF_EXPORT(SKF_GetDevInfo)(hDev, &info), SAR_OK);
    EXPECT_EQ(Text(info.Label, sizeof info.Label), kLabel);
    EXPECT_FALSE(Text(info.SerialNumber, sizeof info.SerialNumber).empty());

    const std::size_t before = CommandCount(0);
    EXPECT_EQ(SKF_EXPORT(SKF_SetLabel)(hDev, const_cast<LPSTR>(kLabel)), SAR_OK);
    // The label is compared first, and a label the same as the stored one sends no command.
    EXPECT_EQ(CommandCount(0), before) << "the device knows its label: the same one sends nothing";
    EXPECT_EQ(SKF_EXPORT(SKF_SetLabel)(hDev, const_cast<LPSTR>("Renamed")), SAR_OK);
    // The virtual key program reads the state file on its own, so the new label must have reached
    // the key itself.
    const CommandOutput shown =
        RunCommand(std::string(QXK_VIRTUALKEY_PROGRAM) + " show '" + StateFile(0) + "'");
    EXPECT_NE(shown.text.find("Renamed"), std::string::npos) << shown.text;

    EXPECT_EQ(SKF_EXPORT(SKF_GetDevInfo)(hDev, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_EXPORT(SKF_SetLabel)(hDev, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_EXPORT(SKF_DisConnectDev)(hDev), SAR_OK);
    // A disconnected handle is refused with SAR_INVALIDHANDLEERR.
    EXPECT_EQ(SKF_EXPORT(SKF_GetDevInfo)(hDev, &info), SAR_INVALIDHANDLEERR);
}

TEST_F(ServedKeyDevTest, ConnectingChecksItsArgumentsAndTheKeysPresence) {
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
    ASSERT_NO_FATAL_FAILURE(Load());
    DEVHANDLE hDev = nullptr;
    EXPECT_EQ(SKF_EXPORT(SKF_ConnectDev)(nullptr, &hDev), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_EXPORT(SKF_ConnectDev)(const_cast<LPSTR>("/dev/hidraw0"), nullptr),
              SAR_INVALIDPARAMERR);
    // No key is served as /dev/hidraw7, so the connection fails and the handle stays null.
    EXPECT_NE(SKF_EXPORT(SKF_ConnectDev)(const_cast<LPSTR>("/dev/hidraw7"), &hDev), SAR_OK);
    EXPECT_EQ(hDev, nullptr);

    // Two connections of one key are two handles.
    const DEVHANDLE first = Connect("/dev/hidraw0");
    const DEVHANDLE second = Connect("/dev/hidraw0");
    EXPECT_NE(first, second);
    EXPECT_EQ(SKF_EXPORT(SKF_DisConnectDev)(first), SAR_OK);
    DEVINFO info{};
    EXPECT_EQ(SKF_EXPORT(SKF_GetDevInfo)(second, &info), SAR_OK);

    struct Case {
        const char* name;
        ULONG state;
    };
    // A served key reports state 1 and an unserved path reports 0; 0xFF shows whether the call
    // wrote anything at all.
    for (const Case& c : {Case{"/dev/hidraw0", 1}, Case{"/dev/hidraw1", 0}}) {
        ULONG state = 0xFF;
        EXPECT_EQ(SKF_EXPORT(SKF_GetDevState)(const_cast<LPSTR>(c.name), &state), SAR_OK);
        EXPECT_EQ(state, c.state) << c.name;
    }
    EXPECT_EQ(SKF_EXPORT(SKF_GetDevState)(nullptr, nullptr), SAR_INVALIDPARAMERR);
}

TEST_F(ServedKeyDevTest, TransmitAnswersTheCardsStatusWord) {
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
    ASSERT_NO_FATAL_FAILURE(Load());
    const DEVHANDLE hDev = Connect("/dev/hidraw0");
    auto transmit = SKF_EXPORT(SKF_Transmit);

    // ISO 7816 SELECT of the MF, 0x3F00; the select of 0x7E7E below names a file that is not
    // there.
    BYTE selectMF[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
    BYTE selectMissing[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x7E, 0x7E};
    BYTE reply[64] = {};
    ULONG length = sizeof reply;
    ASSERT_EQ(transmit(hDev, selectMF, sizeof selectMF, reply, &length), SAR_OK);
    ASSERT_GE(length, 2u);
    // The reply ends with the status bytes 90 00.
    EXPECT_EQ(reply[length - 2], 0x90);
    EXPECT_EQ(reply[length - 1], 0x00);

    length = sizeof reply;
    ASSERT_EQ(transmit(hDev, selectMissing, sizeof selectMissing, reply, &length), SAR_OK);
    // For the missing file the reply is only the two status bytes 6A 82, and the call itself still
    // answers SAR_OK.
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(reply[0], 0x6A);
    EXPECT_EQ(reply[1], 0x82);

    // A reply buffer of one byte cannot hold even the status bytes.
    length = 1;
    EXPECT_EQ(transmit(hDev, selectMF, sizeof selectMF, reply, &length), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(transmit(hDev, nullptr, 0, reply, &length), SAR_INVALIDPARAMERR);
}

TEST_F(ServedKeyDevTest, ABlankKeyConnectsForRawCommandsOnly) {
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, false));
    ASSERT_NO_FATAL_FAILURE(Load());
    const DEVHANDLE hDev = Connect("/dev/hidraw0");
    ASSERT_NE(hDev, nullptr);
    DEVINFO info{};
    // A blank key connects, but the calls that need its records answer SAR_NOTINITIALIZEERR, while
    // a raw SELECT still goes through.
    EXPECT_EQ(SKF_EXPORT(SKF_GetDevInfo)(hDev, &info), SAR_NOTINITIALIZEERR);
    EXPECT_EQ(SKF_EXPORT(SKF_SetLabel)(hDev, const_cast<LPSTR>("x")), SAR_NOTINITIALIZEERR);
    BYTE selectMF[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
    BYTE reply[16] = {};
    ULONG length = sizeof reply;
    EXPECT_EQ(SKF_EXPORT(SKF_Transmit)(hDev, selectMF, sizeof selectMF, reply, &length), SAR_OK);
    EXPECT_EQ(SKF_EXPORT(SKF_DisConnectDev)(hDev), SAR_OK);
}

TEST_F(ServedKeyDevTest, TheCallerHeldLockKeepsOtherCallersOutUntilUnlockOrDisconnect) {
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
    ASSERT_NO_FATAL_FAILURE(Load());
    const DEVHANDLE mine = Connect("/dev/hidraw0");
    const DEVHANDLE other = Connect("/dev/hidraw0");
    auto lockDev = SKF_EXPORT(SKF_LockDev);
    auto unlockDev = SKF_EXPORT(SKF_UnlockDev);
    auto getDevInfo = SKF_EXPORT(SKF_GetDevInfo);

    // Free before anything is locked, so the code another process sees later belongs to this
    // test's lock.
    EXPECT_EQ(LockFromAnotherProcess(), "0x00000000\n");
    ASSERT_EQ(lockDev(mine, 1000), SAR_OK);
    // A second lock by the same thread succeeds with a timeout of 0, and the hold then counts two.
    ASSERT_EQ(lockDev(mine, 0), SAR_OK) << "recursive for its thread";
    EXPECT_EQ(LockFromAnotherProcess(), "0x0a000001\n");
    // Another thread, through another handle of the same key, is refused at once with a timeout of
    // 0.
    EXPECT_EQ(std::async(std::launch::async, [&] { return lockDev(other, 0); }).get(), SAR_FAIL);
    DEVINFO info{};
    auto waiting = std::async(std::launch::async, [&] { return getDevInfo(other, &info); });
    // Another thread's ordinary call blocks while the lock is held.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    DEVINFO holdersInfo{};
    EXPECT_EQ(getDevInfo(mine, &holdersInfo), SAR_OK) << "the holder's calls go on beside a waiter";
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // This unlock only takes the count from two to one, so the waiter is still blocked.
    EXPECT_EQ(unlockDev(mine), SAR_OK);
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(unlockDev(mine), SAR_OK);
    // The second unlock frees the key, and the blocked call then completes.
    EXPECT_EQ(waiting.get(), SAR_OK);
    EXPECT_EQ(std::async(std::launch::async, [&] { return unlockDev(mine); }).get(), SAR_FAIL)
        << "a thread that does not hold it";

    // Disconnecting gives back what the thread still holds.
    ASSERT_EQ(lockDev(mine, 0), SAR_OK);
    EXPECT_EQ(SKF_EXPORT(SKF_DisConnectDev)(mine), SAR_OK);
    EXPECT_EQ(LockFromAnotherProcess(), "0x00000000\n");
    // After the disconnection, another thread can take the lock and then gives it back, leaving
    // the key free.
    EXPECT_EQ(std::async(std::launch::async,
                         [&] {
                             const ULONG result = lockDev(other, 0);
                             if (result == SAR_OK) unlockDev(other);
                             return result;
                         })
                  .get(),
              SAR_OK);
}

// A key read by another library left the key in its application; connecting selects the
// MF and every process must see that.
TEST_F(ServedKeyDevTest, ConnectingRecordsTheMFAsTheKeysCurrentDirectory) {
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
    ASSERT_NO_FATAL_FAILURE(Load());
    const DEVHANDLE hDev = Connect("/dev/hidraw0");
    DEVINFO info{};
    ASSERT_EQ(SKF_EXPORT(SKF_GetDevInfo)(hDev, &info), SAR_OK);
    // The serial number is the key under which the shared caches keep this key's records.
    const std::string serial = Text(info.SerialNumber, sizeof info.SerialNumber);
    const auto* key = reinterpret_cast<const std::uint8_t*>(serial.data());
    const auto length = static_cast<std::uint32_t>(serial.size());
    ICache* devInfo = GetDevInfoCache();
    ICache* formatInfo = GetFormatInfoCache();
    ASSERT_TRUE(devInfo && formatInfo);

    BYTE selectApp[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x4F, 0x02};
    BYTE reply[16] = {};
    ULONG replyLength = sizeof reply;
    ASSERT_EQ(SKF_EXPORT(SKF_Transmit)(hDev, selectApp, sizeof selectApp, reply, &replyLength),
              SAR_OK);
    const std::uint16_t app = 0x4F02;
    // Records 0x4F02 as the key's current directory, as another library that left the key in its
    // application would, after the raw SELECT has put the card there.
    ASSERT_EQ(devInfo->SetInfo(key, length, &app, QX_CACHE_INFO_APPID), QXR_OK);
    formatInfo->Remove(key, length);

    // A new connection has to select the MF and write 0x3F00 back into the shared cache.
    ASSERT_NE(Connect("/dev/hidraw0"), nullptr);
    std::uint16_t current = 0;
    ASSERT_EQ(devInfo->GetInfo(key, length, &current, QX_CACHE_INFO_APPID), QXR_OK);
    EXPECT_EQ(current, 0x3F00);
    // The caches are released as the other shared caches in this file.
    ReleaseTokenCaches();
}

namespace {

std::vector<std::string> Names(const char* list) {
    std::vector<std::string> names;
    // Walks a list of names, each ending with its terminator, up to the empty name that ends it.
    for (; *list; list += std::strlen(list) + 1) names.emplace_back(list);
    return names;
}

}  // namespace

TEST_F(ServedKeyDevTest, EnumDevListsTheKeysByShortName) {
    ASSERT_NO_FATAL_FAILURE(Load());
    auto enumDev = SKF_EXPORT(SKF_EnumDev);
    ULONG size = 0;
    EXPECT_EQ(enumDev(TRUE, nullptr, &size), SAR_OK);
    // With no key, the list is only its final terminator.
    EXPECT_EQ(size, 1u) << "no key";
    EXPECT_EQ(enumDev(TRUE, nullptr, nullptr), SAR_INVALIDPARAMERR);

    ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
    ASSERT_NO_FATAL_FAILURE(ServeKey(1, true));
    // Two 14-character names, each with its terminator, and then the list's final terminator: 15 +
    // 15 + 1 = 31.
    const std::string expected("TAVRIMON_HKEY0\0TAVRIMON_HKEY1\0", 31);
    EXPECT_EQ(enumDev(FALSE, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, expected.size());
    char list[64];
    ULONG small = size - 1;
    // One byte short is refused, and the size passed in is left as it was.
    EXPECT_EQ(enumDev(TRUE, list, &small), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, size - 1);
    ULONG room = sizeof list;
    ASSERT_EQ(enumDev(TRUE, list, &room), SAR_OK);
    EXPECT_EQ(std::string(list, room), expected);

    // A key connects by the short name EnumDev lists, and SKF_GetDevState accepts that name too.
    const DEVHANDLE hDev = Connect("TAVRIMON_HKEY1");
    ASSERT_NE(hDev, nullptr);
    ULONG state = 0;
    EXPECT_EQ(SKF_EXPORT(SKF_GetDevState)(const_cast<LPSTR>("TAVRIMON_HKEY1"), &state), SAR_OK);
    EXPECT_EQ(state, 1u);
}

TEST_F(ServedKeyDevTest, ABlankKeyIsListedInTheFormattingModeOnly) {
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, false));
    ASSERT_NO_FATAL_FAILURE(Load());
    auto enumDev = SKF_EXPORT(SKF_EnumDev);
    char list[64];
    ULONG size = sizeof list;
    // In the usual mode a blank key is not listed: only the final terminator comes back.
    ASSERT_EQ(enumDev(TRUE, list, &size), SAR_OK);
    EXPECT_EQ(size, 1u);
    size = sizeof list;
    // With this mode value the blank key is listed.
    ASSERT_EQ(enumDev(static_cast<BOOL>(0x6B5D0E43), list, &size), SAR_OK);
    EXPECT_EQ(Names(list), std::vector<std::string>{"TAVRIMON_HKEY0"});
}

TEST_F(ServedKeyDevTest, AWaiterHearsOfAKeyComingAndGoing) {
    ASSERT_NO_FATAL_FAILURE(Load());
    auto wait = SKF_EXPORT(SKF_WaitForDevEvent);
    auto cancel = SKF_EXPORT(SKF_CancelWaitForDevEvent);
    struct Heard {
        ULONG result;
        std::string name;
        ULONG event;
    };
    // Every wait runs on its own thread, with a 64-byte name buffer.
    const auto waitOnce = [&] {
        return std::async(std::launch::async, [&] {
            char name[64] = {};
            ULONG length = sizeof name;
            ULONG event = 0;
            const ULONG result = wait(name, &length, &event);
            return Heard{result, name, event};
        });
    };
    const auto heard = [&](std::future<Heard>& waiting) {
        // The wait is bounded at 30 seconds; after that it is cancelled, so the test fails instead
        // of hanging.
        if (waiting.wait_for(std::chrono::seconds(30)) != std::future_status::ready) cancel();
        return waiting.get();
    };

    auto arrival = waitOnce();
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
    const Heard arrived = heard(arrival);
    EXPECT_EQ(arrived.result, SAR_OK);
    EXPECT_EQ(arrived.name, "TAVRIMON_HKEY0");
    // An arrival is reported as event 1, and a removal as event 2.
    EXPECT_EQ(arrived.event, 1u);

    const DEVHANDLE hDev = Connect("TAVRIMON_HKEY0");
    auto removal = waitOnce();
    m_keys[0].Stop();
    const Heard removed = heard(removal);
    EXPECT_EQ(removed.result, SAR_OK);
    EXPECT_EQ(removed.name, "TAVRIMON_HKEY0");
    EXPECT_EQ(removed.event, 2u);
    DEVINFO info{};
    // The handle connected before the removal now reports SAR_DEVICE_REMOVED, and can still be
    // disconnected.
    EXPECT_EQ(SKF_EXPORT(SKF_GetDevInfo)(hDev, &info), SAR_DEVICE_REMOVED);
    EXPECT_EQ(SKF_EXPORT(SKF_DisConnectDev)(hDev), SAR_OK);

    auto cancelled = waitOnce();
    ULONG result = SAR_UNKNOWNERR;
    // The waiter may not be inside yet: cancel until it is.
    while (cancelled.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        result = cancel();
    EXPECT_EQ(cancelled.get().result, SAR_FAIL);
    // The last cancel, the one that reached the waiter, answers SAR_OK, while the waiter itself
    // gets SAR_FAIL.
    EXPECT_EQ(result, SAR_OK);
}

// Pulling the key leaves a call running on it to fail in the device layer; the handle then
// answers that the device is gone until it is disconnected.
TEST_F(ServedKeyDevTest, ACallRunningAsTheKeyGoesFailsAndTheHandleIsDisconnected) {
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
    ASSERT_NO_FATAL_FAILURE(Load());
    const DEVHANDLE hDev = Connect("/dev/hidraw0");
    auto transmit = SKF_EXPORT(SKF_Transmit);
    // Set after the first command has run, so the key is only stopped while commands are going to
    // it.
    std::atomic<bool> bStarted{false};
    auto running = std::async(std::launch::async, [&] {
        BYTE selectMF[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
        // Sends SELECTs until one fails, which only happens once the key is gone.
        for (;;) {
            BYTE reply[64];
            ULONG length = sizeof reply;
            const ULONG result = transmit(hDev, selectMF, sizeof selectMF, reply, &length);
            bStarted = true;
            if (result != SAR_OK) return result;
        }
    });
    while (!bStarted) std::this_thread::yield();
    m_keys[0].Stop();
    EXPECT_NE(running.get(), SAR_OK);

    DEVINFO info{};
    // Polls every 50 ms, for at most 30 seconds, until the handle reports the removal.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (SKF_EXPORT(SKF_GetDevInfo)(hDev, &info) != SAR_DEVICE_REMOVED &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(SKF_EXPORT(SKF_GetDevInfo)(hDev, &info), SAR_DEVICE_REMOVED);
    EXPECT_EQ(SKF_EXPORT(SKF_DisConnectDev)(hDev), SAR_OK);
    // The first disconnection frees the handle, so a second one is refused.
    EXPECT_EQ(SKF_EXPORT(SKF_DisConnectDev)(hDev), SAR_INVALIDHANDLEERR);
}

namespace {

// What a process of the SKF caller prints for its arguments after the library's path.
std::string FromAnotherProcess(const std::string& mode, const std::string& arguments) {
    // Quotes the caller program and the library path for the shell; the arguments are passed as
    // they are given.
    const CommandOutput run = RunCommand(std::string("'") + QXK_SKF_C_CALLER + "' " + mode + " '" +
                                         QXK_GM_LIBRARY + "' " + arguments);
    EXPECT_EQ(run.status, 0) << mode << ": " << run.text;
    return run.text;
}

}  // namespace

// A process that starts after another listed the keys finds a key by its short name at once,
// before its own device monitor has listed anything.
TEST_F(ServedKeyDevTest, AFreshProcessFindsAKeyByTheShortNameAnotherListed) {
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
    // The first process lists the key, which leaves its short name where the next process can find
    // it.
    ASSERT_EQ(FromAnotherProcess("enum-dev", ""), "TAVRIMON_HKEY0\n");
    struct Case {
        const char* name;
        const char* answer;
    };
    for (const Case& c :
         {Case{"TAVRIMON_HKEY0", "0x00000000 1\n"}, Case{"/dev/hidraw0", "0x00000000 1\n"}}) {
        EXPECT_EQ(FromAnotherProcess("dev-state", c.name), c.answer) << c.name;
    }
}

// The key's mutex belongs to the thread that took it, through whichever handle of the key.
TEST_F(ServedKeyDevTest, TheCallerHeldLockIsGivenBackThroughAnyHandleOfTheKey) {
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
    ASSERT_NO_FATAL_FAILURE(Load());
    const DEVHANDLE taker = Connect("/dev/hidraw0");
    const DEVHANDLE other = Connect("TAVRIMON_HKEY0");
    auto lockDev = SKF_EXPORT(SKF_LockDev);
    auto unlockDev = SKF_EXPORT(SKF_UnlockDev);

    ASSERT_EQ(lockDev(taker, 1000), SAR_OK);
    EXPECT_EQ(LockFromAnotherProcess(), "0x0a000001\n");
    // Another thread through the second handle cannot unlock a lock it does not hold.
    EXPECT_EQ(std::async(std::launch::async, [&] { return unlockDev(other); }).get(), SAR_FAIL)
        << "another thread holds nothing";
    // The taking thread gives the lock back through the other handle, and the key is free again.
    EXPECT_EQ(unlockDev(other), SAR_OK);
    EXPECT_EQ(LockFromAnotherProcess(), "0x00000000\n");
    EXPECT_EQ(unlockDev(other), SAR_FAIL) << "given back once";
    EXPECT_EQ(unlockDev(taker), SAR_FAIL) << "the hold went with the unlock";

    // A hold given back through the other handle is not given back again at disconnection.
    ASSERT_EQ(lockDev(taker, 0), SAR_OK);
    ASSERT_EQ(lockDev(taker, 0), SAR_OK);
    // Two holds, and one of them given back through the other handle. Disconnecting the other
    // handle releases nothing more, and disconnecting the taker releases the last hold.
    EXPECT_EQ(unlockDev(other), SAR_OK);
    EXPECT_EQ(SKF_EXPORT(SKF_DisConnectDev)(other), SAR_OK);
    EXPECT_EQ(LockFromAnotherProcess(), "0x0a000001\n");
    EXPECT_EQ(SKF_EXPORT(SKF_DisConnectDev)(taker), SAR_OK);
    EXPECT_EQ(LockFromAnotherProcess(), "0x00000000\n");
}

// The library's monitor enumerates the key as soon as it is loaded: a process that ends at
// once ends while it does, and the exit must stop the monitor before what it reads goes.
TEST_F(ServedKeyDevTest, AProcessEndingDuringTheFirstEnumerationEndsCleanly) {
    ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
    // Ten runs of the caller's exit mode, each of which must end with status 0.
    for (int run = 0; run < 10; ++run) {
        const CommandOutput ended =
            RunCommand(std::string("'") + QXK_SKF_C_CALLER + "' exit '" + QXK_GM_LIBRARY + "'");
        EXPECT_EQ(ended.status, 0) << "run " << run << ": " << ended.text;
    }
}
