// Processes of one user stay logged in to a served key, through PKCS#11 and SKF, while another
// of the user's processes changes the PIN and a third logs in with the new PIN and out. The
// PINs the first kept are stale: none of them is sent, each process answers as a logged-out
// one, the PIN keeps all its tries and the new PIN logs in. As root on a node every user may
// open, and as the seat user on the udev rule's node. C_Login sends no kept PIN either: after
// a change elsewhere a wrong PIN costs one try, and beside a holder stopped inside the key's
// hold a logged-in process keeps its login.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkcs11/FormattedKeys.h"
#include "pkcs11/OtherUser.h"
#include "skf/SKF.h"
#include "support/ChildProcess.h"

namespace {

constexpr const char* kLabel = "KeptPins";
constexpr const char* kNode = "/dev/hidraw0";
constexpr const char* kNewPin = "NEW-PIN-4321";
constexpr const char* kContainer = "SM2";
// Only against a hang: a child that has not ended by then has failed.
constexpr unsigned kHangGuardSeconds = 200;

#define SKF_CALL(name) reinterpret_cast<decltype(&::name)>(m_library.Symbol(#name))

// The key's application through the SKF library loaded in the process that makes it.
class SkfApplication {
public:
    SkfApplication() : m_library(QXK_GM_LIBRARY) {
        if (!m_library.Loaded()) return;
        char names[256] = {};
        ULONG size = sizeof names;
        m_bOpen = SKF_CALL(SKF_ConnectDev)(const_cast<LPSTR>(kNode), &m_hDev) == SAR_OK &&
                  SKF_CALL(SKF_EnumApplication)(m_hDev, names, &size) == SAR_OK &&
                  SKF_CALL(SKF_OpenApplication)(m_hDev, names, &m_hApp) == SAR_OK;
    }
    ~SkfApplication() {
        if (m_hContainer) SKF_CALL(SKF_CloseContainer)(m_hContainer);
        if (m_hApp) SKF_CALL(SKF_CloseApplication)(m_hApp);
        if (m_hDev) SKF_CALL(SKF_DisConnectDev)(m_hDev);
    }
    SkfApplication(const SkfApplication&) = delete;
    SkfApplication& operator=(const SkfApplication&) = delete;

    bool Open() const { return m_bOpen; }
    ULONG Verify(const char* pin) {
        ULONG tries = 0;
        return SKF_CALL(SKF_VerifyPIN)(m_hApp, USER_TYPE, const_cast<LPSTR>(pin), &tries);
    }
    ULONG Change(const char* from, const char* to) {
        ULONG tries = 0;
        return SKF_CALL(SKF_ChangePIN)(m_hApp, USER_TYPE, const_cast<LPSTR>(from),
                                       const_cast<LPSTR>(to), &tries);
    }
    // The PIN's maximum and remaining tries as the key counts them; 0 and 0 when the key
    // does not say.
    std::pair<ULONG, ULONG> Tries(ULONG pinType = USER_TYPE) {
        ULONG max = 0;
        ULONG left = 0;
        BOOL isDefault = FALSE;
        if (SKF_CALL(SKF_GetPINInfo)(m_hApp, pinType, &max, &left, &isDefault) != SAR_OK)
            return {0, 0};
        return {max, left};
    }
    ULONG MakeContainer() {
        ECCPUBLICKEYBLOB blob{};
        const ULONG made =
            SKF_CALL(SKF_CreateContainer)(m_hApp, const_cast<LPSTR>(kContainer), &m_hContainer);
        return made == SAR_OK ? SKF_CALL(SKF_GenECCKeyPair)(m_hContainer, SGD_SM2_1, &blob) : made;
    }
    ULONG OpenContainer() {
        return SKF_CALL(SKF_OpenContainer)(m_hApp, const_cast<LPSTR>(kContainer), &m_hContainer);
    }
    ULONG Sign() {
        BYTE digest[32] = {1, 2, 3};
        ECCSIGNATUREBLOB signature{};
        return SKF_CALL(SKF_ECCSignData)(m_hContainer, digest, sizeof digest, &signature);
    }

private:
    LoadedModule m_library;
    DEVHANDLE m_hDev = nullptr;
    HAPPLICATION m_hApp = nullptr;
    HCONTAINER m_hContainer = nullptr;
    bool m_bOpen = false;
};

class ServedKeyKeptPinsBase : public FormattedKeys {
protected:
    void SetUp() override {
        FormattedKeys::SetUp();
        if (IsSkipped()) return;
        ServeKey(0, kLabel, NodeOptions(Node()));
        ASSERT_TRUE(m_seatUser.MakeFolders(Folder()));
    }

    // In a child: the user whose processes the row runs, the seat user on the rule's node.
    bool BecomeTheUser() const {
        ::alarm(kHangGuardSeconds);
        return Node() != KeyNode::SeatRule || m_seatUser.Become();
    }

    // Runs body as the user in a child of its own and answers its exit code.
    int AsTheUser(const std::function<int()>& body) {
        ChildProcess child([&] { return BecomeTheUser() ? body() : 100; });
        return child.Wait();
    }

    // In a child: the module loaded, a read-write session on the key's token, logged in with
    // pin when one is given; 0 for the session when a step failed.
    CK_SESSION_HANDLE Session(const char* pin) {
        LoadAndInitialize();
        const CK_SLOT_ID slot = HasFatalFailure() ? 0 : SlotOf(kLabel);
        CK_SESSION_HANDLE session = 0;
        if (slot == 0 || m_pFunctions->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION,
                                                     nullptr, nullptr, &session) != CKR_OK)
            return 0;
        return !pin || Login(session, pin) == CKR_OK ? session : 0;
    }

    CK_RV Login(CK_SESSION_HANDLE session, const char* pin) {
        std::string text = pin;
        return m_pFunctions->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(text.data()),
                                     text.size());
    }

    CK_STATE State(CK_SESSION_HANDLE session) {
        CK_SESSION_INFO info{};
        return m_pFunctions->C_GetSessionInfo(session, &info) == CKR_OK ? info.state : ~0ul;
    }

    // As another process of the user: the PIN changed from the first PIN to the second, and
    // the process logged out.
    int ChangePin(const char* from, const char* to) {
        const CK_SESSION_HANDLE session = Session(from);
        if (session == 0) return 1;
        std::string oldPin = from;
        std::string newPin = to;
        if (m_pFunctions->C_SetPIN(session, reinterpret_cast<CK_UTF8CHAR*>(oldPin.data()),
                                   oldPin.size(), reinterpret_cast<CK_UTF8CHAR*>(newPin.data()),
                                   newPin.size()) != CKR_OK)
            return 2;
        return m_pFunctions->C_Logout(session) == CKR_OK ? 0 : 3;
    }

    // As a process of the user: the SKF application's container, made after a login.
    int MakeSkfContainer() {
        return AsTheUser([] {
            SkfApplication application;
            return application.Open() && application.Verify(kUserPin) == SAR_OK &&
                           application.MakeContainer() == SAR_OK
                       ? 0
                       : 1;
        });
    }

    // As another process of the user: a login with pin and a logout.
    int LogInAndOut(const char* pin) {
        const CK_SESSION_HANDLE session = Session(pin);
        if (session == 0) return 1;
        return m_pFunctions->C_Logout(session) == CKR_OK ? 0 : 2;
    }

    // The PIN's maximum and remaining tries, asked in a process of its own; 0 and 0 when the
    // key does not say.
    static std::pair<ULONG, ULONG> Tries(ULONG pinType = USER_TYPE) {
        ChildProcess asker([pinType] {
            SkfApplication application;
            if (!application.Open()) return 0;
            const auto [max, left] = application.Tries(pinType);
            return max < 16 && left < 16 ? static_cast<int>(max << 4 | left) : 0;
        });
        const int tries = asker.Wait();
        return {static_cast<ULONG>(tries >> 4 & 0x0F), static_cast<ULONG>(tries & 0x0F)};
    }

    // In a child: an RSA signature with key in session.
    CK_RV SignWith(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_BYTE data[] = "signed by the key";
        CK_BYTE signature[256];
        CK_ULONG length = sizeof signature;
        const CK_RV rv = m_pFunctions->C_SignInit(session, &mechanism, key);
        return rv != CKR_OK ? rv
                            : m_pFunctions->C_Sign(session, data, sizeof data, signature, &length);
    }

    OtherUser m_seatUser;
};

using ServedKeyKeptPins = OnEachNode<ServedKeyKeptPinsBase>;

}  // namespace

INSTANTIATE_TEST_SUITE_P(Nodes, ServedKeyKeptPins,
                         testing::Values(KeyNode::ModeShared, KeyNode::SeatRule), KeyNodeTestName);

// As many holders of each library as the PIN has tries, every one of which a stale PIN sent
// would have cost a try.
TEST_P(ServedKeyKeptPins, APinChangedElsewhereSpendsNoTryOfTheProcessesThatKeptTheOld) {
    const auto [maxTries, triesBefore] = Tries();
    ASSERT_GT(maxTries, 0u);
    ASSERT_EQ(triesBefore, maxTries);
    ASSERT_EQ(MakeSkfContainer(), 0);

    struct Holder {
        SignalPipe ready;
        SignalPipe turn;
        std::unique_ptr<ChildProcess> process;
    };
    std::vector<std::unique_ptr<Holder>> holders;
    for (ULONG i = 0; i < 2 * maxTries; ++i) {
        auto holder = std::make_unique<Holder>();
        Holder* h = holder.get();
        const bool skf = i % 2 == 1;
        h->process = std::make_unique<ChildProcess>([this, h, skf] {
            if (!BecomeTheUser()) return 100;
            if (!skf) {
                const CK_SESSION_HANDLE session = Session(kUserPin);
                if (session == 0) return 1;
                h->ready.Signal();
                if (!h->turn.WaitForSignal()) return 2;
                if (State(session) != CKS_RW_PUBLIC_SESSION) return 3;
                return m_pFunctions->C_Logout(session) == CKR_USER_NOT_LOGGED_IN ? 0 : 4;
            }
            SkfApplication application;
            if (!application.Open() || application.Verify(kUserPin) != SAR_OK ||
                application.OpenContainer() != SAR_OK || application.Sign() != SAR_OK)
                return 11;
            h->ready.Signal();
            if (!h->turn.WaitForSignal()) return 12;
            return application.Sign() == SAR_USER_NOT_LOGGED_IN ? 0 : 13;
        });
        ASSERT_TRUE(h->ready.WaitForSignal()) << "holder " << i << ": " << h->process->Wait();
        holders.push_back(std::move(holder));
    }

    ASSERT_EQ(AsTheUser([this] { return ChangePin(kUserPin, kNewPin); }), 0);
    ASSERT_EQ(AsTheUser([this] { return LogInAndOut(kNewPin); }), 0);
    // The holders go on together, as a desktop's programs do.
    for (const auto& holder : holders) holder->turn.Signal();
    for (std::size_t i = 0; i < holders.size(); ++i)
        EXPECT_EQ(holders[i]->process->Wait(), 0) << "holder " << i;

    EXPECT_EQ(Tries(), std::make_pair(maxTries, maxTries));
    EXPECT_EQ(AsTheUser([this] { return LogInAndOut(kNewPin); }), 0);
    EXPECT_EQ(AsTheUser([] {
                  SkfApplication application;
                  return application.Open() && application.Verify(kNewPin) == SAR_OK ? 0 : 1;
              }),
              0);
}

// A logged-in process whose PIN another changed: its C_Login with a wrong PIN costs exactly
// that PIN's try, and its C_Login with the new PIN logs it in.
TEST_P(ServedKeyKeptPins, AWrongLoginAfterAChangeElsewhereCostsOneTry) {
    const auto [maxTries, triesBefore] = Tries();
    ASSERT_GT(maxTries, 1u);
    SignalPipe ready;
    SignalPipe changed;
    SignalPipe wrong;
    SignalPipe turn;
    ChildProcess holder([&] {
        if (!BecomeTheUser()) return 100;
        const CK_SESSION_HANDLE session = Session(kUserPin);
        if (session == 0) return 1;
        ready.Signal();
        if (!changed.WaitForSignal()) return 2;
        if (Login(session, "WRONG-PIN") != CKR_PIN_INCORRECT) return 3;
        wrong.Signal();
        if (!turn.WaitForSignal()) return 4;
        if (Login(session, kNewPin) != CKR_OK) return 5;
        return State(session) == CKS_RW_USER_FUNCTIONS ? 0 : 6;
    });
    ASSERT_TRUE(ready.WaitForSignal()) << holder.Wait();
    ASSERT_EQ(AsTheUser([this] { return ChangePin(kUserPin, kNewPin); }), 0);
    changed.Signal();
    ASSERT_TRUE(wrong.WaitForSignal()) << holder.Wait();
    EXPECT_EQ(Tries(), std::make_pair(maxTries, maxTries - 1));
    turn.Signal();
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_EQ(Tries(), std::make_pair(maxTries, maxTries));
}

// A PKCS#11 signer and an SKF signer are logged in; another program of the user gets a wrong
// PIN, and the signers sign before it gets the right one and logs out, and after. Where only
// the user and root may write the card facts (the seat user on the udev rule's node), the
// typo logs neither signer out: their kept PINs give the try back. Where another user may
// write them (a node every user may open), the counter is the only word, and the signers drop
// their logins unsent. Either way no try but the typo's is spent, and the right PIN gives it
// back.
TEST_P(ServedKeyKeptPins, AWrongPinInAnotherProgramLogsOutNoSignerWhereOnlyTheUserWritesTheFacts) {
    const auto [maxTries, triesBefore] = Tries();
    ASSERT_GT(maxTries, 1u);
    ASSERT_EQ(triesBefore, maxTries);
    ASSERT_EQ(MakeSkfContainer(), 0);
    const bool typoKeepsLogins = Node() == KeyNode::SeatRule;

    struct Signer {
        SignalPipe ready;
        SignalPipe turn;
        SignalPipe done;
        std::unique_ptr<ChildProcess> process;
    };
    Signer p11;
    Signer skf;
    p11.process = std::make_unique<ChildProcess>([&] {
        if (!BecomeTheUser()) return 100;
        const CK_SESSION_HANDLE session = Session(kUserPin);
        if (session == 0) return 1;
        const CK_OBJECT_HANDLE key = GenerateRSAPair(session, 1024, "typo").second;
        const auto sign = [&] { return SignWith(session, key); };
        if (key == 0 || sign() != CKR_OK) return 2;
        p11.ready.Signal();
        const CK_RV expected = typoKeepsLogins ? CKR_OK : CKR_USER_NOT_LOGGED_IN;
        for (int round = 0; round < 2; ++round) {
            if (!p11.turn.WaitForSignal()) return 3;
            if (sign() != expected) return 4 + round;
            p11.done.Signal();
        }
        return 0;
    });
    skf.process = std::make_unique<ChildProcess>([&] {
        if (!BecomeTheUser()) return 100;
        SkfApplication application;
        if (!application.Open() || application.Verify(kUserPin) != SAR_OK ||
            application.OpenContainer() != SAR_OK || application.Sign() != SAR_OK)
            return 11;
        skf.ready.Signal();
        const ULONG expected = typoKeepsLogins ? SAR_OK : SAR_USER_NOT_LOGGED_IN;
        for (int round = 0; round < 2; ++round) {
            if (!skf.turn.WaitForSignal()) return 12;
            if (application.Sign() != expected) return 13 + round;
            skf.done.Signal();
        }
        return 0;
    });
    for (Signer* signer : {&p11, &skf}) ASSERT_TRUE(signer->ready.WaitForSignal());

    ASSERT_EQ(AsTheUser([this] {
                  const CK_SESSION_HANDLE session = Session(nullptr);
                  return session != 0 && Login(session, "WRONG-PIN") == CKR_PIN_INCORRECT ? 0 : 1;
              }),
              0);
    for (Signer* signer : {&p11, &skf}) {
        signer->turn.Signal();
        EXPECT_TRUE(signer->done.WaitForSignal());
    }
    EXPECT_EQ(Tries(), std::make_pair(maxTries, typoKeepsLogins ? maxTries : maxTries - 1));
    ASSERT_EQ(AsTheUser([this] { return LogInAndOut(kUserPin); }), 0);
    for (Signer* signer : {&p11, &skf}) {
        signer->turn.Signal();
        EXPECT_TRUE(signer->done.WaitForSignal());
    }
    EXPECT_EQ(p11.process->Wait(), 0);
    EXPECT_EQ(skf.process->Wait(), 0);
    EXPECT_EQ(Tries(), std::make_pair(maxTries, maxTries));
}

// The program that changed the PIN keeps the new one with the count its change left: another
// program's login and logout with the new PIN leave it signing, through SKF_ChangePIN and
// through C_SetPIN.
TEST_P(ServedKeyKeptPins, TheProgramThatChangedThePinKeepsItsLoginThroughAnotherLoginAndLogout) {
    ASSERT_EQ(MakeSkfContainer(), 0);
    SignalPipe changed;
    SignalPipe turn;
    ChildProcess skf([&] {
        if (!BecomeTheUser()) return 100;
        SkfApplication application;
        if (!application.Open() || application.Verify(kUserPin) != SAR_OK ||
            application.OpenContainer() != SAR_OK ||
            application.Change(kUserPin, kNewPin) != SAR_OK)
            return 1;
        changed.Signal();
        if (!turn.WaitForSignal()) return 2;
        return application.Sign() == SAR_OK ? 0 : 3;
    });
    ASSERT_TRUE(changed.WaitForSignal()) << skf.Wait();
    ASSERT_EQ(AsTheUser([this] { return LogInAndOut(kNewPin); }), 0);
    turn.Signal();
    EXPECT_EQ(skf.Wait(), 0) << "SKF_ChangePIN";

    SignalPipe setAgain;
    SignalPipe turnAgain;
    ChildProcess p11([&] {
        if (!BecomeTheUser()) return 100;
        const CK_SESSION_HANDLE session = Session(kNewPin);
        if (session == 0) return 1;
        const CK_OBJECT_HANDLE key = GenerateRSAPair(session, 1024, "changer").second;
        std::string oldPin = kNewPin;
        std::string newPin = kUserPin;
        if (key == 0 || m_pFunctions->C_SetPIN(
                            session, reinterpret_cast<CK_UTF8CHAR*>(oldPin.data()), oldPin.size(),
                            reinterpret_cast<CK_UTF8CHAR*>(newPin.data()), newPin.size()) != CKR_OK)
            return 2;
        setAgain.Signal();
        if (!turnAgain.WaitForSignal()) return 3;
        return SignWith(session, key) == CKR_OK ? 0 : 4;
    });
    ASSERT_TRUE(setAgain.WaitForSignal()) << p11.Wait();
    ASSERT_EQ(AsTheUser([this] { return LogInAndOut(kUserPin); }), 0);
    turnAgain.Signal();
    EXPECT_EQ(p11.Wait(), 0) << "C_SetPIN";
}

// A session opened after another program changed the SO PIN takes the SO PIN this program
// kept with the mark that PIN was kept at: its C_InitPIN spends no SO try, and works or answers
// that the SO is logged out.
TEST_P(ServedKeyKeptPins, AnSOSessionOpenedAfterTheSOPinChangedElsewhereSpendsNoSOTry) {
    const auto [soMax, soBefore] = Tries(ADMIN_TYPE);
    ASSERT_GT(soMax, 1u);
    ASSERT_EQ(soBefore, soMax);
    const auto soLogin = [this](CK_SESSION_HANDLE session, const char* pin) {
        std::string text = pin;
        return m_pFunctions->C_Login(session, CKU_SO, reinterpret_cast<CK_UTF8CHAR*>(text.data()),
                                     text.size());
    };
    SignalPipe loggedIn;
    SignalPipe turn;
    ChildProcess so([&] {
        if (!BecomeTheUser()) return 100;
        const CK_SESSION_HANDLE first = Session(nullptr);
        if (first == 0 || soLogin(first, kSoPin) != CKR_OK) return 1;
        loggedIn.Signal();
        if (!turn.WaitForSignal()) return 2;
        CK_SESSION_HANDLE second = 0;
        if (m_pFunctions->C_OpenSession(SlotOf(kLabel), CKF_SERIAL_SESSION | CKF_RW_SESSION,
                                        nullptr, nullptr, &second) != CKR_OK)
            return 3;
        std::string pin = "INIT-PIN-1";
        const CK_RV rv =
            m_pFunctions->C_InitPIN(second, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size());
        return rv == CKR_OK || rv == CKR_USER_NOT_LOGGED_IN ? 0 : 4;
    });
    ASSERT_TRUE(loggedIn.WaitForSignal()) << so.Wait();
    ASSERT_EQ(AsTheUser([&] {
                  const CK_SESSION_HANDLE session = Session(nullptr);
                  if (session == 0 || soLogin(session, kSoPin) != CKR_OK) return 1;
                  std::string oldPin = kSoPin;
                  std::string newPin = "SO-CHANGED-1";
                  return m_pFunctions->C_SetPIN(
                             session, reinterpret_cast<CK_UTF8CHAR*>(oldPin.data()), oldPin.size(),
                             reinterpret_cast<CK_UTF8CHAR*>(newPin.data()), newPin.size()) == CKR_OK
                             ? 0
                             : 2;
              }),
              0);
    turn.Signal();
    EXPECT_EQ(so.Wait(), 0);
    EXPECT_EQ(Tries(ADMIN_TYPE), std::make_pair(soMax, soMax));
}
