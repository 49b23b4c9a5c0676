// Session keys of several processes on one virtual key served as /dev/hidraw0: the three
// slots of the token shared through the session-key cache, taken over, reloaded, refused
// while in use everywhere, and taken back from a process that was killed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>

#include "device/Device.h"
#include "device/DeviceMutexName.h"
#include "device/CardFacts.h"
#include "device/VirtualCardDevice.h"
#include "platform/NamedObjects.h"
#include "softcrypto/CryptoTestSupport.h"
#include "support/ChildProcess.h"
#include "support/PrivateNamespace.h"
#include "support/ServedHidKey.h"
#include "support/TempFolder.h"
#include "token/TestKeys.h"
#include "token/keys/KeySession.h"
#include "token/token/TokenCaches.h"
#include "virtualkey/card/CardStateFile.h"
#include "virtualkey/card/VirtualCard.h"

namespace {

// Starts the virtual key program on a state file made in this process and serves it as kKeyNode.
// This process and child processes then open it to check how the three slots in the session-key
// cache pass between processes. Slots reads the cache record of the key's serial, so a test can
// see each slot's owner process and state. A child signals through a SignalPipe once its key is in
// place, waits for a go signal, then exits with 0 or with the ChildFault code of the step that
// failed. SetUp skips the test when PrivateNamespaceUnavailable gives a reason.
constexpr const char* kKeyNode = "/dev/hidraw0";
// The application that MakeKeyWithApplication creates and that every opened device selects.
constexpr std::uint16_t kAppId = 0x4F02;

struct KeyRelease {
    void operator()(IKey* key) const { key->Release(); }
};
using KeyPtr = std::unique_ptr<IKey, KeyRelease>;

struct DeviceRelease {
    void operator()(IDevice* device) const { device->Release(); }
};
using DevicePtr = std::unique_ptr<IDevice, DeviceRelease>;

// A child's exit codes: 0 when all went as expected, else the step that did not.
enum ChildFault : int { OPEN = 10, IMPORT, START, UPDATE, WAIT, RESULT };

// RandomBytes gives the same bytes for the same seed. This lets the parent, a child and the
// OpenSSL check use one key value without passing it along.
Bytes Value(std::uint8_t seed) { return RandomBytes(16, seed); }

// 48 bytes are three whole SM4 blocks, so ECB without padding takes them in one call.
const Bytes kPlain = RandomBytes(48, 99);

// The key of the process on the served key, its application selected.
DevicePtr OpenServedKey() {
    // Gives null when the node cannot be opened or the application cannot be selected. In the
    // second case the DevicePtr releases the device it opened.
    IDevice* device = nullptr;
    if (IDevice::CreateIDevice(kKeyNode, 0, 0, &device) != QXR_OK) return nullptr;
    DevicePtr opened(device);
    return opened->SelectFile(kAppId) == QXR_OK ? std::move(opened) : nullptr;
}

// An SM4 key on the token, in ECB without padding.
KeyPtr Sm4Key(IDevice* device, std::uint8_t seed) {
    // The 16 bytes of Value(seed) become the SM4 key. If any step fails, null is returned and the
    // KeyPtr releases the key.
    KeyPtr key(new CKeySession(device, STD_ALG_SM4));
    const std::uint32_t mode = SYMM_MODE_ECB, padding = SYMM_PADDING_NONE;
    if (key->Import(0, Value(seed).data(), 16, 0) != QXR_OK ||
        key->SetParam(STD_KP_MODE, reinterpret_cast<const std::uint8_t*>(&mode)) != QXR_OK ||
        key->SetParam(STD_KP_PADDING, reinterpret_cast<const std::uint8_t*>(&padding)) != QXR_OK)
        return nullptr;
    return key;
}

// A single-part encryption that OpenSSL agrees with.
bool EncryptsRight(IKey* key, std::uint8_t seed) {
    // length serves first as the input length and then as the output room. That works because in
    // ECB without padding the ciphertext is as long as the plaintext, 48 bytes.
    Bytes out(kPlain.size());
    auto length = static_cast<std::uint32_t>(out.size());
    return key->EncryptInit(0) == QXR_OK &&
           key->EncryptFinal(kPlain.data(), length, out.data(), &length, 0) == QXR_OK &&
           out == OpenSslCipher("SM4-ECB", Value(seed), {}, kPlain, true);
}

// Started and fed a block: its slot is in progress.
QXR FeedOneBlock(IKey* key) {
    // A failing EncryptInit status is returned as is. Otherwise the status of one 16-byte update
    // is returned, and after it the operation stays open.
    std::uint8_t out[16];
    std::uint32_t length = sizeof out;
    const QXR status = key->EncryptInit(0);
    return status == QXR_OK ? key->EncryptUpdate(kPlain.data(), 16, out, &length, 0) : status;
}

class SessionKeyProcesses : public testing::Test {
protected:
    void SetUp() override {
        if (const char* reason = PrivateNamespaceUnavailable()) GTEST_SKIP() << reason;
        ::unsetenv("QXK_HID_DEVICE_FOLDER");
        ASSERT_NO_FATAL_FAILURE(MakeKeyWithApplication());
        std::string fault;
        ASSERT_TRUE(m_key.Start(QXK_VIRTUALKEY_PROGRAM, m_stateFile, kKeyNode, {}, &fault))
            << fault;
        // The cache is cleared once the served key is running, so no slot record from an earlier
        // test is found under this serial.
        ICache* cache = GetSessionKeyCache();
        ASSERT_NE(cache, nullptr);
        ASSERT_EQ(cache->ClearAll(), QXR_OK);
        m_pDevice = OpenServedKey();
        ASSERT_NE(m_pDevice, nullptr);
        // The serial text is the key of the cache record that Slots looks up.
        ASSERT_EQ(m_pDevice->GetSN(m_serial, SN_READ_MODE_DEFAULT), QXR_OK);
    }

    void TearDown() override {
        // Releases the keys first, then the device they were made on, then the served key.
        // Removing the named mutexes and card facts of both kKeyNode and kSetupPath afterwards
        // lets a later test start without them.
        m_keys.clear();
        m_pDevice.reset();
        m_key.Stop();
        CNamedMutex::Remove(DeviceMutexName(kKeyNode));
        CCardFacts::Remove(kKeyNode);
        CNamedMutex::Remove(DeviceMutexName(kSetupPath));
        CCardFacts::Remove(kSetupPath);
        DeviceLayerAttachDetach(DEVICE_LAYER_DETACH);
        CNamedSharedMemory::Remove(kPINCacheName);
        ReleaseTokenCaches();
        CNamedSharedMemory::Remove(kSessionKeyCacheName);
    }

    // The state file of a formatted key with one application, made in this process.
    void MakeKeyWithApplication() {
        // The blank card gets a fixed serial and is written to the state file that the served key
        // later loads. It is then given an MF and the application through a device opened on it in
        // this process at kSetupPath.
        m_stateFile = (m_folder.Path() / "key.state").string();
        CardSetup setup;
        setup.serial = FromHex("5E55104B0000A001");
        std::string fault;
        std::optional<CardState> state = MakeBlankCard(setup, &fault);
        ASSERT_TRUE(state) << fault;
        auto card = std::make_shared<CVirtualCard>(std::move(*state));
        ASSERT_EQ(card->SaveTo(m_stateFile), QXR_OK);
        IDevice* opened = nullptr;
        ASSERT_EQ(CDevice::OpenAndInit(std::make_unique<CVirtualCardDevice>(card), kSetupPath, 0,
                                       &opened),
                  QXR_OK);
        DevicePtr device(opened);
        std::uint8_t command[kMaxBuiltCommandLength];
        std::uint32_t length = sizeof command;
        ASSERT_EQ(device->GetCommandBuilder()->CreateMF(command, &length, 1, 0xF1, 0xF1), QXR_OK);
        std::uint8_t reply[64];
        std::uint32_t replyLength = sizeof reply;
        ASSERT_EQ(device->SendAPDU(command, length, reply, &replyLength, kTimeModeCreateDF),
                  QXR_OK);
        // The application is created under the MF, so the MF is selected first.
        ASSERT_EQ(device->SelectFile(0x3F00), QXR_OK);
        ASSERT_EQ(device->CreateApp(kAppId, 0x4000, 0, 0, "SO-12345", 8, "USER-6789", 5), QXR_OK);
    }

    std::array<SessionKeyEntry, kSessionKeyEntryCount> Slots() {
        std::array<SessionKeyEntry, kSessionKeyEntryCount> entries{};
        ICache* cache = GetSessionKeyCache();
        // When the serial has no record, the Find expectation fails and offset is left at
        // kCacheNoRecord.
        std::uint32_t offset = kCacheNoRecord;
        EXPECT_TRUE(cache->Find(reinterpret_cast<const std::uint8_t*>(m_serial),
                                std::strlen(m_serial), &offset));
        EXPECT_EQ(cache->GetInfoEx(offset, entries.data(), 0), QXR_OK);
        return entries;
    }

    IKey* KeepSm4Key(std::uint8_t seed) {
        // The key stays in m_keys until TearDown, so its slot stays taken. The returned pointer is
        // null when Sm4Key failed.
        m_keys.push_back(Sm4Key(m_pDevice.get(), seed));
        EXPECT_NE(m_keys.back(), nullptr);
        return m_keys.back().get();
    }

    static constexpr const char* kSetupPath = "/dev/vk-setup";
    ScopedNamePrefix m_prefix;
    ScopedRegistryRoot m_registry;
    TempFolder m_folder;
    std::string m_stateFile;
    ServedHidKey m_key;
    DevicePtr m_pDevice;
    // Filled by GetSN in SetUp. It starts zero-filled so that strlen finds an end.
    char m_serial[kSerialTextSize] = {};
    std::vector<KeyPtr> m_keys;
};

// A process whose key waits in a slot of the token, idle or started, until told to go on.
int KeyInOtherProcess(SignalPipe* ready, SignalPipe* go, bool started, QXR expected) {
    // The child's key uses seed 1, so EncryptsRight(key, 1) tells a right result from a wrong one.
    // When started is true, the operation is opened before ready is signalled, so the slot shows
    // SESSION_KEY_STARTED.
    DevicePtr device = OpenServedKey();
    if (!device) return OPEN;
    KeyPtr key = Sm4Key(device.get(), 1);
    if (!key) return IMPORT;
    if (started && key->EncryptInit(0) != QXR_OK) return START;
    ready->Signal();
    if (!go->WaitForSignal()) return WAIT;
    // A started key must see its update return expected. An idle key must still encrypt right,
    // loading its key again if its slot was taken.
    if (started) {
        std::uint8_t out[16];
        std::uint32_t length = sizeof out;
        return key->EncryptUpdate(kPlain.data(), 16, out, &length, 0) == expected ? 0 : UPDATE;
    }
    return EncryptsRight(key.get(), 1) ? 0 : RESULT;
}

// The child holds slot 0 before the parent makes three keys. The first two fill the other slots,
// and the third, the token's fourth key, takes slot 0 from the idle child.
TEST_F(SessionKeyProcesses, FourthKeyTakesAnIdleSlotWhoseOwnerLoadsItAgain) {
    SignalPipe ready, go;
    ChildProcess other([&] { return KeyInOtherProcess(&ready, &go, false, QXR_OK); });
    ASSERT_TRUE(ready.WaitForSignal());
    const std::uint32_t otherPid = Slots()[0].processId;
    EXPECT_NE(otherPid, static_cast<std::uint32_t>(::getpid()));

    KeepSm4Key(2);
    KeepSm4Key(3);
    IKey* fourth = KeepSm4Key(4);
    auto slots = Slots();
    for (const SessionKeyEntry& entry : slots) {
        EXPECT_EQ(entry.processId, static_cast<std::uint32_t>(::getpid()));
        EXPECT_EQ(entry.state, SESSION_KEY_LOADED);
    }

    go.Signal();
    EXPECT_EQ(other.Wait(), 0);
    // The other process loaded its key again into the first idle slot: the fourth's.
    EXPECT_EQ(Slots()[0].processId, otherPid);
    // Both parent keys must still encrypt right after the child took a slot back.
    EXPECT_TRUE(EncryptsRight(fourth, 4));
    EXPECT_TRUE(EncryptsRight(m_keys[0].get(), 2));
}

// A started slot is taken like an idle one. The child's later update then fails with
// QXR_OBJECT_ERROR, which it was told to expect, so it exits 0.
TEST_F(SessionKeyProcesses, SlotTakenDuringAnOperationFailsItsUpdate) {
    SignalPipe ready, go;
    ChildProcess other([&] { return KeyInOtherProcess(&ready, &go, true, QXR_OBJECT_ERROR); });
    ASSERT_TRUE(ready.WaitForSignal());
    EXPECT_EQ(Slots()[0].state, SESSION_KEY_STARTED);
    KeepSm4Key(2);
    KeepSm4Key(3);
    IKey* fourth = KeepSm4Key(4);
    EXPECT_EQ(Slots()[0].processId, static_cast<std::uint32_t>(::getpid()));
    go.Signal();
    EXPECT_EQ(other.Wait(), 0);
    EXPECT_TRUE(EncryptsRight(fourth, 4));
}

TEST_F(SessionKeyProcesses, ThreeSlotsInProgressLeaveNoSlotUntilTheirOperationsEnd) {
    SignalPipe ready, go;
    std::vector<std::unique_ptr<ChildProcess>> others;
    // Each child is waited for before the next starts, so the three take slots one at a time and
    // every slot is in progress when the loop ends.
    for (int i = 0; i < 3; ++i) {
        others.push_back(std::make_unique<ChildProcess>([&] {
            DevicePtr device = OpenServedKey();
            if (!device) return int{OPEN};
            KeyPtr key = Sm4Key(device.get(), 1);
            if (!key) return int{IMPORT};
            if (FeedOneBlock(key.get()) != QXR_OK) return int{UPDATE};
            ready.Signal();
            return go.WaitForSignal() ? 0 : int{WAIT};
        }));
        ASSERT_TRUE(ready.WaitForSignal());
    }
    for (const SessionKeyEntry& entry : Slots()) EXPECT_EQ(entry.state, SESSION_KEY_IN_PROGRESS);

    KeyPtr refused(new CKeySession(m_pDevice.get(), STD_ALG_SM4));
    // With an operation open in all three slots, the import is refused.
    EXPECT_EQ(refused->Import(0, Value(5).data(), 16, 0), QXR_NO_KEY_SLOT);
    // One signal per child on the shared pipe.
    for (int i = 0; i < 3; ++i) go.Signal();
    for (auto& other : others) EXPECT_EQ(other->Wait(), 0);
    // Ended with their processes, their keys gave the slots back.
    for (const SessionKeyEntry& entry : Slots()) EXPECT_EQ(entry.state, SESSION_KEY_FREE);
    EXPECT_NE(Sm4Key(m_pDevice.get(), 5), nullptr);
}

TEST_F(SessionKeyProcesses, SlotOfAProcessKilledInTheMiddleOfAnOperationIsTakenBack) {
    // The parent's two keys are left in progress, so the child's key is the one in slot 2.
    EXPECT_EQ(FeedOneBlock(KeepSm4Key(2)), QXR_OK);
    EXPECT_EQ(FeedOneBlock(KeepSm4Key(3)), QXR_OK);
    SignalPipe ready, never;
    ChildProcess other([&] {
        DevicePtr device = OpenServedKey();
        if (!device) return int{OPEN};
        KeyPtr key = Sm4Key(device.get(), 1);
        if (!key || FeedOneBlock(key.get()) != QXR_OK) return int{UPDATE};
        ready.Signal();
        // The child never returns on its own: it waits on a pipe that no one signals until it is
        // killed.
        never.WaitForSignal();
        return int{WAIT};
    });
    ASSERT_TRUE(ready.WaitForSignal());
    const SessionKeyEntry orphan = Slots()[2];
    EXPECT_EQ(orphan.state, SESSION_KEY_IN_PROGRESS);
    KeyPtr refused(new CKeySession(m_pDevice.get(), STD_ALG_SM4));
    // While the child lives, its in-progress slot is refused just like the parent's own two.
    EXPECT_EQ(refused->Import(0, Value(4).data(), 16, 0), QXR_NO_KEY_SLOT);

    // 128 plus the signal number is the status expected for a child killed by SIGKILL.
    EXPECT_EQ(other.Kill(), 128 + SIGKILL);
    // Once its owner is dead, slot 2 goes to the new key even though it was left in progress.
    IKey* heir = KeepSm4Key(4);
    ASSERT_NE(heir, nullptr);
    EXPECT_EQ(Slots()[2].processId, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(Slots()[2].state, SESSION_KEY_LOADED);
    EXPECT_TRUE(EncryptsRight(heir, 4));
}

TEST_F(SessionKeyProcesses, Sm4StreamThroughTheHidDoorAgreesWithOpenSsl) {
    // Uses the same 130-then-100 split as the in-process stream test, but over the HID node. A
    // final with 0 bytes of room must succeed, and the 230 bytes must match OpenSSL's OFB.
    const Bytes value = Value(6), iv = RandomBytes(16, 7), plain = RandomBytes(230, 8);
    KeyPtr key(new CKeySession(m_pDevice.get(), STD_ALG_SM4));
    const std::uint32_t mode = SYMM_MODE_STREAM, padding = SYMM_PADDING_NONE;
    ASSERT_EQ(key->Import(0, value.data(), 16, 0), QXR_OK);
    ASSERT_EQ(key->SetParam(STD_KP_IV, iv.data()), QXR_OK);
    ASSERT_EQ(key->SetParam(STD_KP_MODE, reinterpret_cast<const std::uint8_t*>(&mode)), QXR_OK);
    ASSERT_EQ(key->SetParam(STD_KP_PADDING, reinterpret_cast<const std::uint8_t*>(&padding)),
              QXR_OK);
    Bytes out(230);
    std::uint32_t length = 130;
    ASSERT_EQ(key->EncryptInit(0), QXR_OK);
    ASSERT_EQ(key->EncryptUpdate(plain.data(), 130, out.data(), &length, 0), QXR_OK);
    length = 100;
    ASSERT_EQ(key->EncryptUpdate(plain.data() + 130, 100, out.data() + 130, &length, 0), QXR_OK);
    length = 0;
    ASSERT_EQ(key->EncryptFinal(nullptr, 0, out.data(), &length, 0), QXR_OK);
    EXPECT_EQ(out, OpenSslCipher("SM4-OFB", value, iv, plain, true));
}

}  // namespace
