// Two users on one virtual key served as /dev/hidraw0 to both, by its mode bits or as the
// seat's udev rule leaves it (an access list for the other user): what the card holds
// (its current DF and its login) is one fact for both, while each keeps its own PIN; what
// keeps them apart is the kernel's, so nothing one user does to the shared objects crashes,
// stalls or misdirects the other.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "device/AsymmetricOracle.h"
#include "device/CardFacts.h"
#include "device/Device.h"
#include "pkcs11/FormattedKeys.h"
#include "pkcs11/KeyBehindTheFacts.h"
#include "pkcs11/OpenSslCheckedSignature.h"
#include "pkcs11/OtherUser.h"
#include "platform/SharedHints.h"
#include "skf/SKF.h"
#include "support/AccessList.h"
#include "support/ChildProcess.h"
#include "support/IsolatedUserObjects.h"

namespace {

constexpr const char* kLabel = "Users";
constexpr int kSigningThreads = 4;
constexpr auto kDuration = std::chrono::seconds(8);
constexpr auto kStartsDuration = std::chrono::seconds(4);
constexpr int kLoginsPerShortProcess = 4;

// What the other user's process counted, one line of numbers in its report file.
struct OtherUserReport {
    int logins = 0;
    int shortProcesses = 0;
    int errors = 0;
    unsigned long firstError = 0;
    int failedShortProcesses = 0;
};

class ServedKeyUsersBase : public FormattedKeys {
protected:
    void SetUp() override {
        FormattedKeys::SetUp();
        if (IsSkipped()) return;
        ServeKey(0, kLabel, NodeOptions(Node()));
        ASSERT_TRUE(m_otherUser.MakeFolders(Folder()));
    }

    // In a child: the other user, with a log, registry and home of its own.
    bool BecomeOtherUser() const { return m_otherUser.Become(); }

    std::string StopFile() const { return m_otherUser.Folder() + "/stop"; }
    std::string ReportFile() const { return m_otherUser.Folder() + "/report"; }

    // A short process of pkcs11-tool that lists the objects, logged in or not; its output
    // is kept when it is the first that failed.
    bool RunShortProcess(bool bLogin, OtherUserReport* report) const {
        const std::string command = HostPrefix() + "pkcs11-tool --module '" + QXK_P11_MODULE +
                                    "' " +
                                    (bLogin ? std::string("--login --pin ") + kUserPin : "") +
                                    " -O >'" + m_otherUser.Folder() + "/short.out' 2>&1";
        ++report->shortProcesses;
        if (std::system(command.c_str()) == 0) return true;
        if (report->failedShortProcesses++ == 0)
            std::filesystem::rename(m_otherUser.Folder() + "/short.out",
                                    m_otherUser.Folder() + "/short.failed");
        return false;
    }

    void WriteReport(const OtherUserReport& report) const {
        std::ofstream(ReportFile())
            << report.logins << ' ' << report.shortProcesses << ' ' << report.errors << ' '
            << report.firstError << ' ' << report.failedShortProcesses << '\n';
    }

    // As nobody: short processes one after another, each of which must find the token and
    // open a session on it, until the stop file appears.
    int StartShortProcessesAsAnotherUser(SignalPipe* started) const {
        if (!BecomeOtherUser()) return 2;
        started->Signal();
        OtherUserReport report;
        while (!std::filesystem::exists(StopFile())) RunShortProcess(false, &report);
        WriteReport(report);
        return 0;
    }

    // As nobody: logs in and out in a loop and, every few rounds, runs pkcs11-tool as a short
    // process that logs in and lists the objects, until the stop file appears.
    int LogInAndOutAsAnotherUser(SignalPipe* started) const {
        if (!BecomeOtherUser()) return 2;
        LoadedModule module(QXK_P11_MODULE);
        CK_FUNCTION_LIST* f = module.Loaded() ? module.Functions() : nullptr;
        if (!f || f->C_Initialize(nullptr) != CKR_OK) return 3;
        CK_SLOT_ID slot = 0;
        CK_ULONG count = 1;
        CK_SESSION_HANDLE session = 0;
        if (f->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count != 1 ||
            f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                             &session) != CKR_OK)
            return 4;
        started->Signal();
        OtherUserReport report;
        auto note = [&report](CK_RV rv) {
            if (rv == CKR_OK) return;
            if (report.errors++ == 0) report.firstError = rv;
        };
        std::string pin = kUserPin;
        while (!std::filesystem::exists(StopFile())) {
            note(f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()),
                            pin.size()));
            note(f->C_Logout(session));
            if (++report.logins % kLoginsPerShortProcess == 0) RunShortProcess(true, &report);
        }
        f->C_Finalize(nullptr);
        WriteReport(report);
        return 0;
    }

    OtherUserReport ReadReport() const {
        OtherUserReport report;
        std::ifstream(ReportFile()) >> report.logins >> report.shortProcesses >> report.errors >>
            report.firstError >> report.failedShortProcesses;
        return report;
    }

    // What the first short process that failed printed.
    std::string ShortProcessOutput() const {
        std::ifstream output(m_otherUser.Folder() + "/short.failed");
        return std::string(std::istreambuf_iterator<char>(output), {});
    }

    OtherUser m_otherUser;
};

using ServedKeyUsers = OnEachNode<ServedKeyUsersBase>;

const auto kUsersNodes = testing::Values(KeyNode::ModeShared, KeyNode::SeatRule);

}  // namespace

INSTANTIATE_TEST_SUITE_P(Nodes, ServedKeyUsers, kUsersNodes, KeyNodeTestName);

// One user signs in threads while another logs in and out and starts short processes on
// the same key: every signature is made, and is the one the key's private key makes.
TEST_P(ServedKeyUsers, OneSignsInThreadsWhileAnotherLogsInAndOut) {
    // The other user's process starts before this one has any thread of the module.
    SignalPipe started;
    ChildProcess other([&] { return LogInAndOutAsAnotherUser(&started); });
    ASSERT_TRUE(other.Started());
    ASSERT_TRUE(started.WaitForSignal()) << "the other user's process ended: " << other.Wait();

    LoadAndInitialize();
    const CK_SLOT_ID slot = SlotOf(kLabel);
    ASSERT_NE(slot, 0u);
    const CK_SESSION_HANDLE setup = OpenSession(slot, true);
    const CK_OBJECT_HANDLE key = GenerateRSAPair(setup, 1024, "users").second;
    ASSERT_NE(key, 0u);

    CK_FUNCTION_LIST* f = m_pFunctions;
    auto sign = [f, key](CK_SESSION_HANDLE session, std::vector<CK_BYTE>* signature) {
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_BYTE data[] = "signed while another user logs in and out";
        signature->assign(128, 0);
        CK_ULONG length = signature->size();
        CK_RV rv = f->C_SignInit(session, &mechanism, key);
        if (rv == CKR_OK) rv = f->C_Sign(session, data, sizeof data, signature->data(), &length);
        signature->resize(length);
        return rv;
    };
    // PKCS #1 v1.5 signatures are deterministic: each must equal the first.
    std::vector<CK_BYTE> expected;
    ASSERT_EQ(sign(setup, &expected), CKR_OK);

    std::atomic<int> signatures{0};
    std::atomic<int> errors{0};
    std::atomic<int> wrong{0};
    std::atomic<CK_RV> firstError{CKR_OK};
    std::vector<std::thread> threads;
    const auto end = std::chrono::steady_clock::now() + kDuration;
    for (int i = 0; i < kSigningThreads; ++i) {
        threads.emplace_back([&] {
            CK_SESSION_HANDLE session = 0;
            if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) {
                ++errors;
                return;
            }
            std::vector<CK_BYTE> signature;
            while (std::chrono::steady_clock::now() < end) {
                const CK_RV rv = sign(session, &signature);
                if (rv != CKR_OK) {
                    CK_RV none = CKR_OK;
                    firstError.compare_exchange_strong(none, rv);
                    ++errors;
                } else if (signature != expected) {
                    ++wrong;
                } else {
                    ++signatures;
                }
            }
            f->C_CloseSession(session);
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::ofstream{StopFile()};
    ASSERT_EQ(other.Wait(), 0);

    const OtherUserReport report = ReadReport();
    EXPECT_EQ(errors.load(), 0) << "first: 0x" << std::hex << firstError.load();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(signatures.load(), 0);
    EXPECT_EQ(report.errors, 0) << "the other user's first: 0x" << std::hex << report.firstError;
    EXPECT_GT(report.shortProcesses, 0);
    EXPECT_EQ(report.failedShortProcesses, 0) << ShortProcessOutput();
    RecordProperty("signatures", signatures.load());
    RecordProperty("otherUserLogins", report.logins);
}

namespace {

constexpr auto kShortDuration = std::chrono::seconds(3);
constexpr const char* kKeyLabel = "users";

constexpr std::size_t kSignatureSize = 128;

struct SignCount {
    int signatures = 0;
    int errors = 0;
    int wrong = 0;
    CK_RV firstError = CKR_OK;
};

// Signs message with the private key labelled kKeyLabel in a session of its own until end;
// PKCS #1 v1.5 signatures are deterministic, so each must equal expected.
SignCount SignUntil(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, const std::string& message,
                    const std::vector<CK_BYTE>& expected,
                    std::chrono::steady_clock::time_point end) {
    SignCount count;
    auto note = [&count](CK_RV rv) {
        if (count.errors++ == 0) count.firstError = rv;
    };
    CK_SESSION_HANDLE session = 0;
    if (CK_RV rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session)) {
        note(rv);
        return count;
    }
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    std::string label = kKeyLabel;
    CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &privateClass, sizeof privateClass},
                             {CKA_LABEL, label.data(), label.size()}};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG found = 0;
    if (f->C_FindObjectsInit(session, wanted, 2) == CKR_OK) {
        f->C_FindObjects(session, &key, 1, &found);
        f->C_FindObjectsFinal(session);
    }
    if (found != 1) note(CKR_KEY_HANDLE_INVALID);
    std::vector<CK_BYTE> data(message.begin(), message.end());
    while (found == 1 && std::chrono::steady_clock::now() < end) {
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        std::vector<CK_BYTE> signature(128);
        CK_ULONG length = signature.size();
        CK_RV rv = f->C_SignInit(session, &mechanism, key);
        if (rv == CKR_OK)
            rv = f->C_Sign(session, data.data(), data.size(), signature.data(), &length);
        signature.resize(length);
        if (rv != CKR_OK)
            note(rv);
        else if (signature != expected)
            ++count.wrong;
        else
            ++count.signatures;
    }
    f->C_CloseSession(session);
    return count;
}

class ServedKeyUsersSigningBase : public ServedKeyUsersBase {
protected:
    // In a process of its own, so that the module is loaded afresh in every process the
    // test starts: the key pair made and the message's signature kept.
    void MakeKeyPair() {
        ChildProcess maker([this] {
            LoadAndInitialize();
            m_slot = SlotOf(kLabel);
            if (m_slot == 0 ||
                GenerateRSAPair(OpenSession(m_slot, true), 1024, kKeyLabel).second == 0)
                return 1;
            for (const std::string* message : {&m_rootMessage, &m_otherMessage}) {
                const std::vector<CK_BYTE> signature = SignOnce(*message);
                if (signature.size() != kSignatureSize) return 2;
                std::ofstream(ExpectedFile(), std::ios::binary | std::ios::app)
                    .write(reinterpret_cast<const char*>(signature.data()), kSignatureSize);
            }
            return 0;
        });
        ASSERT_EQ(maker.Wait(), 0);
        std::ifstream expected(ExpectedFile(), std::ios::binary);
        for (std::vector<CK_BYTE>* signature : {&m_expected, &m_otherExpected}) {
            signature->resize(kSignatureSize);
            expected.read(reinterpret_cast<char*>(signature->data()), kSignatureSize);
        }
        ASSERT_TRUE(expected.good());
    }

    // After the processes that load the module afresh were started.
    void LoadHere() {
        LoadAndInitialize();
        m_slot = SlotOf(kLabel);
        ASSERT_NE(m_slot, 0u);
        OpenSession(m_slot, true);  // keeps the login for the test
    }

    // In a child of another user, whose PIN of the token is this user's: a private data
    // object made and destroyed again, each by a process of pkcs11-tool.
    static int MakeAndDestroyData(const std::string& label) {
        const std::string value = std::string(std::getenv("TMPDIR")) + "/value";
        std::ofstream(value) << "the other user's";
        const std::string tool = HostPrefix() + "pkcs11-tool --module '" + QXK_P11_MODULE +
                                 "' --login --pin " + kUserPin + " --type data --label " + label;
        if (Run(tool + " --private --write-object '" + value + "' 2>&1").status != 0) return 30;
        return Run(tool + " --delete-object 2>&1").status == 0 ? 0 : 31;
    }

    // Whether this process lists a data object of the label.
    bool ListsData(const std::string& label) {
        return !Find(OpenSession(m_slot, false), CKO_DATA, label).empty();
    }

    // Where an object landed: a fresh process that logs in lists it among the token's.
    void ExpectAFreshProcessListsData(const std::string& label) {
        const Output listed = Run(HostPrefix() + "pkcs11-tool --module '" + QXK_P11_MODULE +
                                  "' --login --pin " + kUserPin + " -O --type data 2>&1");
        EXPECT_EQ(listed.status, 0) << listed.text;
        EXPECT_NE(listed.text.find("label:          '" + label + "'"), std::string::npos)
            << "a fresh process lists the object: " << listed.text;
    }
    std::string ExpectedFile() const { return Folder() + "/expected"; }

    // A private data object of this process's token, created in a session of its own.
    CK_RV CreatePrivateData(const std::string& label) {
        const CK_SESSION_HANDLE session = OpenSession(m_slot, false);
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        std::string text = label;
        CK_BYTE value[] = "this user's own";
        CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                     {CKA_TOKEN, &yes, sizeof yes},
                                     {CKA_PRIVATE, &yes, sizeof yes},
                                     {CKA_LABEL, text.data(), text.size()},
                                     {CKA_VALUE, value, sizeof value}};
        CK_OBJECT_HANDLE created = 0;
        const CK_RV rv =
            m_pFunctions->C_CreateObject(session, attributes, std::size(attributes), &created);
        m_pFunctions->C_CloseSession(session);
        return rv;
    }

    std::vector<CK_BYTE> SignOnce(const std::string& message) {
        CK_SESSION_HANDLE session = OpenSession(m_slot, false);
        CK_OBJECT_HANDLE key = Find(session, CKO_PRIVATE_KEY, kKeyLabel).at(0);
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        std::vector<CK_BYTE> data(message.begin(), message.end());
        std::vector<CK_BYTE> signature(128);
        CK_ULONG length = signature.size();
        if (m_pFunctions->C_SignInit(session, &mechanism, key) != CKR_OK ||
            m_pFunctions->C_Sign(session, data.data(), data.size(), signature.data(), &length) !=
                CKR_OK)
            signature.clear();
        else
            signature.resize(length);
        m_pFunctions->C_CloseSession(session);
        return signature;
    }

    // This process's signing threads until end, each signing message.
    SignCount SignInThreads(std::chrono::steady_clock::time_point end, const std::string& message,
                            const std::vector<CK_BYTE>& expected) {
        std::vector<SignCount> counts(2);
        std::vector<std::thread> threads;
        for (SignCount& count : counts)
            threads.emplace_back(
                [&, this] { count = SignUntil(m_pFunctions, m_slot, message, expected, end); });
        for (std::thread& thread : threads) thread.join();
        SignCount total;
        for (const SignCount& count : counts) {
            total.signatures += count.signatures;
            total.wrong += count.wrong;
            if (count.errors && !total.errors) total.firstError = count.firstError;
            total.errors += count.errors;
        }
        return total;
    }

    // In a child that became the user it runs as: the module loaded afresh, the key listed
    // and a login made and ended; 0 when every step answered as it should.
    int UseTheKeyOnce() {
        LoadAndInitialize();
        if (HasFatalFailure()) return 10;
        m_slot = SlotOf(kLabel);
        if (m_slot == 0) return 11;
        const CK_SESSION_HANDLE session = OpenSession(m_slot, true);
        if (HasFailure()) return 12;
        return m_pFunctions->C_Logout(session) == CKR_OK ? 0 : 13;
    }

    // In a child that became the other user: the module loaded afresh, the other user's
    // message signed in threads until end, and the counts left in the report file.
    int SignAsOtherUserUntil(std::chrono::steady_clock::time_point end) {
        LoadAndInitialize();
        if (HasFatalFailure()) return 10;
        m_slot = SlotOf(kLabel);
        if (m_slot == 0) return 11;
        OpenSession(m_slot, true);
        const SignCount count = SignInThreads(end, m_otherMessage, m_otherExpected);
        std::ofstream(ReportFile()) << count.signatures << ' ' << count.errors << ' ' << count.wrong
                                    << ' ' << count.firstError << '\n';
        return 0;
    }

    SignCount ReadSignCount() const {
        SignCount count;
        std::ifstream(ReportFile()) >> count.signatures >> count.errors >> count.wrong >>
            count.firstError;
        return count;
    }

    CK_SLOT_ID m_slot = 0;
    const std::string m_rootMessage = "signed by root";
    const std::string m_otherMessage = "signed by another user";
    std::vector<CK_BYTE> m_expected;
    std::vector<CK_BYTE> m_otherExpected;
};

using ServedKeyUsersSigning = OnEachNode<ServedKeyUsersSigningBase>;

}  // namespace

INSTANTIATE_TEST_SUITE_P(Nodes, ServedKeyUsersSigning, kUsersNodes, KeyNodeTestName);

// While this user signs, the other user locks, cuts short and writes over every object of
// the key's processes it can open: nothing crashes or hangs, and afterwards a fresh process
// signs as before.
TEST_P(ServedKeyUsersSigning, AHostileUserSpoilsTheSharedObjectsWhileAnotherSigns) {
    MakeKeyPair();
    if (HasFatalFailure()) return;
    const char* prefix = std::getenv("QXK_NAME_PREFIX");
    ASSERT_NE(prefix, nullptr);
    SignalPipe spoiling;
    ChildProcess hostile([&] {
        if (!BecomeOtherUser()) return 1;
        std::vector<int> held;
        std::mt19937 noise(7);
        bool told = false;
        while (!std::filesystem::exists(StopFile())) {
            for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
                if (entry.path().filename().string().find(prefix) == std::string::npos) continue;
                const int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
                if (fd < 0) continue;
                if (::flock(fd, LOCK_EX | LOCK_NB) == 0) held.push_back(fd);
                std::array<std::uint8_t, 256> garbage{};
                for (auto& byte : garbage) byte = static_cast<std::uint8_t>(noise());
                [[maybe_unused]] const int cut = ::ftruncate(fd, noise() % 2 ? 0 : 16);
                [[maybe_unused]] const ssize_t written =
                    ::pwrite(fd, garbage.data(), garbage.size(), 0);
                if (std::find(held.begin(), held.end(), fd) == held.end()) ::close(fd);
            }
            if (!told) spoiling.Signal();
            told = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 0;
    });
    ASSERT_TRUE(spoiling.WaitForSignal());
    LoadHere();
    if (HasFatalFailure()) return;
    const SignCount during =
        SignInThreads(std::chrono::steady_clock::now() + kShortDuration, m_rootMessage, m_expected);
    std::ofstream{StopFile()};
    ASSERT_EQ(hostile.Wait(), 0);
    EXPECT_EQ(during.wrong, 0);
    RecordProperty("signaturesWhileSpoiled", during.signatures);

    EXPECT_EQ(SignOnce(m_rootMessage), m_expected);
    // A fresh process, started as a program is, signs and verifies.
    std::ofstream(Path("message"), std::ios::binary) << m_rootMessage;
    const Output signedAfresh = Run(
        HostPrefix() + "pkcs11-tool --module '" + QXK_P11_MODULE + "' --login --pin " + kUserPin +
        " --sign --mechanism " + "SHA256-RSA-PKCS --label " + kKeyLabel + " --input-file '" +
        Path("message") + "' --output-file '" + Path("signature") + "' 2>&1");
    ASSERT_EQ(signedAfresh.status, 0) << signedAfresh.text;
    std::ifstream signature(Path("signature"), std::ios::binary);
    EXPECT_EQ(std::vector<CK_BYTE>(std::istreambuf_iterator<char>(signature), {}), m_expected);
    const Output verified =
        Run(HostPrefix() + "pkcs11-tool --module '" + QXK_P11_MODULE +
            "' --verify --mechanism SHA256-RSA-PKCS --label " + kKeyLabel + " --input-file '" +
            Path("message") + "' --signature-file '" + Path("signature") + "' 2>&1");
    EXPECT_EQ(verified.status, 0) << verified.text;
}

namespace {

// In a child of the test's user: SKF connects to the key, opens its application and verifies
// the user PIN; 0 when every step answered SAR_OK.
int VerifyWithSKF(std::string pin) {
    LoadedModule library(QXK_GM_LIBRARY);
    if (!library.Loaded()) return 20;
    auto symbol = [&library](const char* name) { return library.Symbol(name); };
    auto connect = reinterpret_cast<decltype(&SKF_ConnectDev)>(symbol("SKF_ConnectDev"));
    auto list = reinterpret_cast<decltype(&SKF_EnumApplication)>(symbol("SKF_EnumApplication"));
    auto open = reinterpret_cast<decltype(&SKF_OpenApplication)>(symbol("SKF_OpenApplication"));
    auto verify = reinterpret_cast<decltype(&SKF_VerifyPIN)>(symbol("SKF_VerifyPIN"));
    DEVHANDLE device = nullptr;
    if (connect(const_cast<LPSTR>("/dev/hidraw0"), &device) != SAR_OK) return 21;
    char names[256] = {};
    ULONG size = sizeof names;
    if (list(device, names, &size) != SAR_OK || names[0] == '\0') return 22;
    HAPPLICATION application = nullptr;
    if (open(device, names, &application) != SAR_OK) return 23;
    ULONG retries = 0;
    return verify(application, USER_TYPE, pin.data(), &retries) == SAR_OK ? 0 : 24;
}

}  // namespace

// Another user, whom the node lets in, takes the card elsewhere (the MF, no login) and writes
// into the facts, well formed, that the application is current and logged in, on a COS of
// the other generation. A fresh process of this user, through either library, still selects
// the application and verifies the right PIN in the key's own command form.
TEST_P(ServedKeyUsersSigning, FactsAnotherUserFalsifiedLeadNoLoginAstray) {
    MakeKeyPair();
    if (HasFatalFailure()) return;
    SignalPipe lieAgain;
    SignalPipe lied;
    ChildProcess liar([&] {
        if (!BecomeOtherUser()) return 1;
        LoadAndInitialize();
        m_slot = SlotOf(kLabel);
        if (HasFailure() || m_slot == 0) return 2;
        OpenSession(m_slot, true);
        if (HasFailure() || SignOnce(m_otherMessage) != m_otherExpected) return 2;
        const int fd = OpenFacts("/dev/hidraw0");
        CardFactsLayout loggedIn{};
        if (fd < 0 || !ReadFacts(fd, &loggedIn) || loggedIn.userLogin != 1) return 3;
        for (int round = 0; round < 2; ++round) {
            if (round > 0 && !lieAgain.WaitForSignal()) return 4;
            CardFactsLayout facts{};
            if (!SendEach("/dev/hidraw0", {{0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00},
                                           {0x80, 0xC2, 0x00, 0x00, 0x00}}) ||
                !ReadFacts(fd, &facts))
                return 5;
            facts.exchangeCount += 7;
            facts.currentDF = loggedIn.currentDF;
            facts.userLogin = 1;
            facts.versionBytes[0] = 0x02;
            facts.versionBytes[1] = 0x01;
            facts.compileDate[0] = 0x20;
            facts.compileDate[1] = 0x19;
            if (!WriteFacts(fd, facts)) return 6;
            lied.Signal();
        }
        while (!std::filesystem::exists(StopFile()))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return 0;
    });
    ASSERT_TRUE(lied.WaitForSignal()) << "the other user's process ended: " << liar.Wait();

    std::size_t mark = Commands(0).size();
    ChildProcess pkcs11([this] {
        LoadAndInitialize();
        m_slot = SlotOf(kLabel);
        if (HasFailure() || m_slot == 0) return 10;
        OpenSession(m_slot, true);
        if (HasFailure()) return 11;
        return SignOnce(m_rootMessage) == m_expected ? 0 : 12;
    });
    EXPECT_EQ(pkcs11.Wait(), 0) << "PKCS#11 logs in and signs";
    const auto sentSince = [this](std::size_t from, const char* header) {
        const std::vector<std::string> sent = Commands(0);
        return std::any_of(sent.begin() + static_cast<std::ptrdiff_t>(from), sent.end(),
                           [header](const std::string& c) { return c.rfind(header, 0) == 0; });
    };
    EXPECT_TRUE(sentSince(mark, "00 A4")) << "PKCS#11 selects";
    EXPECT_TRUE(sentSince(mark, "80 18 00 01")) << "PKCS#11 verifies in the key's form";

    lieAgain.Signal();
    ASSERT_TRUE(lied.WaitForSignal()) << "the other user's process ended: " << liar.Wait();
    mark = Commands(0).size();
    ChildProcess skf([] { return VerifyWithSKF(kUserPin); });
    EXPECT_EQ(skf.Wait(), 0) << "SKF verifies the PIN";
    EXPECT_TRUE(sentSince(mark, "00 A4")) << "SKF selects";
    EXPECT_TRUE(sentSince(mark, "80 18 00 01")) << "SKF verifies in the key's form";

    std::ofstream{StopFile()};
    EXPECT_EQ(liar.Wait(), 0);
}

namespace {

// What the other user does to the card between two calls of this process's.
enum class Meddling { ReplaysTheFacts, MakesAnApplication };

std::string MeddlingName(const testing::TestParamInfo<std::tuple<KeyNode, Meddling>>& info) {
    return KeyNodeName(std::get<0>(info.param)) +
           (std::get<1>(info.param) == Meddling::ReplaysTheFacts ? "ReplaysTheFacts"
                                                                 : "MakesAnApplication");
}

// In a child of another user: an SKF application of its own, whose user it logs in, which
// leaves its DF current and the card's login standing for it.
int MakeAnSkfApplication() {
    LoadedModule library(QXK_GM_LIBRARY);
    if (!library.Loaded()) return 20;
    auto connect = reinterpret_cast<decltype(&SKF_ConnectDev)>(library.Symbol("SKF_ConnectDev"));
    auto create =
        reinterpret_cast<decltype(&SKF_CreateApplication)>(library.Symbol("SKF_CreateApplication"));
    auto verify = reinterpret_cast<decltype(&SKF_VerifyPIN)>(library.Symbol("SKF_VerifyPIN"));
    DEVHANDLE device = nullptr;
    if (connect(const_cast<LPSTR>("/dev/hidraw0"), &device) != SAR_OK) return 21;
    HAPPLICATION application = nullptr;
    if (create(device, const_cast<LPSTR>("theirs"), const_cast<LPSTR>("SO-12345"), 10,
               const_cast<LPSTR>("THEIRS-246"), 10, SECURE_ANYONE_ACCOUNT, &application) != SAR_OK)
        return 22;
    ULONG retries = 0;
    return verify(application, USER_TYPE, const_cast<LPSTR>("THEIRS-246"), &retries) == SAR_OK ? 0
                                                                                               : 23;
}

// In a child of the other user: saves the facts, uses the key in an application of its own
// and writes back what it saved, the count this user's process last saw among it.
int ReplayTheFacts() {
    const int fd = OpenFacts("/dev/hidraw0");
    CardFactsLayout saved{};
    if (fd < 0 || !ReadFacts(fd, &saved) || saved.userLogin != 1) return 2;
    if (const int made = MakeAnSkfApplication(); made != 0) return made;
    return WriteFacts(fd, saved) ? 0 : 4;
}

class ServedKeyUsersMeddling : public ServedKeyUsersSigningBase,
                               public testing::WithParamInterface<std::tuple<KeyNode, Meddling>> {
protected:
    KeyNode Node() const override { return std::get<0>(GetParam()); }
    Meddling Meddles() const { return std::get<1>(GetParam()); }
};

}  // namespace

// This process is logged in and idle while another user of the node meddles with the card:
// it replays the facts this process last saw, or (let in by an access list only now, whose
// processes meet other facts) makes and destroys an object of the token and makes an
// application of its own. This process's next private object and signature are still its
// token's, and it lists its own object, not the destroyed one: a count that another user may
// write, or that the node's former users keep, spares no selection.
TEST_P(ServedKeyUsersMeddling, ThisUsersNextWriteAndSignatureStayInItsApplication) {
    MakeKeyPair();
    if (HasFatalFailure()) return;
    LoadHere();
    if (HasFatalFailure()) return;
    ASSERT_EQ(SignOnce(m_rootMessage), m_expected);
    if (Node() == KeyNode::RootAlone) {
        ASSERT_TRUE(GrantUser("/dev/hidraw0", OtherUser::kUid));
    }

    ChildProcess other([this] {
        if (!BecomeOtherUser()) return 1;
        if (Meddles() == Meddling::ReplaysTheFacts) return ReplayTheFacts();
        const int made = MakeAndDestroyData("theirs");
        return made != 0 ? made : MakeAnSkfApplication();
    });
    ASSERT_EQ(other.Wait(), 0);
    EXPECT_EQ(CreatePrivateData("own"), CKR_OK);
    EXPECT_EQ(SignOnce(m_rootMessage), m_expected);
    EXPECT_TRUE(ListsData("own"));
    EXPECT_FALSE(ListsData("theirs")) << "the object the other user destroyed";
    ExpectAFreshProcessListsData("own");
}

// This user logs out and in again in a loop while the other user's process, logged in with
// the same PIN, signs in threads: the other's calls answer as a logged-in process's,
// whatever the card's login was a moment before.
TEST_P(ServedKeyUsersSigning, AnotherUsersLogoutsLeaveThisUsersProcessLoggedIn) {
    MakeKeyPair();
    if (HasFatalFailure()) return;
    const auto end = std::chrono::steady_clock::now() + kShortDuration;
    ChildProcess other([&] { return BecomeOtherUser() ? SignAsOtherUserUntil(end) : 1; });
    LoadHere();
    if (HasFatalFailure()) return;
    const CK_SESSION_HANDLE session = OpenSession(m_slot, false);
    std::string pin = kUserPin;
    int failed = 0;
    while (std::chrono::steady_clock::now() < end) {
        failed += m_pFunctions->C_Logout(session) != CKR_OK;
        failed +=
            m_pFunctions->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()),
                                  pin.size()) != CKR_OK;
    }
    ASSERT_EQ(other.Wait(), 0) << "the other user's process";
    const SignCount others = ReadSignCount();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(others.errors, 0) << "first: 0x" << std::hex << others.firstError;
    EXPECT_EQ(others.wrong, 0);
    EXPECT_GT(others.signatures, 0);
}

INSTANTIATE_TEST_SUITE_P(Users, ServedKeyUsersMeddling,
                         testing::Values(std::tuple(KeyNode::ModeShared, Meddling::ReplaysTheFacts),
                                         std::tuple(KeyNode::SeatRule, Meddling::ReplaysTheFacts),
                                         std::tuple(KeyNode::RootAlone,
                                                    Meddling::MakesAnApplication)),
                         MeddlingName);

namespace {

// A user the seat's access list did not name when the seat user's programs started.
constexpr uid_t kLateUser = 4243;

class ServedKeySeatUser : public ServedKeyUsersSigningBase {
protected:
    KeyNode Node() const override { return KeyNode::SeatRule; }

    void SetUp() override {
        ServedKeyUsersSigningBase::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(m_lateUser.MakeFolders(Folder()));
    }

    OtherUser m_lateUser{kLateUser};
};

}  // namespace

// The facts of the udev rule's node are the seat user's alone (and root's): its logged-in
// process's C_SignInit sends the key nothing, and its signature only the signature's own
// commands, three for an RSA-1024 key, as on a node of root's alone.
TEST_F(ServedKeySeatUser, ItsSignatureSendsOnlyTheSignaturesCommands) {
    MakeKeyPair();
    if (HasFatalFailure()) return;
    SignalPipe stepped;
    SignalPipe go;
    ChildProcess seat([&] {
        if (!BecomeOtherUser()) return 1;
        LoadHere();
        if (HasFailure() || SignOnce(m_otherMessage) != m_otherExpected) return 2;
        const CK_SESSION_HANDLE session = OpenSession(m_slot, false);
        const CK_OBJECT_HANDLE key = Find(session, CKO_PRIVATE_KEY, kKeyLabel).at(0);
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        std::vector<CK_BYTE> data(m_otherMessage.begin(), m_otherMessage.end());
        std::vector<CK_BYTE> signature(kSignatureSize);
        CK_ULONG length = signature.size();
        stepped.Signal();
        if (!go.WaitForSignal() || m_pFunctions->C_SignInit(session, &mechanism, key) != CKR_OK)
            return 3;
        stepped.Signal();
        if (!go.WaitForSignal() || m_pFunctions->C_Sign(session, data.data(), data.size(),
                                                        signature.data(), &length) != CKR_OK)
            return 4;
        stepped.Signal();
        return signature == m_otherExpected ? 0 : 5;
    });
    std::vector<std::size_t> marks;
    for (int step = 0; step < 3; ++step) {
        ASSERT_TRUE(stepped.WaitForSignal()) << "the seat user's process ended: " << seat.Wait();
        marks.push_back(Commands(0).size());
        if (step < 2) go.Signal();
    }
    EXPECT_EQ(seat.Wait(), 0);
    EXPECT_EQ(marks[1] - marks[0], 0u) << "C_SignInit";
    EXPECT_EQ(marks[2] - marks[1], 3u) << "C_Sign";
}

// The seat user's process is logged in and idle when the node's access list lets another
// user in, who makes and destroys an object of the token and makes an SKF application of its
// own. The seat user's next private object and signature are still its token's, and it lists
// its own object, not the destroyed one: the facts the seat user alone could write until
// then spare no selection once another user may write them.
TEST_F(ServedKeySeatUser, ItsNextWriteAndSignatureStayInItsApplicationOnceAnotherIsLetIn) {
    MakeKeyPair();
    if (HasFatalFailure()) return;
    SignalPipe loggedIn;
    SignalPipe meddled;
    ChildProcess seat([&] {
        if (!BecomeOtherUser()) return 1;
        LoadHere();
        if (HasFailure() || SignOnce(m_otherMessage) != m_otherExpected) return 2;
        loggedIn.Signal();
        if (!meddled.WaitForSignal()) return 3;
        if (CreatePrivateData("seat's") != CKR_OK) return 4;
        if (SignOnce(m_otherMessage) != m_otherExpected) return 5;
        return ListsData("seat's") && !ListsData("theirs") ? 0 : 6;
    });
    ASSERT_TRUE(loggedIn.WaitForSignal()) << "the seat user's process ended: " << seat.Wait();
    ASSERT_TRUE(GrantUsers("/dev/hidraw0", {OtherUser::kUid, kLateUser}));
    ChildProcess late([this] {
        if (!m_lateUser.Become()) return 1;
        const int made = MakeAndDestroyData("theirs");
        return made != 0 ? made : MakeAnSkfApplication();
    });
    ASSERT_EQ(late.Wait(), 0);
    meddled.Signal();
    EXPECT_EQ(seat.Wait(), 0);
    ExpectAFreshProcessListsData("seat's");
}

namespace {

// Whose process used the key first, and so made the key's shared objects.
enum class FirstUser { Other, This };

class ServedKeyUsersFirst : public ServedKeyUsersSigningBase,
                            public testing::WithParamInterface<std::tuple<KeyNode, FirstUser>> {
protected:
    KeyNode Node() const override { return std::get<0>(GetParam()); }
    FirstUser First() const { return std::get<1>(GetParam()); }
};

}  // namespace

// One user's process uses the key first; this user's processes then make the key pair and
// sign while a fresh process of the other user signs too: each lists the key, and every
// signature is the key's own over its user's message.
TEST_P(ServedKeyUsersFirst, EveryUserSignsWhoeverMadeTheSharedObjects) {
    ChildProcess first([this] {
        if (First() == FirstUser::Other && !BecomeOtherUser()) return 1;
        return UseTheKeyOnce();
    });
    ASSERT_EQ(first.Wait(), 0) << "the first process";
    MakeKeyPair();
    if (HasFatalFailure()) return;
    const auto end = std::chrono::steady_clock::now() + kShortDuration;
    ChildProcess other([&] { return BecomeOtherUser() ? SignAsOtherUserUntil(end) : 1; });
    LoadHere();
    if (HasFatalFailure()) return;
    const SignCount own = SignInThreads(end, m_rootMessage, m_expected);
    ASSERT_EQ(other.Wait(), 0) << "the other user's fresh process";
    const SignCount others = ReadSignCount();
    for (const SignCount* count : {&own, &others}) {
        const char* whose = count == &own ? "this user's" : "the other user's";
        EXPECT_EQ(count->errors, 0) << whose << " first: 0x" << std::hex << count->firstError;
        EXPECT_EQ(count->wrong, 0) << whose;
        EXPECT_GT(count->signatures, 0) << whose;
    }
}

INSTANTIATE_TEST_SUITE_P(Users, ServedKeyUsersFirst,
                         testing::Combine(kUsersNodes,
                                          testing::Values(FirstUser::Other, FirstUser::This)),
                         [](const testing::TestParamInfo<std::tuple<KeyNode, FirstUser>>& info) {
                             return (std::get<1>(info.param) == FirstUser::Other
                                         ? "AnotherUserFirstOn"
                                         : "ThisUserFirstOn") +
                                    KeyNodeName(std::get<0>(info.param));
                         });

// One user signs in a loop while another starts short processes on the same key: each of
// them finds the token and opens a session, whatever the signer selected in between.
TEST_P(ServedKeyUsers, ShortProcessesOfAnotherUserSeeTheTokenWhileOneSigns) {
    SignalPipe started;
    ChildProcess other([&] { return StartShortProcessesAsAnotherUser(&started); });
    ASSERT_TRUE(other.Started());
    ASSERT_TRUE(started.WaitForSignal()) << "the other user's process ended: " << other.Wait();

    LoadAndInitialize();
    const CK_SLOT_ID slot = SlotOf(kLabel);
    ASSERT_NE(slot, 0u);
    const CK_SESSION_HANDLE session = OpenSession(slot, true);
    const CK_OBJECT_HANDLE key = GenerateRSAPair(session, 1024, "signer").second;
    ASSERT_NE(key, 0u);
    int signatures = 0;
    int errors = 0;
    const auto end = std::chrono::steady_clock::now() + kStartsDuration;
    while (std::chrono::steady_clock::now() < end) {
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_BYTE data[] = "signed while another user starts processes";
        CK_BYTE signature[128];
        CK_ULONG length = sizeof signature;
        CK_RV rv = m_pFunctions->C_SignInit(session, &mechanism, key);
        if (rv == CKR_OK) rv = m_pFunctions->C_Sign(session, data, sizeof data, signature, &length);
        ++(rv == CKR_OK ? signatures : errors);
    }
    std::ofstream{StopFile()};
    ASSERT_EQ(other.Wait(), 0);

    const OtherUserReport report = ReadReport();
    EXPECT_EQ(errors, 0);
    EXPECT_GT(signatures, 0);
    EXPECT_GT(report.shortProcesses, 0);
    EXPECT_EQ(report.failedShortProcesses, 0) << ShortProcessOutput();
    RecordProperty("shortProcesses", report.shortProcesses);
}

namespace {

constexpr int kPairsPerProcess = 12;

using KeyPairHandles = std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE>;  // public, private

// What a process that makes key pairs counted, one line of numbers in its report file.
struct PairCount {
    int made = 0;
    int unusable = 0;  // made, yet not signed with, not verified or not destroyed
    CK_RV firstUseError = CKR_OK;
};

// How a process makes a pair on the key.
enum class PairWay { Generated, Imported };

class ServedKeyUsersPairs : public ServedKeyUsersBase,
                            public testing::WithParamInterface<std::tuple<KeyNode, PairWay>> {
protected:
    KeyNode Node() const override { return std::get<0>(GetParam()); }

    // In the other user's folder, which both makers may write.
    std::string PairReport(const std::string& maker) const {
        return m_otherUser.Folder() + "/" + maker + ".pairs";
    }

    CK_RV SignAndVerify(CK_SESSION_HANDLE session, KeyPairHandles pair,
                        const std::string& message) {
        return SignAndVerifyWithOpenSsl(m_pFunctions, session, pair, message, kSignatureSize);
    }

    // A pair OpenSSL made, written to the key half by half; zero handles when the key took
    // none.
    KeyPairHandles Import(CK_SESSION_HANDLE session, const std::string& label) {
        asym::RsaParts parts = asym::PartsOf(asym::NewRsa(1024).get());
        std::string text = label;
        CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY, publicClass = CKO_PUBLIC_KEY;
        CK_KEY_TYPE rsa = CKK_RSA;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE privateKey[] = {
            {CKA_CLASS, &privateClass, sizeof privateClass},
            {CKA_KEY_TYPE, &rsa, sizeof rsa},
            {CKA_TOKEN, &yes, sizeof yes},
            {CKA_PRIVATE, &yes, sizeof yes},
            {CKA_SIGN, &yes, sizeof yes},
            {CKA_LABEL, text.data(), text.size()},
            {CKA_MODULUS, parts.n.data(), parts.n.size()},
            {CKA_PUBLIC_EXPONENT, parts.e.data(), parts.e.size()},
            {CKA_PRIVATE_EXPONENT, parts.d.data(), parts.d.size()},
            {CKA_PRIME_1, parts.p.data(), parts.p.size()},
            {CKA_PRIME_2, parts.q.data(), parts.q.size()},
            {CKA_EXPONENT_1, parts.dP.data(), parts.dP.size()},
            {CKA_EXPONENT_2, parts.dQ.data(), parts.dQ.size()},
            {CKA_COEFFICIENT, parts.qInv.data(), parts.qInv.size()},
        };
        CK_ATTRIBUTE publicKey[] = {
            {CKA_CLASS, &publicClass, sizeof publicClass},
            {CKA_KEY_TYPE, &rsa, sizeof rsa},
            {CKA_TOKEN, &yes, sizeof yes},
            {CKA_VERIFY, &yes, sizeof yes},
            {CKA_LABEL, text.data(), text.size()},
            {CKA_MODULUS, parts.n.data(), parts.n.size()},
            {CKA_PUBLIC_EXPONENT, parts.e.data(), parts.e.size()},
        };
        KeyPairHandles pair{0, 0};
        if (m_pFunctions->C_CreateObject(session, privateKey, std::size(privateKey),
                                         &pair.second) != CKR_OK ||
            m_pFunctions->C_CreateObject(session, publicKey, std::size(publicKey), &pair.first) !=
                CKR_OK)
            return {0, 0};
        return pair;
    }

    KeyPairHandles MakePair(CK_SESSION_HANDLE session, const std::string& label) {
        return std::get<1>(GetParam()) == PairWay::Generated ? GenerateRSAPair(session, 1024, label)
                                                             : Import(session, label);
    }

    // In a child that became the user it runs as, started at go: the module loaded afresh
    // and logged in, then pairs made one after another, each signed with and destroyed.
    int MakeUseAndDestroyPairs(const std::string& maker, SignalPipe* go) {
        LoadAndInitialize();
        if (HasFatalFailure()) return 10;
        const CK_SLOT_ID slot = SlotOf(kLabel);
        if (slot == 0) return 11;
        const CK_SESSION_HANDLE session = OpenSession(slot, true);
        if (HasFailure()) return 12;
        if (!go->WaitForSignal()) return 13;
        PairCount count;
        for (int i = 0; i < kPairsPerProcess; ++i) {
            const std::string label = maker + std::to_string(i);
            const KeyPairHandles pair = MakePair(session, label);
            if (pair.first == 0 || pair.second == 0) continue;
            ++count.made;
            CK_RV rv = SignAndVerify(session, pair, "signed by " + label);
            if (rv == CKR_OK) rv = m_pFunctions->C_DestroyObject(session, pair.second);
            if (rv != CKR_OK && count.unusable++ == 0) count.firstUseError = rv;
        }
        std::ofstream(PairReport(maker))
            << count.made << ' ' << count.unusable << ' ' << count.firstUseError << '\n';
        return 0;
    }

    PairCount ReadPairCount(const std::string& maker) const {
        PairCount count;
        std::ifstream(PairReport(maker)) >> count.made >> count.unusable >> count.firstUseError;
        return count;
    }
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Ways, ServedKeyUsersPairs,
                         testing::Values(std::tuple(KeyNode::ModeShared, PairWay::Generated),
                                         std::tuple(KeyNode::SeatRule, PairWay::Generated),
                                         std::tuple(KeyNode::ModeShared, PairWay::Imported)),
                         [](const testing::TestParamInfo<ServedKeyUsersPairs::ParamType>& info) {
                             return std::string(std::get<1>(info.param) == PairWay::Generated
                                                    ? "Generated"
                                                    : "Imported") +
                                    "On" + KeyNodeName(std::get<0>(info.param));
                         });

// Root and another user make (generate, or write OpenSSL's), use and destroy key pairs at
// the same time: every pair the key took for a process is one that process signs with
// (OpenSSL checks the signature) and destroys.
TEST_P(ServedKeyUsersPairs, EveryPairMadeWhileAnotherUserMakesPairsWorks) {
    SignalPipe go;
    ChildProcess root([&] { return MakeUseAndDestroyPairs("root", &go); });
    ChildProcess other(
        [&] { return BecomeOtherUser() ? MakeUseAndDestroyPairs("other", &go) : 2; });
    ASSERT_TRUE(root.Started() && other.Started());
    go.Signal();
    go.Signal();
    ASSERT_EQ(root.Wait(), 0);
    ASSERT_EQ(other.Wait(), 0);
    for (const char* maker : {"root", "other"}) {
        const PairCount count = ReadPairCount(maker);
        EXPECT_EQ(count.made, kPairsPerProcess) << maker;
        EXPECT_EQ(count.unusable, 0)
            << maker << "'s first error: 0x" << std::hex << count.firstUseError;
    }
}

// A pair whose private half was destroyed leaves its container free with its name, as a
// stopped making does; the login of another user whose process listed the token then must
// not take that container for unfinished once this user made a pair in it.
TEST_P(ServedKeyUsersPairs, AnotherUsersLoginLeavesAPairMadeSinceItsProcessListedTheToken) {
    SignalPipe ready, listed, go;
    ChildProcess other([&] {
        if (!BecomeOtherUser() || !ready.WaitForSignal()) return 2;
        LoadAndInitialize();
        const CK_SLOT_ID slot = SlotOf(kLabel);
        const CK_SESSION_HANDLE session = slot == 0 ? 0 : OpenSession(slot, false);
        CK_OBJECT_HANDLE found[16];
        CK_ULONG count = 0;
        if (HasFailure() || m_pFunctions->C_FindObjectsInit(session, nullptr, 0) != CKR_OK ||
            m_pFunctions->C_FindObjects(session, found, std::size(found), &count) != CKR_OK ||
            m_pFunctions->C_FindObjectsFinal(session) != CKR_OK)
            return 3;
        listed.Signal();
        if (!go.WaitForSignal()) return 4;
        std::string pin = kUserPin;
        return m_pFunctions->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()),
                                     pin.size()) == CKR_OK
                   ? 0
                   : 5;
    });
    ASSERT_TRUE(other.Started());
    LoadAndInitialize();
    const CK_SLOT_ID slot = SlotOf(kLabel);
    ASSERT_NE(slot, 0u);
    const CK_SESSION_HANDLE session = OpenSession(slot, true);
    const KeyPairHandles destroyed = MakePair(session, "destroyed");
    ASSERT_NE(destroyed.second, 0u);
    ASSERT_EQ(m_pFunctions->C_DestroyObject(session, destroyed.second), CKR_OK);
    ready.Signal();
    ASSERT_TRUE(listed.WaitForSignal());
    const KeyPairHandles made = MakePair(session, "made");
    ASSERT_NE(made.second, 0u);
    go.Signal();
    ASSERT_EQ(other.Wait(), 0);
    EXPECT_EQ(SignAndVerify(session, made, "signed after the other user's login"), CKR_OK);
}

namespace {

constexpr const char* kSecondLabel = "Second";

// What the key at path answers to the identity commands, as the facts keep it.
bool AskIdentity(const char* path, CardFactsLayout* facts) {
    IDevice* device = nullptr;
    if (IDevice::CreateIDevice(path, 0, 0, &device) != QXR_OK) return false;
    struct Asked {
        std::array<std::uint8_t, 5> command;
        std::uint8_t* answer;
        std::uint32_t capacity;
        std::uint32_t* length;
    };
    std::uint32_t versionLength = 0;
    std::uint32_t dateLength = 0;
    const Asked asked[] = {
        {{0x80, 0x32, 0x00, 0x04, 0x00}, facts->versionBytes, 4, &versionLength},
        {{0x80, 0x32, 0x00, 0x05, 0x00}, facts->compileDate, 4, &dateLength},
        {{0x80, 0x32, 0x00, 0x00, 0x31},
         facts->serialRecord,
         kKeptSerialRecordSize,
         &facts->serialRecordLength},
    };
    bool answered = true;
    for (const Asked& ask : asked) {
        std::array<std::uint8_t, 256> reply{};
        std::uint32_t length = reply.size();
        answered = answered &&
                   device->SendAPDU(ask.command.data(), ask.command.size(), reply.data(), &length,
                                    1) == QXR_OK &&
                   length <= ask.capacity;
        if (!answered) break;
        std::copy_n(reply.begin(), length, ask.answer);
        *ask.length = length;
    }
    device->Release();
    return answered;
}

// A second key beside the first, with a PIN of its own.
class ServedKeyUsersTwoKeysBase : public ServedKeyUsersSigningBase {
protected:
    static constexpr const char* kSecondPin = "OTHER-4321";

    void SetUp() override {
        ServedKeyUsersSigningBase::SetUp();
        if (IsSkipped()) return;
        ServeKey(1, kSecondLabel, NodeOptions(Node()));
        ChildProcess changer([this] {
            LoadAndInitialize();
            const CK_SESSION_HANDLE session = OpenSession(SlotOf(kSecondLabel), false);
            std::string oldPin = kUserPin;
            std::string newPin = kSecondPin;
            const CK_RV rv = m_pFunctions->C_SetPIN(
                session, reinterpret_cast<CK_UTF8CHAR*>(oldPin.data()), oldPin.size(),
                reinterpret_cast<CK_UTF8CHAR*>(newPin.data()), newPin.size());
            return rv == CKR_OK && !HasFailure() ? 0 : 1;
        });
        ASSERT_EQ(changer.Wait(), 0) << "the second key's PIN changed";
    }

    std::string TokenSerial(CK_SLOT_ID slot) {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(m_pFunctions->C_GetTokenInfo(slot, &info), CKR_OK);
        return {reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber};
    }
};

using ServedKeyUsersTwoKeys = OnEachNode<ServedKeyUsersTwoKeysBase>;

}  // namespace

INSTANTIATE_TEST_SUITE_P(Nodes, ServedKeyUsersTwoKeys, kUsersNodes, KeyNodeTestName);

// Another user, whose process lists both keys and so holds their card facts, writes the first
// key's serial-number record into the second key's facts. This user's process logs in on the
// first key, whose records fill this user's caches, and lists the second as the facts tell,
// which asks the key who it is: the token made by the first key's serial ends rather than
// turning into the second key's under the first key's slot. A fresh process of this user finds
// each key as one token, the second by what the key answered: the login with the second key's
// PIN works, the first key's objects are not found there, and the process on the first key
// goes on signing.
TEST_P(ServedKeyUsersTwoKeys, ASerialWrittenIntoTheFactsLeadsNoProcessToAnotherKeysRecords) {
    MakeKeyPair();
    if (HasFatalFailure()) return;
    SignalPipe forged;
    ChildProcess hostile([&] {
        if (!BecomeOtherUser()) return 1;
        LoadAndInitialize();
        if (HasFailure() || SlotOf(kLabel) == 0 || SlotOf(kSecondLabel) == 0) return 2;
        // Held by this process's tokens, the second key's facts get the first key's identity.
        const int second = OpenFacts("/dev/hidraw1");
        CardFactsLayout facts{};
        if (second < 0 || !ReadFacts(second, &facts) || !AskIdentity("/dev/hidraw0", &facts))
            return 3;
        if (!WriteFacts(second, facts)) return 4;
        forged.Signal();
        while (!std::filesystem::exists(StopFile()))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return 0;
    });
    ASSERT_TRUE(forged.WaitForSignal()) << "the other user's process ended: " << hostile.Wait();
    const std::size_t mark = Commands(1).size();

    SignalPipe loggedIn;
    ChildProcess keeper([&] {
        LoadHere();
        if (HasFailure() || SignOnce(m_rootMessage) != m_expected) return 1;
        // The second key's slot, listed by the first key's serial: its token ends at the
        // call that asks the key who it is, and no token of the slot answers afterwards.
        CK_SLOT_ID slots[4] = {};
        CK_ULONG count = std::size(slots);
        if (m_pFunctions->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count != 2) return 2;
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_TOKEN_INFO info{};
            for (int call = 0; call < 2 && slots[i] != m_slot; ++call)
                if (m_pFunctions->C_GetTokenInfo(slots[i], &info) == CKR_OK) return 4;
        }
        loggedIn.Signal();
        while (!std::filesystem::exists(StopFile()))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return SignOnce(m_rootMessage) == m_expected ? 0 : 3;
    });
    ASSERT_TRUE(loggedIn.WaitForSignal()) << "the keeper ended: " << keeper.Wait();

    LoadAndInitialize();
    // Each key is one token: the slot listed by the first key's serial as the facts told
    // answers no token, once the key said who it is.
    CK_SLOT_ID slots[4] = {};
    CK_ULONG count = std::size(slots);
    ASSERT_EQ(m_pFunctions->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    std::vector<std::string> labels;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_TOKEN_INFO info{};
        if (m_pFunctions->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
        std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
        labels.push_back(label.erase(label.find_last_not_of(' ') + 1));
    }
    EXPECT_THAT(labels, testing::UnorderedElementsAre(kLabel, kSecondLabel));
    const CK_SLOT_ID first = SlotOf(kLabel);
    const CK_SLOT_ID second = SlotOf(kSecondLabel);
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    const CK_SESSION_HANDLE session = OpenSession(second, false);
    std::string pin = kSecondPin;
    EXPECT_EQ(m_pFunctions->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()),
                                    pin.size()),
              CKR_OK);
    EXPECT_TRUE(Find(session, CKO_PRIVATE_KEY, kKeyLabel).empty())
        << "the first key's objects are listed on the second";
    const std::vector<std::string> sent = Commands(1);
    EXPECT_NE(std::find_if(sent.begin() + static_cast<std::ptrdiff_t>(mark), sent.end(),
                           [](const std::string& c) { return c.rfind("80 32 00 00", 0) == 0; }),
              sent.end())
        << "the second key is asked who it is";
    EXPECT_NE(TokenSerial(second), TokenSerial(first));

    std::ofstream{StopFile()};
    EXPECT_EQ(keeper.Wait(), 0) << "the process on the first key signs on";
    EXPECT_EQ(hostile.Wait(), 0);
}

namespace {

constexpr uid_t kSquatter = 4242;

// Whose names another user takes.
enum class Victim { Root, OtherUser };

class ServedKeyUsersSquatted : public ServedKeyUsersBase,
                               public testing::WithParamInterface<Victim> {
protected:
    // The node as the seat's udev rule leaves it, which the other user may open too.
    KeyNode Node() const override { return KeyNode::SeatRule; }

    uid_t VictimUid() const { return GetParam() == Victim::Root ? 0 : OtherUser::kUid; }

    // In a child: the victim, without a login session.
    bool BecomeVictim() const {
        ::unsetenv("XDG_RUNTIME_DIR");
        return GetParam() == Victim::Root || BecomeOtherUser();
    }

    // Lists the key, logs in, makes a key pair and signs with pkcs11-tool, and signs with
    // SM2 through the SKF library; the key's public keys check the signatures. Stops at the
    // first command that fails, with its output.
    std::string ListLogInAndSign(const std::string& work) const {
        const std::string p11 = HostPrefix() + "pkcs11-tool --module '" + QXK_P11_MODULE + "' ";
        const std::string login = std::string("--login --pin ") + kUserPin + " ";
        std::ofstream(work + "/message") << "signed under squatted names";
        for (const std::string& command : {
                 p11 + "-L",
                 p11 + login + "-O",
                 p11 + login + "--keypairgen --key-type rsa:1024 --id 51 --label squatted",
                 p11 + login + "--sign --mechanism SHA256-RSA-PKCS --id 51 --input-file '" + work +
                     "/message' --output-file '" + work + "/rsa.sig'",
                 p11 + "--read-object --type pubkey --id 51 --output-file '" + work + "/rsa.der'",
                 "openssl dgst -sha256 -verify '" + work + "/rsa.der' -keyform DER -signature '" +
                     work + "/rsa.sig' '" + work + "/message'",
                 HostPrefix() + "'" + QXK_SKFDEMO_PROGRAM + "' '" + QXK_GM_LIBRARY + "' " + kSoPin +
                     " " + kUserPin + " '" + work + "/message' '" + work + "/sm2.pem' '" + work +
                     "/sm2.sig'",
                 "openssl dgst -sm3 -verify '" + work +
                     "/sm2.pem' -sigopt distid:1234567812345678 -signature '" + work +
                     "/sm2.sig' '" + work + "/message'",
             }) {
            const Output run = Run(command + " 2>&1");
            if (run.status != 0) return command + ":\n" + run.text;
        }
        return "";
    }
};

// The files a first run of the victim left in /dev/shm, below it or beside its folder.
std::vector<std::filesystem::path> SharedMemoryFiles() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator("/dev/shm"))
        if (entry.is_regular_file()) files.push_back(entry.path());
    return files;
}

// The folders in /tmp that the victim's processes once made.
std::vector<std::string> OldFoldersInTmp(uid_t victim) {
    return {"/tmp/qxk40652-" + std::to_string(victim), "/tmp/qxk40652"};
}

// Every name the victim's processes make, as they were named before and as they are named
// now: its object folder and the files in it, the older names of those files beside it, the
// key's shared facts, and the folders once used in /tmp.
bool Squat(uid_t victim, const std::vector<std::filesystem::path>& made) {
    const std::string folder = "/dev/shm/qxk40652." + std::to_string(victim);
    std::vector<std::string> files;
    for (const auto& path : made) {
        if (path.parent_path() == folder)
            files.push_back(folder + "." + path.filename().string());
        else if (path.parent_path() == "/dev/shm")
            files.push_back(path.string());
    }
    std::vector<std::string> folders = OldFoldersInTmp(victim);
    folders.push_back(folder);
    for (const std::string& name : folders)
        if (::mkdir(name.c_str(), 0777) != 0 || ::chmod(name.c_str(), 0777) != 0) return false;
    for (const auto& path : made)
        if (path.parent_path() == folder) files.push_back(path.string());
    for (const std::string& name : files) {
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        ::close(fd);
    }
    return true;
}

}  // namespace

// Another user, with no access to the key, made every name the victim's processes would make
// before any of them ran: the victim's fresh processes, without a login session, still list
// the key, log in and sign through PKCS#11 and through SKF, with their objects in a place of
// the victim's own.
TEST_P(ServedKeyUsersSquatted, AVictimOfSquattedNamesListsLogsInAndSigns) {
    const std::string work = Folder() + "/victim";
    ASSERT_TRUE(std::filesystem::create_directory(work));
    ASSERT_EQ(::chown(work.c_str(), VictimUid(), VictimUid()), 0);
    ChildProcess isolated([&] {
        if (!IsolateUserObjects(Folder(), {{0, "/root"}, {OtherUser::kUid, m_otherUser.Folder()}}))
            return 1;
        // A first run shows what the victim's processes make.
        ChildProcess first([&] {
            if (!BecomeVictim()) return 1;
            return Run(HostPrefix() + "pkcs11-tool --module '" + QXK_P11_MODULE +
                       "' --login --pin " + kUserPin + " -O >/dev/null 2>&1")
                .status;
        });
        if (first.Wait() != 0) return 2;
        const std::vector<std::filesystem::path> made = SharedMemoryFiles();
        if (made.empty()) return 3;
        for (const auto& entry : std::filesystem::directory_iterator("/dev/shm"))
            std::filesystem::remove_all(entry.path());
        ChildProcess squatter([&] {
            return ::setgroups(0, nullptr) == 0 && ::setgid(kSquatter) == 0 &&
                           ::setuid(kSquatter) == 0 && Squat(VictimUid(), made)
                       ? 0
                       : 1;
        });
        if (squatter.Wait() != 0) return 4;
        ChildProcess victim([&] {
            if (!BecomeVictim()) return 1;
            const std::string failure = ListLogInAndSign(work);
            std::ofstream(work + "/failure") << failure;
            return failure.empty() ? 0 : 2;
        });
        if (victim.Wait() != 0) return 5;
        for (const std::string& folder : OldFoldersInTmp(VictimUid()))
            if (!std::filesystem::is_empty(folder)) return 6;
        const std::string fallback = GetParam() == Victim::Root ? std::string("/run/qxk40652")
                                                                : m_otherUser.Folder() + "/.cache";
        return std::filesystem::is_directory(fallback) && !std::filesystem::is_empty(fallback) ? 0
                                                                                               : 7;
    });
    const int result = isolated.Wait();
    std::ifstream failure(work + "/failure");
    EXPECT_EQ(result, 0) << std::string(std::istreambuf_iterator<char>(failure), {});
}

INSTANTIATE_TEST_SUITE_P(Victims, ServedKeyUsersSquatted,
                         testing::Values(Victim::Root, Victim::OtherUser),
                         [](const testing::TestParamInfo<Victim>& info) {
                             return info.param == Victim::Root ? "Root" : "AnotherUser";
                         });
