// Two users on one virtual key served as /dev/hidraw0 to every user: what the card holds
// (its current DF and its login) is one fact for both, while each keeps its own PIN.
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "pkcs11/FormattedKeys.h"
#include "support/ChildProcess.h"

namespace {

constexpr const char* kLabel = "Users";
constexpr uid_t kNobody = 65534;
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

class ServedKeyUsers : public FormattedKeys {
protected:
    void SetUp() override {
        FormattedKeys::SetUp();
        if (IsSkipped()) return;
        ServeKey(0, kLabel, {"--mode", "666"});
        // The other user's log, registry and home, in the test's folder.
        m_otherFolder = Folder() + "/other";
        std::filesystem::create_directories(m_otherFolder + "/tmp");
        std::filesystem::create_directories(m_otherFolder + "/registry");
        for (const char* sub : {"", "/tmp", "/registry"})
            ASSERT_EQ(::chown((m_otherFolder + sub).c_str(), kNobody, kNobody), 0);
        std::filesystem::permissions(Folder(), std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::add);
    }

    std::string StopFile() const { return m_otherFolder + "/stop"; }
    std::string ReportFile() const { return m_otherFolder + "/report"; }

    // This process becomes nobody, with its own log, registry and home.
    bool BecomeAnotherUser() const {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            return false;
        ::setenv("TMPDIR", (m_otherFolder + "/tmp").c_str(), 1);
        ::setenv("QXK_REGISTRY_ROOT", (m_otherFolder + "/registry").c_str(), 1);
        ::setenv("HOME", m_otherFolder.c_str(), 1);
        return true;
    }

    // A short process of pkcs11-tool that lists the objects, logged in or not; its output
    // is kept when it is the first that failed.
    bool RunShortProcess(bool bLogin, OtherUserReport* report) const {
        const std::string command = HostPrefix() + "pkcs11-tool --module '" + QXK_P11_MODULE +
                                    "' " + (bLogin ? std::string("--login --pin ") + kUserPin : "") +
                                    " -O >'" + m_otherFolder + "/short.out' 2>&1";
        ++report->shortProcesses;
        if (std::system(command.c_str()) == 0) return true;
        if (report->failedShortProcesses++ == 0)
            std::filesystem::rename(m_otherFolder + "/short.out", m_otherFolder + "/short.failed");
        return false;
    }

    void WriteReport(const OtherUserReport& report) const {
        std::ofstream(ReportFile()) << report.logins << ' ' << report.shortProcesses << ' '
                                    << report.errors << ' ' << report.firstError << ' '
                                    << report.failedShortProcesses << '\n';
    }

    // As nobody: short processes one after another, each of which must find the token and
    // open a session on it, until the stop file appears.
    int StartShortProcessesAsAnotherUser(SignalPipe* started) const {
        if (!BecomeAnotherUser()) return 2;
        started->Signal();
        OtherUserReport report;
        while (!std::filesystem::exists(StopFile())) RunShortProcess(false, &report);
        WriteReport(report);
        return 0;
    }

    // As nobody: logs in and out in a loop and, every few rounds, runs pkcs11-tool as a short
    // process that logs in and lists the objects, until the stop file appears.
    int LogInAndOutAsAnotherUser(SignalPipe* started) const {
        if (!BecomeAnotherUser()) return 2;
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
        std::ifstream output(m_otherFolder + "/short.failed");
        return std::string(std::istreambuf_iterator<char>(output), {});
    }

    std::string m_otherFolder;
};

}  // namespace

// One user signs in threads while another logs in and out and starts short processes on
// the same key: every signature is made, and is the one the key's private key makes.
TEST_F(ServedKeyUsers, OneSignsInThreadsWhileAnotherLogsInAndOut) {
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

// One user signs in a loop while another starts short processes on the same key: each of
// them finds the token and opens a session, whatever the signer selected in between.
TEST_F(ServedKeyUsers, ShortProcessesOfAnotherUserSeeTheTokenWhileOneSigns) {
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
