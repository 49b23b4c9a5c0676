// A process of one user stopped while it holds a key served to every user: a fresh process
// of either user lists the key from what is known of it, well within the wait for the key,
// and a call that needs the key answers an error once the wait for the key runs out, through
// PKCS#11 or SKF. A process stopped while it makes its token holds up no fresh process of its
// user, nor does one stopped while it holds a lock of the user's shared tables or log. Nothing
// waits without bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/cache/CacheTable.h"
#include "device/cache/FileInAppCache.h"
#include "pkcs11/FormattedKeys.h"
#include "pkcs11/OtherUser.h"
#include "platform/Log.h"
#include "platform/NamedObjects.h"
#include "platform/Registry.h"
#include "skf/SKF.h"
#include "support/ChildProcess.h"
#include "support/StopWhileHolding.h"

namespace {

constexpr const char* kLabel = "Holders";
constexpr const char* kKeyLabel = "held";
constexpr const char* kNode = "/dev/hidraw0";
// Only against a hang: a fresh process that has not ended by then has failed.
constexpr unsigned kHangGuardSeconds = 200;
// Listing the key waits for the holder as long as for one taken to be stuck (1 s), never the
// open's 10 s: far below that, far above what listing takes on a loaded machine.
constexpr auto kListingBound = std::chrono::seconds(7);

// A fresh program beside a lock kept by a stopped process answers well within this: its calls
// each wait at most as long as a call waits for the key (60 s), and only one of them waits.
constexpr auto kAnswerBound = std::chrono::seconds(90);

enum class User { This, Other };

// What a fresh process's calls answered.
struct FreshAnswers {
    CK_RV initialized = CKR_GENERAL_ERROR;
    CK_RV listed = CKR_GENERAL_ERROR;
    CK_ULONG slots = 0;
    bool listedInTime = false;
    CK_RV tokenInfo = CKR_GENERAL_ERROR;
    CK_RV finalized = CKR_GENERAL_ERROR;
};

class ServedKeyStoppedHolder : public FormattedKeys, public testing::WithParamInterface<User> {
protected:
    void SetUp() override {
        FormattedKeys::SetUp();
        if (IsSkipped()) return;
        ServeKey(0, kLabel, {"--mode", "666"});
        ASSERT_TRUE(m_other.MakeFolders(Folder()));
    }

    bool Become(User user) const { return user == User::This || m_other.Become(); }

    // In a child: the module loaded afresh, the key's slot found and the user logged in.
    bool LoadAndLogIn() {
        LoadAndInitialize();
        if (HasFatalFailure()) return false;
        m_slot = SlotOf(kLabel);
        if (m_slot == 0) return false;
        OpenSession(m_slot, true);
        return !HasFailure();
    }

    // In a process of its own, so that every process of the test loads the module afresh.
    void MakeKeyPair() {
        ChildProcess maker([this] {
            if (!LoadAndLogIn()) return 1;
            return GenerateRSAPair(OpenSession(m_slot, false), 1024, kKeyLabel).second ? 0 : 2;
        });
        ASSERT_EQ(maker.Wait(), 0);
    }

    // In a child as user: signs until it is killed, having told signing once it signed.
    int SignUntilKilled(User user, SignalPipe* signing) {
        if (!Become(user) || !LoadAndLogIn()) return 1;
        const CK_SESSION_HANDLE session = OpenSession(m_slot, false);
        const std::vector<CK_OBJECT_HANDLE> keys = Find(session, CKO_PRIVATE_KEY, kKeyLabel);
        if (keys.size() != 1) return 2;
        CK_BYTE data[] = "signed by the holder";
        for (bool told = false;; told = true) {
            CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
            CK_BYTE signature[128];
            CK_ULONG length = sizeof signature;
            if (m_pFunctions->C_SignInit(session, &mechanism, keys[0]) != CKR_OK ||
                m_pFunctions->C_Sign(session, data, sizeof data, signature, &length) != CKR_OK)
                return 3;
            if (!told) signing->Signal();
        }
    }

    std::string AnswersFile(User user) const {
        return m_other.Folder() + (user == User::This ? "/this.answers" : "/other.answers");
    }

    // In a child as user, as a program starts: the module loaded, the slots listed and the
    // token's information asked for, which needs the key; the answers go to a file.
    int ListAfresh(User user) {
        if (!Become(user)) return 1;
        ::alarm(kHangGuardSeconds);
        LoadedModule module(QXK_P11_MODULE);
        CK_FUNCTION_LIST* f = module.Loaded() ? module.Functions() : nullptr;
        if (!f) return 2;
        FreshAnswers answers;
        const auto start = std::chrono::steady_clock::now();
        answers.initialized = f->C_Initialize(nullptr);
        CK_SLOT_ID slots[8] = {};
        answers.slots = std::size(slots);
        answers.listed = f->C_GetSlotList(CK_TRUE, slots, &answers.slots);
        answers.listedInTime = std::chrono::steady_clock::now() - start < kListingBound;
        CK_TOKEN_INFO info{};
        if (answers.listed == CKR_OK && answers.slots == 1)
            answers.tokenInfo = f->C_GetTokenInfo(slots[0], &info);
        answers.finalized = f->C_Finalize(nullptr);
        std::ofstream(AnswersFile(user))
            << answers.initialized << ' ' << answers.listed << ' ' << answers.slots << ' '
            << answers.listedInTime << ' ' << answers.tokenInfo << ' ' << answers.finalized << '\n';
        return 0;
    }

    FreshAnswers ReadAnswers(User user) const {
        FreshAnswers answers;
        std::ifstream(AnswersFile(user)) >> answers.initialized >> answers.listed >>
            answers.slots >> answers.listedInTime >> answers.tokenInfo >> answers.finalized;
        return answers;
    }

    // In a child as user, as an SKF caller starts: the key connected and the application of
    // its format opened; the first of them that fails is told by its answer, else SAR_OK.
    int OpenApplicationAfresh(User user) {
        if (!Become(user)) return 1;
        ::alarm(kHangGuardSeconds);
        LoadedModule library(QXK_GM_LIBRARY);
        if (!library.Loaded()) return 2;
        const auto connect =
            reinterpret_cast<decltype(&SKF_ConnectDev)>(library.Symbol("SKF_ConnectDev"));
        const auto open =
            reinterpret_cast<decltype(&SKF_OpenApplication)>(library.Symbol("SKF_OpenApplication"));
        DEVHANDLE hDev = nullptr;
        HAPPLICATION hApp = nullptr;
        ULONG answer = connect(const_cast<LPSTR>(kNode), &hDev);
        if (answer == SAR_OK) answer = open(hDev, const_cast<LPSTR>("APP"), &hApp);
        std::ofstream(AnswersFile(user) + ".skf") << answer << '\n';
        return 0;
    }

    ULONG ReadSKFAnswer(User user) const {
        ULONG answer = SAR_OK;
        std::ifstream(AnswersFile(user) + ".skf") >> answer;
        return answer;
    }

    // The row's user's holder, stopped inside its signing calls while it holds the key.
    std::unique_ptr<ChildProcess> StopHolderWhileSigning() {
        MakeKeyPair();
        if (HasFatalFailure()) return nullptr;
        SignalPipe signing;
        auto holder =
            std::make_unique<ChildProcess>([&] { return SignUntilKilled(GetParam(), &signing); });
        if (!signing.WaitForSignal()) {
            ADD_FAILURE() << "the holder ended: " << holder->Wait();
            return nullptr;
        }
        EXPECT_TRUE(StopWhileHolding(holder->Pid(), kNode));
        return holder;
    }

    // Fresh processes of both users as the callers of ListAfresh, which each must answer;
    // the token's information is asked of a key the holder keeps, unless told otherwise.
    void ExpectFreshListings(const char* when, CK_RV thisUsersTokenInfo = CKR_DEVICE_ERROR,
                             CK_RV otherUsersTokenInfo = CKR_DEVICE_ERROR) {
        std::vector<std::unique_ptr<ChildProcess>> fresh;
        for (User user : {User::This, User::Other})
            fresh.push_back(
                std::make_unique<ChildProcess>([this, user] { return ListAfresh(user); }));
        for (User user : {User::This, User::Other}) {
            const char* whose = user == User::This ? "this user's" : "the other user's";
            ASSERT_EQ(fresh[user == User::This ? 0 : 1]->Wait(), 0) << whose << " fresh process";
            const FreshAnswers answers = ReadAnswers(user);
            EXPECT_EQ(answers.initialized, CKR_OK) << whose << when;
            EXPECT_EQ(answers.listed, CKR_OK) << whose << when;
            EXPECT_EQ(answers.slots, 1u) << whose << when;
            EXPECT_TRUE(answers.listedInTime) << whose << when;
            EXPECT_EQ(answers.tokenInfo,
                      user == User::This ? thisUsersTokenInfo : otherUsersTokenInfo)
                << whose << when;
            EXPECT_EQ(answers.finalized, CKR_OK) << whose << when;
        }
    }

    OtherUser m_other;
    CK_SLOT_ID m_slot = 0;
};

}  // namespace

// The holder of the row's user is stopped inside its signing calls; a fresh process of each
// user starts beside it.
TEST_P(ServedKeyStoppedHolder, FreshProcessesOfEitherUserListTheKey) {
    const std::unique_ptr<ChildProcess> holder = StopHolderWhileSigning();
    if (HasFailure()) return;

    ExpectFreshListings("");
}

// The answer tells that the key is kept from the caller, not that its application is gone.
TEST_P(ServedKeyStoppedHolder, FreshSKFCallersOfEitherUserAreToldTheKeyFailed) {
    const std::unique_ptr<ChildProcess> holder = StopHolderWhileSigning();
    if (HasFailure()) return;

    std::vector<std::unique_ptr<ChildProcess>> fresh;
    for (User user : {User::This, User::Other})
        fresh.push_back(
            std::make_unique<ChildProcess>([this, user] { return OpenApplicationAfresh(user); }));
    for (User user : {User::This, User::Other}) {
        const char* whose = user == User::This ? "this user's" : "the other user's";
        ASSERT_EQ(fresh[user == User::This ? 0 : 1]->Wait(), 0) << whose << " fresh process";
        EXPECT_EQ(ReadSKFAnswer(user), static_cast<ULONG>(SAR_FAIL)) << whose;
    }
}

// A logged-in process's C_Login beside the stopped holder sends no kept PIN: it answers that
// the user is logged in already, and the session stays logged in once the holder is gone.
TEST_P(ServedKeyStoppedHolder, ALoggedInProcessKeepsItsLoginThroughACLoginBesideIt) {
    SignalPipe loggedIn;
    SignalPipe stopped;
    SignalPipe asked;
    SignalPipe gone;
    ChildProcess caller([&] {
        ::alarm(kHangGuardSeconds);
        if (!LoadAndLogIn()) return 1;
        const CK_SESSION_HANDLE session = OpenSession(m_slot, false);
        loggedIn.Signal();
        if (!stopped.WaitForSignal()) return 2;
        std::string pin = kUserPin;
        const CK_RV login = m_pFunctions->C_Login(
            session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size());
        asked.Signal();
        if (login != CKR_USER_ALREADY_LOGGED_IN) return 3;
        if (!gone.WaitForSignal()) return 4;
        CK_SESSION_INFO info{};
        if (m_pFunctions->C_GetSessionInfo(session, &info) != CKR_OK ||
            info.state != CKS_RW_USER_FUNCTIONS)
            return 5;
        return m_pFunctions->C_Logout(session) == CKR_OK ? 0 : 6;
    });
    ASSERT_TRUE(loggedIn.WaitForSignal()) << "the caller ended: " << caller.Wait();
    std::unique_ptr<ChildProcess> holder = StopHolderWhileSigning();
    if (HasFailure()) return;
    stopped.Signal();
    // The caller waits for the key as long as a call does, 60 s.
    for (int waited = 0; waited < 4 && !asked.WaitForSignal(); ++waited) {
    }
    holder.reset();
    gone.Signal();
    EXPECT_EQ(caller.Wait(), 0);
}

// The row's user makes its token again and again, the module loaded afresh each time: stopped
// while it holds the key, which may be in the middle of making the token, it keeps no lock of
// the user's tables that a fresh process's load of the library or its listing waits for. A
// process of this user that keeps the module loaded keeps who the key is known meanwhile.
TEST_P(ServedKeyStoppedHolder, AProcessStoppedWhileMakingItsTokenHoldsUpNoFreshProcess) {
    SignalPipe listed;
    ChildProcess keeper([&] {
        LoadAndInitialize();
        if (HasFatalFailure() || SlotOf(kLabel) == 0) return 1;
        listed.Signal();
        ::pause();
        return 0;
    });
    ASSERT_TRUE(listed.WaitForSignal()) << "the keeper ended: " << keeper.Wait();
    SignalPipe making;
    ChildProcess maker([&] {
        if (!Become(GetParam())) return 1;
        for (bool told = false;; told = true) {
            LoadAndInitialize();
            if (HasFatalFailure()) return 2;
            const CK_SLOT_ID slot = SlotOf(kLabel);
            CK_SESSION_HANDLE session = 0;
            if (slot == 0 ||
                m_pFunctions->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) !=
                    CKR_OK ||
                m_pFunctions->C_Finalize(nullptr) != CKR_OK)
                return 3;
            m_module.reset();
            if (!told) making.Signal();
        }
    });
    ASSERT_TRUE(making.WaitForSignal()) << "the maker ended: " << maker.Wait();
    ASSERT_TRUE(StopWhileHolding(maker.Pid(), kNode));
    ExpectFreshListings(", beside a stopped maker");
}

// A process of the row's user stopped while it holds the user's record caches, the key
// free: a fresh process of that user lists the key without them and is told that the key
// is busy when it needs its records; the other user's records are its own.
TEST_P(ServedKeyStoppedHolder, AProcessStoppedInsideItsUsersRecordsHoldsUpNoFreshProcess) {
    SignalPipe holding;
    ChildProcess holder([&] {
        std::unique_ptr<CNamedMutex> records;
        if (!Become(GetParam()) || CNamedMutex::Create(kCacheMutexName, &records) != QXR_OK ||
            records->Wait(0) != WaitResult::Acquired)
            return 1;
        holding.Signal();
        ::pause();
        return 0;
    });
    ASSERT_TRUE(holding.WaitForSignal()) << "the holder ended: " << holder.Wait();
    const bool thisUserHolds = GetParam() == User::This;
    ExpectFreshListings(", beside a stopped holder of the records",
                        thisUserHolds ? CKR_DEVICE_ERROR : CKR_OK,
                        thisUserHolds ? CKR_OK : CKR_DEVICE_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Holders, ServedKeyStoppedHolder, testing::Values(User::This, User::Other),
                         [](const testing::TestParamInfo<User>& info) {
                             return info.param == User::This ? "ThisUserHolds" : "AnotherUserHolds";
                         });

namespace {

// The first call of a program that did not answer OK, or its last call.
struct FirstAnswer {
    std::string call;
    unsigned long answer = 0;
};

// A lock of the user's that a signer takes, by its shared name, and what a fresh PKCS#11
// program and a fresh SKF program of the user first answer while a stopped process keeps it;
// when the programs log every line, they meet the log's lock.
struct KeptLock {
    const char* name;
    const char* mutexName;
    bool logsEveryLine;
    const char* pkcs11Call;
    CK_RV pkcs11Answer;
    const char* skfCall;
    ULONG skfAnswer;
};

void PrintTo(const KeptLock& lock, std::ostream* out) { *out << lock.name; }

// The tables that say which key is in which slot and which objects changed are not gone
// without: the programs fail until they can have them. The others work without what the
// lock keeps: a log line is dropped, a file is read from the key.
const KeptLock kKeptLocks[] = {
    {"ObjectChangeTable", "QXEC2C7B2ED3-721964D695C5PKCSObjectChangeEventShareMemoryMutex", false,
     "C_Initialize", CKR_GENERAL_ERROR, "SKF_ConnectDev", SAR_FAIL},
    {"SlotTable", "QXEC2C7B2ED3-3645-4631-9CDB-E9FD45F2416ESlotInfoShareMemoryMutex", false,
     "C_Initialize", CKR_GENERAL_ERROR, "SKF_ConnectDev", SAR_FAIL},
    {"ShortNameTable", "QXEC2C7B2ED3-23BD-48fe-8754-F27551B47672ShortDevNameShareMemoryMutex",
     false, "C_Sign", CKR_OK, "SKF_EnumContainer", SAR_OK},
    {"FileTable", kFileInAppMutexName, false, "C_Sign", CKR_OK, "SKF_EnumContainer", SAR_OK},
    {"LogLine", "LogMutex", true, "C_Sign", CKR_OK, "SKF_EnumContainer", SAR_OK},
};

class ServedKeyStoppedLockHolder : public FormattedKeys,
                                   public testing::WithParamInterface<KeptLock> {
protected:
    void SetUp() override {
        FormattedKeys::SetUp();
        if (IsSkipped()) return;
        ServeKey(0, kLabel);
        if (GetParam().logsEveryLine)
            for (const char* module : {"PKCS11", "GM"}) LogEveryLine(module);
    }

    void LogEveryLine(const char* module) {
        CRegKey key;
        ASSERT_EQ(CRegKey::Create(
                      RegHive::LocalMachine,
                      std::string("SOFTWARE\\Tavrimon\\QXK40652\\LOG_CONFIG\\") + module, &key),
                  ERROR_SUCCESS);
        key.SetValue("LogFolder", RegValue::String(Path("log")));
        key.SetValue("MaxLogLevel", RegValue::Dword(LOG_DBG));
    }

    // In a process of its own, so that every process of the test loads the module afresh.
    void MakeKeyPair() {
        ChildProcess maker([this] {
            LoadAndInitialize();
            const CK_SLOT_ID slot = HasFatalFailure() ? 0 : SlotOf(kLabel);
            if (slot == 0) return 1;
            OpenSession(slot, true);
            return GenerateRSAPair(OpenSession(slot, false), 1024, kKeyLabel).second ? 0 : 2;
        });
        ASSERT_EQ(maker.Wait(), 0);
    }

    // A process of the user that takes the row's lock and is stopped right after, as Ctrl-Z
    // stops it.
    std::unique_ptr<ChildProcess> StopHolderOfTheLock() {
        SignalPipe holding;
        auto holder = std::make_unique<ChildProcess>([&] {
            std::unique_ptr<CNamedMutex> lock;
            if (CNamedMutex::Create(GetParam().mutexName, &lock) != QXR_OK ||
                lock->Wait(0) != WaitResult::Acquired)
                return 1;
            holding.Signal();
            ::raise(SIGSTOP);
            ::pause();
            return 0;
        });
        int status = 0;
        if (!holding.WaitForSignal() ||
            ::waitpid(holder->Pid(), &status, WUNTRACED) != holder->Pid() || !WIFSTOPPED(status)) {
            ADD_FAILURE() << "the holder did not stop holding the lock: " << holder->Wait();
            return nullptr;
        }
        return holder;
    }

    // In a child: the program's calls, once beside the stopped holder and once more, in the
    // same process, when the holder is gone; the first answers are told on answered.
    int AnswerTwice(const std::function<FirstAnswer()>& calls, const std::string& file,
                    SignalPipe* answered, SignalPipe* holderGone) {
        WriteAnswer(file, calls());
        answered->Signal();
        if (!holderGone->WaitForSignal()) return 1;
        WriteAnswer(file + ".again", calls());
        return 0;
    }

    static void WriteAnswer(const std::string& file, const FirstAnswer& answer) {
        std::ofstream(file) << answer.call << ' ' << answer.answer << '\n';
    }

    static FirstAnswer ReadAnswer(const std::string& file) {
        FirstAnswer answer;
        std::ifstream(file) >> answer.call >> answer.answer;
        return answer;
    }

    // As a program that signs starts and ends: the key listed, the user logged in and the
    // key found and used.
    static FirstAnswer Sign(CK_FUNCTION_LIST* f) {
        FirstAnswer answer;
        auto call = [&answer](const char* name, CK_RV rv) {
            answer = {name, rv};
            return rv == CKR_OK;
        };
        CK_SLOT_ID slots[2] = {};
        CK_ULONG slotCount = std::size(slots);
        CK_SESSION_HANDLE session = 0;
        std::string pin = kUserPin;
        CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &privateKey, sizeof privateKey},
                                 {CKA_LABEL, const_cast<char*>(kKeyLabel), std::strlen(kKeyLabel)}};
        CK_OBJECT_HANDLE key = 0;
        CK_ULONG found = 0;
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_BYTE data[] = "signed beside a kept lock";
        CK_BYTE signature[128];
        CK_ULONG length = sizeof signature;
        if (!call("C_Initialize", f->C_Initialize(nullptr))) return answer;
        if (call("C_GetSlotList", f->C_GetSlotList(CK_TRUE, slots, &slotCount)) &&
            call("C_OpenSession",
                 f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session)) &&
            call("C_Login", f->C_Login(session, CKU_USER,
                                       reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size())) &&
            call("C_FindObjectsInit", f->C_FindObjectsInit(session, wanted, std::size(wanted))) &&
            call("C_FindObjects", f->C_FindObjects(session, &key, 1, &found)) &&
            call("C_FindObjectsFinal", f->C_FindObjectsFinal(session)) &&
            call("C_SignInit", f->C_SignInit(session, &mechanism, key)))
            call("C_Sign", f->C_Sign(session, data, sizeof data, signature, &length));
        const FirstAnswer before = answer;
        return call("C_Finalize", f->C_Finalize(nullptr)) ? before : answer;
    }

#define SKF_SYMBOL(library, name) reinterpret_cast<decltype(&::name)>((library).Symbol(#name))

    // As an SKF program starts and ends: the key connected, its application opened, the
    // user's PIN verified and the containers listed.
    static FirstAnswer ListContainers(const LoadedModule& gm) {
        FirstAnswer answer;
        auto call = [&answer](const char* name, ULONG rv) {
            answer = {name, rv};
            return rv == SAR_OK;
        };
        DEVHANDLE hDev = nullptr;
        HAPPLICATION hApp = nullptr;
        std::string pin = kUserPin;
        ULONG tries = 0;
        char names[256] = {};
        ULONG size = sizeof names;
        if (call("SKF_ConnectDev",
                 SKF_SYMBOL(gm, SKF_ConnectDev)(const_cast<LPSTR>(kNode), &hDev)) &&
            call("SKF_OpenApplication",
                 SKF_SYMBOL(gm, SKF_OpenApplication)(hDev, const_cast<LPSTR>("APP"), &hApp)) &&
            call("SKF_VerifyPIN",
                 SKF_SYMBOL(gm, SKF_VerifyPIN)(hApp, USER_TYPE, pin.data(), &tries)))
            call("SKF_EnumContainer", SKF_SYMBOL(gm, SKF_EnumContainer)(hApp, names, &size));
        if (hApp) SKF_SYMBOL(gm, SKF_CloseApplication)(hApp);
        if (hDev) SKF_SYMBOL(gm, SKF_DisConnectDev)(hDev);
        return answer;
    }

#undef SKF_SYMBOL
};

}  // namespace

// A fresh PKCS#11 program and a fresh SKF program of the user start beside the stopped
// holder: each is answered, as the row says, and works once the holder is gone.
TEST_P(ServedKeyStoppedLockHolder, FreshProgramsOfTheUserAreAnswered) {
    MakeKeyPair();
    if (HasFatalFailure()) return;
    std::unique_ptr<ChildProcess> holder = StopHolderOfTheLock();
    if (!holder) return;

    SignalPipe answered;
    SignalPipe holderGone;
    const std::string p11File = Path("pkcs11.answer");
    const std::string gmFile = Path("skf.answer");
    ChildProcess signer([&] {
        LoadedModule module(QXK_P11_MODULE);
        CK_FUNCTION_LIST* f = module.Loaded() ? module.Functions() : nullptr;
        if (!f) return 2;
        return AnswerTwice([f] { return Sign(f); }, p11File, &answered, &holderGone);
    });
    ChildProcess lister([&] {
        LoadedModule gm(QXK_GM_LIBRARY);
        if (!gm.Loaded()) return 2;
        return AnswerTwice([&gm] { return ListContainers(gm); }, gmFile, &answered, &holderGone);
    });
    // Each program waits at most one bound for the kept lock.
    const auto deadline = std::chrono::steady_clock::now() + kAnswerBound;
    int answers = 0;
    while (answers < 2 && std::chrono::steady_clock::now() < deadline)
        if (answered.WaitForSignal()) ++answers;
    ASSERT_EQ(answers, 2) << "a program beside the stopped holder was not answered";
    const KeptLock& row = GetParam();
    const FirstAnswer p11 = ReadAnswer(p11File);
    const FirstAnswer gm = ReadAnswer(gmFile);
    EXPECT_EQ(p11.call, row.pkcs11Call);
    EXPECT_EQ(p11.answer, row.pkcs11Answer) << p11.call;
    EXPECT_EQ(gm.call, row.skfCall);
    EXPECT_EQ(gm.answer, row.skfAnswer) << gm.call;

    holder.reset();
    holderGone.Signal();
    holderGone.Signal();
    EXPECT_EQ(signer.WaitAtMost(kAnswerBound), 0);
    EXPECT_EQ(lister.WaitAtMost(kAnswerBound), 0);
    const FirstAnswer p11Again = ReadAnswer(p11File + ".again");
    const FirstAnswer gmAgain = ReadAnswer(gmFile + ".again");
    EXPECT_EQ(p11Again.call, "C_Sign");
    EXPECT_EQ(p11Again.answer, CKR_OK) << p11Again.call;
    EXPECT_EQ(gmAgain.call, "SKF_EnumContainer");
    EXPECT_EQ(gmAgain.answer, SAR_OK) << gmAgain.call;
}

INSTANTIATE_TEST_SUITE_P(Locks, ServedKeyStoppedLockHolder, testing::ValuesIn(kKeptLocks),
                         [](const testing::TestParamInfo<KeptLock>& info) {
                             return info.param.name;
                         });
