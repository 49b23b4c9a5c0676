#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "AsymmetricOracle.h"
#include "CardFormatting.h"
#include "EndToEndDevice.h"
#include "Hex.h"
#include "RsaSignatureBlock.h"
#include "device/CardFacts.h"
#include "device/Device.h"
#include "device/DeviceMutexName.h"
#include "device/KnownIdentity.h"
#include "device/transports/PortLock.h"
#include "platform/NamedObjects.h"
#include "platform/SharedHints.h"
#include "support/ChildProcess.h"
#include "support/PrivateNamespace.h"
#include "support/ServedHidKey.h"
#include "virtualkey/card/CardIdentity.h"
#include "virtualkey/card/CardStateFile.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kKeyNode = "/dev/hidraw0";
constexpr const char* kForeignNode = "/dev/hidraw1";
constexpr const char* kLateKeyNode = "/dev/hidraw2";
constexpr const char* kSerial = "0102030405060708";
constexpr uid_t kNobody = 65534;

// Another user's write into the key's card facts: the serial of the record they keep
// replaced with another of the same length.
bool WriteSerialIntoFacts(const char* node, const Bytes& serial) {
    std::optional<CNodeUsers> users;
    std::string name;
    if (CSharedHints::PosixName(CardFactsName(node), node, &users, &name) != QXR_OK) return false;
    const int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    CardFactsLayout facts{};
    bool written = false;
    if (::pread(fd, &facts, sizeof facts, 0) == static_cast<ssize_t>(sizeof facts)) {
        const std::uint32_t length =
            std::min<std::uint32_t>(facts.serialRecordLength, kKeptSerialRecordSize);
        for (std::uint32_t at = 0; at + 2 <= length; at += 2 + facts.serialRecord[at + 1]) {
            if (facts.serialRecord[at] != 0x03 || facts.serialRecord[at + 1] != serial.size() ||
                at + 2 + serial.size() > length)
                continue;
            std::copy(serial.begin(), serial.end(), facts.serialRecord + at + 2);
            written = ::pwrite(fd, &facts, sizeof facts, 0) == static_cast<ssize_t>(sizeof facts);
            break;
        }
    }
    ::close(fd);
    return written;
}

std::size_t TraceLines(const std::string& trace) {
    std::ifstream lines(trace);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) ++count;
    return count;
}

// The serial number the key at the node answers, opened afresh.
std::string SerialOfKeyAt(const char* node) {
    IDevice* device = nullptr;
    if (IDevice::CreateIDevice(node, 0, 0, &device) != QXR_OK) return {};
    char serial[kSerialTextSize] = {};
    std::uint16_t customerId = 0;
    const QXR status = device->GetSNAndCustomerID(serial, &customerId);
    device->Release();
    return status == QXR_OK ? serial : "";
}

// This process watches the keys, as a device monitor's does: it keeps and takes its user's
// records of who the keys are.
struct WatchingKeys {
    WatchingKeys() { BeginWatchingKeys(); }
    ~WatchingKeys() { EndWatchingKeys(); }
    WatchingKeys(const WatchingKeys&) = delete;
    WatchingKeys& operator=(const WatchingKeys&) = delete;
};

// The virtual key served as /dev/hidraw0 beside a HID device of another vendor as
// /dev/hidraw1, reached through the real enumeration and the real HID transport.
class HidEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        if (const char* reason = PrivateNamespaceUnavailable()) GTEST_SKIP() << reason;
        ::unsetenv("QXK_HID_DEVICE_FOLDER");  // the default: /dev
        m_stateFile = (m_folder.Path() / "key.state").string();
        CardSetup setup;
        setup.serial = Hex(kSerial);
        std::string fault;
        ASSERT_EQ(SaveCardState(*MakeBlankCard(setup, &fault), m_stateFile), QXR_OK);
        Serve(m_key, kKeyNode, {});
        Serve(m_foreign, kForeignNode, {"--vendor", "1234", "--product", "5678"});
    }

    void TearDown() override {
        for (const char* node : {kKeyNode, kForeignNode, kLateKeyNode})
            CNamedMutex::Remove(DeviceMutexName(node));
        DeviceLayerAttachDetach(DEVICE_LAYER_DETACH);
        CNamedSharedMemory::Remove(kPINCacheName);
    }

    // The key served anew from a state file of its own, with another serial number.
    void ServeAnotherKey(const char* serial) {
        m_key.Stop();
        CardSetup setup;
        setup.serial = Hex(serial);
        std::string fault;
        ASSERT_EQ(SaveCardState(*MakeBlankCard(setup, &fault), m_stateFile), QXR_OK);
        Serve(m_key, kKeyNode, {});
    }

    void Serve(ServedHidKey& key, const char* node, const std::vector<std::string>& options) {
        std::string fault;
        ASSERT_TRUE(key.Start(QXK_VIRTUALKEY_PROGRAM, m_stateFile, node, options, &fault)) << fault;
    }

    // Signs kSignatures times with RSA-2048 while a child process sends SELECT commands to
    // the key; as another user (nobody, on a node open to every user) it shares no named
    // object with this process.
    void SignWhileAnotherProcessSends(bool bAnotherUser) {
        constexpr std::uint16_t kPublicFile = 0x2F31;
        constexpr std::uint16_t kPrivateFile = 0x2F11;
        constexpr std::uint32_t kModulusLength = 256;
        constexpr int kSignatures = 60;
        const std::string trace = (m_folder.Path() / "key.trace").string();
        const std::filesystem::path stop = m_folder.Path() / "stop";
        m_key.Stop();
        std::vector<std::string> options = {"--trace", trace};
        if (bAnotherUser) {
            options.insert(options.end(), {"--mode", "666"});
            // The other user looks for the stop file in the test's folder.
            std::filesystem::permissions(m_folder.Path(), std::filesystem::perms::others_exec,
                                         std::filesystem::perm_options::add);
        }
        Serve(m_key, kKeyNode, options);

        IDevice* device = nullptr;
        ASSERT_EQ(IDevice::CreateIDevice(kKeyNode, 0, 0, &device), QXR_OK);
        const std::unique_ptr<IDevice, void (*)(IDevice*)> release(
            device, [](IDevice* opened) { opened->Release(); });
        ASSERT_NO_FATAL_FAILURE(FormatCard(device));
        ASSERT_EQ(device->CreateApp(0x4F02, 0x4000, 0, 0, "SO-12345", 8, "USER-6789", 5), QXR_OK);
        ASSERT_EQ(device->CreateContainerKeyFiles(0, true, true, false), QXR_OK);
        ASSERT_EQ(device->VerifyPIN("USER-6789", PIN_TYPE_USER), QXR_OK);
        std::uint8_t* made = nullptr;
        std::uint32_t madeLength = 0;
        ASSERT_EQ(
            device->GenAsymKeyPair(STD_ALG_RSA_2048, kPublicFile, kPrivateFile, &made, &madeLength),
            QXR_OK);
        device->FreeBuffer(&made);

        SignalPipe started;
        ChildProcess other([&] {
            if (bAnotherUser && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
                                 ::setuid(kNobody) != 0)) {
                return 2;
            }
            IDevice* own = nullptr;
            if (IDevice::CreateIDevice(kKeyNode, 0, 0, &own) != QXR_OK) return 1;
            const std::vector<std::uint8_t> select = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x2F, 0x31};
            std::vector<std::uint8_t> reply;
            for (bool first = true; !std::filesystem::exists(stop); first = false) {
                SendApdu(own, select, &reply);
                if (first) started.Signal();
            }
            own->Release();
            if (bAnotherUser) {
                CNamedMutex::Remove(DeviceMutexName(kKeyNode));
                CNamedSharedMemory::Remove(kPINCacheName);
            }
            return 0;
        });
        ASSERT_TRUE(started.WaitForSignal());
        const Bytes block = SignatureBlock(STD_ALG_SHA256, Bytes(32, 0x5A), kModulusLength);
        Bytes signature(kModulusLength);
        for (int i = 0; i < kSignatures; ++i) {
            std::uint32_t signatureLength = kModulusLength;
            EXPECT_EQ(device->RSASignData(kPrivateFile, block.data(), kModulusLength,
                                          signature.data(), &signatureLength),
                      QXR_OK)
                << i;
        }
        std::ofstream{stop};
        ASSERT_EQ(other.Wait(), 0);

        // A signature runs from its key's selection to its last block.
        int signatures = 0;
        int foreign = 0;
        int selects = 0;
        bool inside = false;
        std::ifstream lines(trace);
        for (std::string line; std::getline(lines, line);) {
            const std::string head = line.substr(0, 11);
            if (head == "00 A4 00 00") ++selects;
            if (head == "80 CA 02 00") {
                inside = true;
            } else if (inside && head == "80 CA 00 02") {
                inside = false;
                ++signatures;
            } else if (inside && !head.starts_with("80 CA 00 0")) {
                ++foreign;
            }
        }
        EXPECT_EQ(signatures, kSignatures);
        EXPECT_GT(selects, 0);
        EXPECT_EQ(foreign, 0);
    }

    ScopedRegistryRoot m_registry;
    TempFolder m_folder;
    std::string m_stateFile;
    ServedHidKey m_key;
    ServedHidKey m_foreign;
};

TEST_F(HidEndToEnd, FindsTheKeyAmongHidDevicesOpensItAndReadsItsSerialNumber) {
    EXPECT_EQ(ListedDevices(DEVICE_TYPE_HID), std::vector<std::string>{kKeyNode});

    IDevice* device = nullptr;
    ASSERT_EQ(IDevice::CreateIDevice(kKeyNode, 0, 0, &device), QXR_OK);
    EXPECT_EQ(device->GetDevType(), static_cast<std::uint32_t>(DEVICE_TYPE_HID));
    char path[kMaxDevicePath];
    ASSERT_EQ(device->GetDevName(path), QXR_OK);
    EXPECT_STREQ(path, kKeyNode);
    std::uint16_t version = 0;
    EXPECT_EQ(device->GetCOSVersion(&version), QXR_OK);
    EXPECT_EQ(version, 0x0301);

    char serial[kSerialTextSize];
    ASSERT_EQ(device->GetSN(serial, SN_READ_MODE_DEFAULT), QXR_OK);
    EXPECT_STREQ(serial, kSerial);
    std::uint16_t customerId = 0;
    ASSERT_EQ(device->GetSNAndCustomerID(serial, &customerId), QXR_OK);
    EXPECT_STREQ(serial, kSerial);
    EXPECT_EQ(customerId, kDefaultCustomerId);

    // An answer that only the largest report holds, and a command that only it carries:
    // the card read all 1500 bytes (no EF selected, rather than a wrong length).
    Bytes reply;
    ASSERT_EQ(SendApdu(device, Hex("00 84 00 00 FF"), &reply), QXR_OK);
    EXPECT_EQ(reply.size(), 255u);
    Bytes update = Hex("00 D6 00 00 00 05 DC");
    update.resize(update.size() + 1500, 0x5A);
    EXPECT_EQ(SendApdu(device, update, &reply), 0xC0006986u);
    device->Release();

    EXPECT_EQ(IDevice::CreateIDevice(kForeignNode, 0, 0, &device), QXR_DEVICE_REMOVED);
    EXPECT_EQ(device, nullptr);
}

// A wrong PIN costs exactly one try: a VERIFY the transport sent twice would cost two.
TEST_F(HidEndToEnd, AnApplicationOnTheKeyVerifiesItsPinAndTheCardSigns) {
    constexpr const char* kSoPin = "SO-12345";
    constexpr const char* kUserPin = "USER-6789";
    constexpr std::uint32_t kUserTries = 5;
    constexpr std::uint16_t kPublicFile = 0x2F31;
    constexpr std::uint16_t kPrivateFile = 0x2F11;
    constexpr std::uint32_t kModulusLength = 128;

    IDevice* device = nullptr;
    ASSERT_EQ(IDevice::CreateIDevice(kKeyNode, 0, 0, &device), QXR_OK);
    const std::unique_ptr<IDevice, void (*)(IDevice*)> release(
        device, [](IDevice* opened) { opened->Release(); });
    ASSERT_NO_FATAL_FAILURE(FormatCard(device));
    ASSERT_EQ(device->CreateApp(0x4F02, 0x4000, 0, 0, kSoPin, 8, kUserPin, kUserTries), QXR_OK);
    ASSERT_EQ(device->CreateContainerKeyFiles(0, true, true, false), QXR_OK);

    EXPECT_EQ(device->VerifyPIN("wrong", PIN_TYPE_USER), 0xC00063C0 | (kUserTries - 1));
    std::uint32_t left = 0;
    ASSERT_EQ(device->GetPinTryCounter(&left, PIN_TYPE_USER), QXR_OK);
    EXPECT_EQ(left, kUserTries - 1);
    ASSERT_EQ(device->VerifyPIN(kUserPin, PIN_TYPE_USER), QXR_OK);
    ASSERT_EQ(device->GetPinTryCounter(&left, PIN_TYPE_USER), QXR_OK);
    EXPECT_EQ(left, kUserTries);

    std::uint8_t* made = nullptr;
    std::uint32_t madeLength = 0;
    ASSERT_EQ(
        device->GenAsymKeyPair(STD_ALG_RSA_1024, kPublicFile, kPrivateFile, &made, &madeLength),
        QXR_OK);
    const Bytes publicKey(made, made + madeLength);
    device->FreeBuffer(&made);
    const asym::PKey key = asym::RsaPublicKeyOfTlv(publicKey);

    Bytes hash(32);
    for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const Bytes block = SignatureBlock(STD_ALG_SHA256, hash, kModulusLength);
    Bytes signature(kModulusLength);
    std::uint32_t signatureLength = kModulusLength;
    ASSERT_EQ(device->RSASignData(kPrivateFile, block.data(), kModulusLength, signature.data(),
                                  &signatureLength),
              QXR_OK);
    signature.resize(signatureLength);
    EXPECT_TRUE(asym::RsaVerifies(key.get(), EVP_sha256(), hash, signature));
}

// Another handle on the key, in another process, sends commands as fast as it can while this
// one signs with RSA-2048: none of them lands between the pieces of a signature.
TEST_F(HidEndToEnd, AnOperationOfSeveralCommandsHasTheKeyToItself) {
    ASSERT_NO_FATAL_FAILURE(SignWhileAnotherProcessSends(false));
}

// The same for a process of another user, which shares no named object with this one: the
// lock on the open node keeps it out.
TEST_F(HidEndToEnd, AProcessOfAnotherUserWaitsForTheOperationToEnd) {
    ASSERT_NO_FATAL_FAILURE(SignWhileAnotherProcessSends(true));
}

// A process of another user takes the key and stops: this one waits only its lock time and
// fails; once the holder is killed, the key is this process's again.
TEST_F(HidEndToEnd, AHolderOfAnotherUserThatStopsOrDiesHoldsTheKeyNoLonger) {
    m_key.Stop();
    Serve(m_key, kKeyNode, {"--mode", "666"});
    IDevice* device = nullptr;
    ASSERT_EQ(IDevice::CreateIDevice(kKeyNode, 0, 0, &device), QXR_OK);
    const std::unique_ptr<IDevice, void (*)(IDevice*)> release(
        device, [](IDevice* opened) { opened->Release(); });

    SignalPipe held;
    ChildProcess other([&] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            return 2;
        IDevice* own = nullptr;
        if (IDevice::CreateIDevice(kKeyNode, 0, 0, &own) != QXR_OK) return 1;
        if (own->Lock(INFINITE_WAIT) != QXR_OK) return 3;
        held.Signal();
        ::raise(SIGSTOP);
        return 0;
    });
    ASSERT_TRUE(other.Started());
    ASSERT_TRUE(held.WaitForSignal());

    Bytes reply;
    EXPECT_EQ(device->Lock(200), QXR_FAILED);
    other.Kill();
    ASSERT_EQ(device->Lock(10000), QXR_OK);
    EXPECT_EQ(SendApdu(device, Hex("00 84 00 00 08"), &reply), QXR_OK);
    EXPECT_EQ(device->Unlock(), QXR_OK);
    EXPECT_EQ(SendApdu(device, Hex("00 84 00 00 08"), &reply), QXR_OK);
}

TEST_F(HidEndToEnd, AKeyPluggedInAfterTheEnumerationIsFoundWhenOpened) {
    EXPECT_EQ(ListedDevices(DEVICE_TYPE_HID), std::vector<std::string>{kKeyNode});
    ServedHidKey late;
    Serve(late, kLateKeyNode, {});
    IDevice* device = nullptr;
    ASSERT_EQ(IDevice::CreateIDevice(kLateKeyNode, 0, 0, &device), QXR_OK);
    device->Release();
    EXPECT_EQ(ListedDevices(DEVICE_TYPE_HID), (std::vector<std::string>{kKeyNode, kLateKeyNode}));
}

// What a node answered is kept while it stays that node: one served anew is asked again.
TEST_F(HidEndToEnd, ANodeServedAnewIsListedByWhatItAnswersNow) {
    EXPECT_EQ(ListedDevices(DEVICE_TYPE_HID), std::vector<std::string>{kKeyNode});
    m_key.Stop();
    Serve(m_key, kKeyNode, {"--vendor", "1234", "--product", "5678"});
    m_foreign.Stop();
    Serve(m_foreign, kForeignNode, {});
    EXPECT_EQ(ListedDevices(DEVICE_TYPE_HID), std::vector<std::string>{kForeignNode});
}

TEST_F(HidEndToEnd, AKeyPulledInTheMiddleOfASessionIsReportedRemoved) {
    IDevice* device = nullptr;
    ASSERT_EQ(IDevice::CreateIDevice(kKeyNode, 0, 0, &device), QXR_OK);
    Bytes reply;
    ASSERT_EQ(SendApdu(device, Hex("00 84 00 00 08"), &reply), QXR_OK);

    m_key.Kill();
    EXPECT_EQ(SendApdu(device, Hex("00 84 00 00 08"), &reply), QXR_DEVICE_REMOVED);
    EXPECT_EQ(SendApdu(device, Hex("80 32 00 00 00"), &reply), QXR_DEVICE_REMOVED);
    device->Close();
    device->Release();
    EXPECT_TRUE(ListedDevices(DEVICE_TYPE_HID).empty());
    EXPECT_EQ(IDevice::CreateIDevice(kKeyNode, 0, 0, &device), QXR_DEVICE_REMOVED);
}

// A program forks a child that lives on, then closes the key: the node's lock goes with the
// program's hold, not with the child's copy of the open node, so another holder has the key
// at once.
TEST_F(HidEndToEnd, AChildThatLivesOnKeepsNoLockOfTheKeyItsParentClosed) {
    IDevice* device = nullptr;
    ASSERT_EQ(IDevice::CreateIDevice(kKeyNode, 0, 0, &device), QXR_OK);
    ChildProcess child([] {
        for (;;) ::pause();
        return 0;
    });
    ASSERT_TRUE(child.Started());
    device->Close();
    device->Release();

    const int another = ::open(kKeyNode, O_RDWR | O_CLOEXEC);
    ASSERT_GE(another, 0);
    EXPECT_EQ(LockOpenFile(another, 5000), 0);
    UnlockOpenFile(another);
    ::close(another);
    EXPECT_EQ(::kill(child.Pid(), 0), 0) << "the child lives on";
}

// Who the key is, as another user may have written it into the card facts: an open lists
// the key by it, and the key's own answer replaces it at the confirmation, for this open
// and the next ones.
TEST_F(HidEndToEnd, ASerialInTheCardFactsIsConfirmedWithTheKey) {
    constexpr const char* kOtherSerial = "1112131415161718";
    IDevice* reader = nullptr;
    ASSERT_EQ(IDevice::CreateIDevice(kKeyNode, 0, 0, &reader), QXR_OK);
    char serial[kSerialTextSize];
    std::uint16_t customerId = 0;
    ASSERT_EQ(reader->GetSNAndCustomerID(serial, &customerId), QXR_OK);
    ASSERT_TRUE(WriteSerialIntoFacts(kKeyNode, Hex(kOtherSerial)));

    IDevice* device = nullptr;
    ASSERT_EQ(IDevice::CreateIDevice(kKeyNode, 0, 0, &device), QXR_OK);
    ASSERT_EQ(device->GetSNAndCustomerID(serial, &customerId), QXR_OK);
    EXPECT_STREQ(serial, kOtherSerial);
    bool replaced = false;
    ASSERT_EQ(device->ConfirmSerialRecord(&replaced), QXR_OK);
    EXPECT_TRUE(replaced);
    ASSERT_EQ(device->GetSNAndCustomerID(serial, &customerId), QXR_OK);
    EXPECT_STREQ(serial, kSerial);
    ASSERT_EQ(device->ConfirmSerialRecord(&replaced), QXR_OK);
    EXPECT_FALSE(replaced);

    IDevice* next = nullptr;
    ASSERT_EQ(IDevice::CreateIDevice(kKeyNode, 0, 0, &next), QXR_OK);
    ASSERT_EQ(next->GetSNAndCustomerID(serial, &customerId), QXR_OK);
    EXPECT_STREQ(serial, kSerial);
    ASSERT_EQ(next->ConfirmSerialRecord(&replaced), QXR_OK);
    EXPECT_FALSE(replaced);
    for (IDevice* opened : {reader, device, next}) opened->Release();
}

// A key opened and let go is known at its next open and listing from the card facts this
// process kept: neither asks it who it is.
TEST_F(HidEndToEnd, AKeyOpenedAgainIsKnownFromTheFactsTheProcessKept) {
    const std::string trace = (m_folder.Path() / "key.trace").string();
    m_key.Stop();
    Serve(m_key, kKeyNode, {"--trace", trace});
    ASSERT_EQ(SerialOfKeyAt(kKeyNode), kSerial);
    const std::size_t sent = TraceLines(trace);

    std::string recalled;
    std::uint16_t customerId = 0;
    ASSERT_TRUE(RecallKeyAt(kKeyNode, &recalled, &customerId));
    EXPECT_EQ(recalled, kSerial);
    EXPECT_EQ(customerId, kDefaultCustomerId);
    EXPECT_EQ(SerialOfKeyAt(kKeyNode), kSerial);
    EXPECT_EQ(TraceLines(trace), sent);
}

// Another key served at the node, as a key plugged in where one was pulled out: nothing the
// facts kept of the node before is taken for it, and it is asked who it is.
TEST_F(HidEndToEnd, AKeyServedAnewAtTheNodeIsNotTakenForTheOneBefore) {
    constexpr const char* kOtherSerial = "1112131415161718";
    ASSERT_EQ(SerialOfKeyAt(kKeyNode), kSerial);
    std::string recalled;
    std::uint16_t customerId = 0;
    ASSERT_TRUE(RecallKeyAt(kKeyNode, &recalled, &customerId));

    ServeAnotherKey(kOtherSerial);
    EXPECT_FALSE(RecallKeyAt(kKeyNode, &recalled, &customerId)) << recalled;
    EXPECT_EQ(SerialOfKeyAt(kKeyNode), kOtherSerial);
    ASSERT_TRUE(RecallKeyAt(kKeyNode, &recalled, &customerId));
    EXPECT_EQ(recalled, kOtherSerial);
}

// An open of a key pulled out while another key came to its path still answers for the key
// it opened: what it reads is kept for that key's node, never taken for the key at the path
// now, which is asked who it is.
TEST_F(HidEndToEnd, WhatAnOpenReadsAfterItsNodeLeftThePathIsNotTakenForTheNextKey) {
    constexpr const char* kOtherSerial = "1112131415161718";
    const WatchingKeys watching;
    IDevice* first = nullptr;
    ASSERT_EQ(IDevice::CreateIDevice(kKeyNode, 0, 0, &first), QXR_OK);
    const std::unique_ptr<IDevice, void (*)(IDevice*)> release(
        first, [](IDevice* opened) { opened->Release(); });

    m_key.Unbind();
    CardSetup setup;
    setup.serial = Hex(kOtherSerial);
    std::string fault;
    const std::string otherState = (m_folder.Path() / "other.state").string();
    ASSERT_EQ(SaveCardState(*MakeBlankCard(setup, &fault), otherState), QXR_OK);
    ServedHidKey other;
    ASSERT_TRUE(other.Start(QXK_VIRTUALKEY_PROGRAM, otherState, kKeyNode, {}, &fault)) << fault;

    char serial[kSerialTextSize] = {};
    std::uint16_t customerId = 0;
    ASSERT_EQ(first->GetSNAndCustomerID(serial, &customerId), QXR_OK);
    EXPECT_STREQ(serial, kSerial);
    EXPECT_EQ(SerialOfKeyAt(kKeyNode), kOtherSerial);
}

}  // namespace
