// Login, logout and PIN changes through sessions of the virtual key, with the key's own
// try counters as the witness of every PIN that reached it.
#include <gtest/gtest.h>

#include <string>

#include "token/SessionFixture.h"

namespace {

// The serial MakeKey gives every test's virtual key.
const Bytes kSerial = {0x51, 0x58, 0x00, 0x00, 0x00, 0x00, 0x17, 0x01};
// Nine characters, inside the accepted length, so it reaches the card and costs a try.
constexpr const char* kWrongPin = "WRONG-PIN";
// Ten characters, a valid length for a new SO PIN.
constexpr const char* kNewSoPin = "SO-NEW-PIN";
// Eight characters, a valid length for a new user PIN.
constexpr const char* kNewUserPin = "USER-NEW";

// Each test gets a freshly made key. Sessions come from OpenToken and Open, and the key's try
// counters are read directly through UserTriesLeft and SoTriesLeft.
class SessionLogin : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(MakeKey(kSerial));
    }

    // Another process selects the other application on the key.
    void SelectOtherAppElsewhere() {
        // A second transport device, independent of any token, moves the key to the other
        // application so that the token's sessions find their application deselected.
        CTransportDevice* other = OpenDevice();
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(other->SelectFile(FID_MF), QXR_OK);
        EXPECT_EQ(other->SelectFile(kOtherAppId), QXR_OK);
        other->Release();
    }
};

// What a first session does before the session under test opens: nothing, a user login, an SO
// login, or nothing except being opened read-only.
enum class Before { Nobody, User, SO, ReadOnlyOpen };

// One row of the login state table. `userTries` is the user counter expected after the attempt,
// and `state` is read only when the session opened.
struct LoginCase {
    const char* name;
    Before before;
    CK_FLAGS flags;
    CK_RV opened;  // the answer of OpenSession
    CK_USER_TYPE userType;
    const char* pin;
    CK_RV loggedIn;
    CK_STATE state;  // of the session afterwards
    std::uint8_t userTries;
};

// kRW opens a read-write serial session; kRO opens a read-only one.
constexpr CK_FLAGS kRW = CKF_SERIAL_SESSION | CKF_RW_SESSION;
constexpr CK_FLAGS kRO = CKF_SERIAL_SESSION;
// The full value of the user try counter.
constexpr std::uint8_t kAllTries = 5;

// Rows whose session fails to open leave the login fields at zero, because they are never read.
// The PinOf5 and PinOf17 rows give accepted PIN lengths of 6 to 16 characters. Only WrongPin
// reaches the card with a bad PIN, so only it lowers the counter, from 5 to 4.
const LoginCase kLoginCases[] = {
    {"UserInReadOnly", Before::Nobody, kRO, CKR_OK, CKU_USER, "USER-6789", CKR_OK,
     CKS_RO_USER_FUNCTIONS, kAllTries},
    {"UserInReadWrite", Before::Nobody, kRW, CKR_OK, CKU_USER, "USER-6789", CKR_OK,
     CKS_RW_USER_FUNCTIONS, kAllTries},
    {"SOInReadWrite", Before::Nobody, kRW, CKR_OK, CKU_SO, "SO-12345", CKR_OK, CKS_RW_SO_FUNCTIONS,
     kAllTries},
    {"SOWhileReadOnlyOpen", Before::ReadOnlyOpen, kRW, CKR_OK, CKU_SO, "SO-12345",
     CKR_SESSION_READ_ONLY_EXISTS, CKS_RW_PUBLIC_SESSION, kAllTries},
    {"UserAgain", Before::User, kRO, CKR_OK, CKU_USER, "USER-6789", CKR_USER_ALREADY_LOGGED_IN,
     CKS_RO_USER_FUNCTIONS, kAllTries},
    {"SOAgain", Before::SO, kRW, CKR_OK, CKU_SO, "SO-12345", CKR_USER_ALREADY_LOGGED_IN,
     CKS_RW_SO_FUNCTIONS, kAllTries},
    {"SOWhileUser", Before::User, kRW, CKR_OK, CKU_SO, "SO-12345",
     CKR_USER_ANOTHER_ALREADY_LOGGED_IN, CKS_RW_USER_FUNCTIONS, kAllTries},
    {"UserWhileSO", Before::SO, kRW, CKR_OK, CKU_USER, "USER-6789",
     CKR_USER_ANOTHER_ALREADY_LOGGED_IN, CKS_RW_SO_FUNCTIONS, kAllTries},
    {"ReadOnlyWhileSO", Before::SO, kRO, CKR_SESSION_READ_WRITE_SO_EXISTS, 0, nullptr, 0, 0,
     kAllTries},
    {"NotSerial", Before::Nobody, CKF_RW_SESSION, CKR_SESSION_PARALLEL_NOT_SUPPORTED, 0, nullptr, 0,
     0, kAllTries},
    {"UnknownUserType", Before::Nobody, kRW, CKR_OK, CKU_CONTEXT_SPECIFIC, "USER-6789",
     CKR_USER_TYPE_INVALID, CKS_RW_PUBLIC_SESSION, kAllTries},
    {"PinOf5", Before::Nobody, kRW, CKR_OK, CKU_USER, "12345", CKR_PIN_LEN_RANGE,
     CKS_RW_PUBLIC_SESSION, kAllTries},
    {"PinOf17", Before::Nobody, kRW, CKR_OK, CKU_USER, "12345678901234567", CKR_PIN_LEN_RANGE,
     CKS_RW_PUBLIC_SESSION, kAllTries},
    {"WrongPin", Before::Nobody, kRO, CKR_OK, CKU_USER, "WRONG-PIN", CKR_PIN_INCORRECT,
     CKS_RO_PUBLIC_SESSION, kAllTries - 1},
};

// Each row uses a fresh token. The earlier session opens read-only only for ReadOnlyOpen, and logs
// in first if the row asks for it.
TEST_F(SessionLogin, StateRules) {
    for (const LoginCase& entry : kLoginCases) {
        SCOPED_TRACE(entry.name);
        IToken* token = OpenToken();
        ASSERT_NE(token, nullptr);
        ISession* earlier = Open(token, entry.before == Before::ReadOnlyOpen ? kRO : kRW);
        ASSERT_NE(earlier, nullptr);
        if (entry.before == Before::User) {
            ASSERT_EQ(Login(earlier, CKU_USER, kUserPin), CKR_OK);
        } else if (entry.before == Before::SO) {
            ASSERT_EQ(Login(earlier, CKU_SO, kSoPin), CKR_OK);
        }

        CK_RV opened = CKR_OK;
        ISession* session = Open(token, entry.flags, &opened);
        EXPECT_EQ(opened, entry.opened);
        // A refused open returns no session, so there is nothing to log in or inspect.
        if (session) {
            EXPECT_EQ(Login(session, entry.userType, entry.pin), entry.loggedIn);
            EXPECT_EQ(State(session), entry.state);
            EXPECT_EQ(UserTriesLeft(), entry.userTries);
        }
        // No row sends an SO PIN that is wrong, so the SO counter must stay full in every row.
        EXPECT_EQ(SoTriesLeft(), kSoTries);
        ASSERT_EQ(token->CloseAllSessions(), QXR_OK);
        ISession* next = Open(token, kRW);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(State(next), CKS_RW_PUBLIC_SESSION) << "closing all logs out";
        // The next case starts with all tries.
        if (entry.userTries != kAllTries) {
            ASSERT_EQ(Login(next, CKU_USER, kUserPin), CKR_OK);
        }
        ASSERT_EQ(token->CloseAllSessions(), QXR_OK);
    }
}

// Four wrong PINs count the tries down from 4 to 1. The fifth wrong PIN blocks the user PIN at 0,
// after which even the right PIN is refused and the session stays public.
TEST_F(SessionLogin, WrongPinsUntilBlocked) {
    IToken* token = OpenToken();
    ASSERT_NE(token, nullptr);
    ISession* session = Open(token, kRW);
    ASSERT_NE(session, nullptr);
    for (std::uint8_t left = kAllTries - 1; left > 0; --left) {
        EXPECT_EQ(Login(session, CKU_USER, kWrongPin), CKR_PIN_INCORRECT);
        EXPECT_EQ(UserTriesLeft(), left);
    }
    EXPECT_EQ(Login(session, CKU_USER, kWrongPin), CKR_PIN_LOCKED);
    EXPECT_EQ(UserTriesLeft(), 0);
    EXPECT_EQ(Login(session, CKU_USER, kUserPin), CKR_PIN_LOCKED);
    EXPECT_EQ(State(session), CKS_RW_PUBLIC_SESSION);
}

TEST_F(SessionLogin, UninitialisedKeyHasNoUserPin) {
    // The key is remade with the second argument false, replacing the one SetUp made.
    ASSERT_NO_FATAL_FAILURE(MakeKey(kSerial, false));
    IToken* token = OpenToken();
    ASSERT_NE(token, nullptr);
    ISession* session = Open(token, kRW);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(Login(session, CKU_USER, kUserPin), CKR_USER_PIN_NOT_INITIALIZED);
}

// Login state belongs to the token. A login in the read-only session shows up in the read-write
// one and in sessions opened later, and one logout clears it everywhere.
TEST_F(SessionLogin, LoginAndLogoutReachEverySession) {
    IToken* token = OpenToken();
    ASSERT_NE(token, nullptr);
    ISession* readOnly = Open(token, kRO);
    ISession* readWrite = Open(token, kRW);
    ASSERT_TRUE(readOnly && readWrite);
    EXPECT_EQ(readWrite->Logout(), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(Login(readOnly, CKU_USER, kUserPin), CKR_OK);
    EXPECT_EQ(State(readWrite), CKS_RW_USER_FUNCTIONS);
    // The cached login flags are 1 or 0, reported per user type.
    EXPECT_EQ(token->IsLoggedInCached(CKU_USER), 1);
    EXPECT_EQ(token->IsLoggedInCached(CKU_SO), 0);
    ISession* later = Open(token, kRW);
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(State(later), CKS_RW_USER_FUNCTIONS) << "a new session starts in the token's state";

    EXPECT_EQ(readWrite->Logout(), CKR_OK);
    EXPECT_EQ(State(readOnly), CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(State(readWrite), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(State(later), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(token->IsLoggedInCached(CKU_USER), 0);
    EXPECT_EQ(readOnly->Logout(), CKR_USER_NOT_LOGGED_IN);
}

// Closing the only session leaves the card's cached user login at 1, yet a new session starts
// public, and a fresh login with the same PIN still works.
TEST_F(SessionLogin, ClosingTheLastSessionLeavesTheCardVerified) {
    IToken* token = OpenToken();
    ASSERT_NE(token, nullptr);
    ISession* session = Open(token, kRW);
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(Login(session, CKU_USER, kUserPin), CKR_OK);
    ASSERT_EQ(token->CloseSession(session), QXR_OK);
    EXPECT_EQ(token->IsLoggedInCached(CKU_USER), 1);
    ISession* next = Open(token, kRW);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(State(next), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(Login(next, CKU_USER, kUserPin), CKR_OK);
}

// The SO PIN cached by an SO login must not be sent as the user PIN when the login is
// restored after another process selected another application.
TEST_F(SessionLogin, RestoreAfterSOLoginCostsNoUserTry) {
    // A user login first puts a user PIN in the cache. After closing all sessions, an SO login
    // follows. When SwitchToCurrentApp restores the login after the other application was
    // selected, the full user counter shows that nothing was sent as the user PIN.
    CTransportDevice* reader = nullptr;
    IToken* token = OpenToken(DEVICE_TYPE_READER, &reader);
    ASSERT_NE(token, nullptr);
    ISession* session = Open(token, kRW);
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(Login(session, CKU_USER, kUserPin), CKR_OK);
    ASSERT_EQ(token->CloseAllSessions(), QXR_OK);
    session = Open(token, kRW);
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(Login(session, CKU_SO, kSoPin), CKR_OK);
    ASSERT_NO_FATAL_FAILURE(SelectOtherAppElsewhere());
    EXPECT_EQ(session->SwitchToCurrentApp(0), CKR_OK);
    EXPECT_EQ(UserTriesLeft(), kAllTries);
    EXPECT_EQ(SoTriesLeft(), kSoTries);
}

// Every SO session, whenever opened, unblocks the user PIN with the SO PIN of the moment.
TEST_F(SessionLogin, InitPinUsesTheCurrentSOPin) {
    // `before` opens ahead of the SO login, and InitPIN still succeeds there because the login is
    // token-wide.
    IToken* token = OpenToken();
    ASSERT_NE(token, nullptr);
    ISession* before = Open(token, kRW);
    ISession* changer = Open(token, kRW);
    ASSERT_TRUE(before && changer);
    ASSERT_EQ(Login(changer, CKU_SO, kSoPin), CKR_OK);
    EXPECT_EQ(before->InitPIN(PinBytes(kNewUserPin), PinLength(kNewUserPin)), CKR_OK)
        << "opened before the SO login";

    // The SO changes its own PIN. InitPIN from all three sessions must then use the new SO PIN; a
    // full SO counter shows that no stale SO PIN was sent.
    ASSERT_EQ(changer->SetPIN(PinBytes(kSoPin), PinLength(kSoPin), PinBytes(kNewSoPin),
                              PinLength(kNewSoPin)),
              CKR_OK);
    ISession* after = Open(token, kRW);
    ASSERT_NE(after, nullptr);
    for (ISession* session : {before, changer, after})
        EXPECT_EQ(session->InitPIN(PinBytes(kNewUserPin), PinLength(kNewUserPin)), CKR_OK);
    EXPECT_EQ(SoTriesLeft(), kSoTries);

    // Then the user logs in with the PIN the SO set.
    ASSERT_EQ(after->Logout(), CKR_OK);
    // The old user PIN is wrong now and costs a try. The new one logs in and restores the counter
    // to 5.
    EXPECT_EQ(Login(before, CKU_USER, kUserPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(Login(before, CKU_USER, kNewUserPin), CKR_OK);
    EXPECT_EQ(UserTriesLeft(), kAllTries);
}

// Another process changed the SO PIN: the session's copy is stale, so C_InitPIN sends it
// nowhere, spends no SO try and ends the SO's login, which the new SO PIN makes again.
TEST_F(SessionLogin, InitPinWithAnSOPinChangedElsewhereEndsTheLoginUnsent) {
    // The SO PIN is changed on the card through a separate device, so the session still holds the
    // old one.
    IToken* token = OpenToken();
    ASSERT_NE(token, nullptr);
    ISession* session = Open(token, kRW);
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(Login(session, CKU_SO, kSoPin), CKR_OK);
    CTransportDevice* other = OpenDevice();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->ChangePIN(kSoPin, kNewSoPin, PIN_TYPE_SO), QXR_OK);
    other->Release();

    // The login ends without anything being sent: the state is public again and the SO counter
    // stays full.
    EXPECT_EQ(session->InitPIN(PinBytes(kNewUserPin), PinLength(kNewUserPin)),
              CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(State(session), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(SoTriesLeft(), kSoTries);
    ASSERT_EQ(Login(session, CKU_SO, kNewSoPin), CKR_OK);
    EXPECT_EQ(session->InitPIN(PinBytes(kNewUserPin), PinLength(kNewUserPin)), CKR_OK);
    ASSERT_EQ(session->Logout(), CKR_OK);
    EXPECT_EQ(Login(session, CKU_USER, kNewUserPin), CKR_OK);
}

// Before any SO login, InitPIN is refused. ForgetExchanges empties the device's record, so an
// empty record afterwards proves that the 5- and 17-character PINs were refused without contacting
// the card.
TEST_F(SessionLogin, InitPinRules) {
    CTransportDevice* transport = nullptr;
    IToken* token = OpenToken(DEVICE_TYPE_HID, &transport);
    ASSERT_NE(token, nullptr);
    ISession* session = Open(token, kRW);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->InitPIN(PinBytes(kNewUserPin), PinLength(kNewUserPin)),
              CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(Login(session, CKU_SO, kSoPin), CKR_OK);
    transport->ForgetExchanges();
    for (const char* pin : {"12345", "12345678901234567"})
        EXPECT_EQ(session->InitPIN(PinBytes(pin), PinLength(pin)), CKR_PIN_LEN_RANGE);
    EXPECT_TRUE(transport->Exchanges().empty()) << "the card is not asked";
    // A null PIN pointer with a non-zero length is refused.
    EXPECT_EQ(session->InitPIN(nullptr, 8), CKR_ARGUMENTS_BAD);
}

// A wrong old PIN costs one try, which the cached PIN must not hide: the try counter below its
// maximum keeps the cached PIN from the card, so the login ends visibly and a logout finds
// nobody.
TEST_F(SessionLogin, WrongOldPinAtSetPinCostsOneTryAndEndsTheLogin) {
    struct Case {
        CK_USER_TYPE userType;
        const char* pin;
        std::uint8_t userTries;  // left afterwards
        std::uint8_t soTries;
    };
    // In a user session SetPIN targets the user PIN, so a wrong old PIN costs a user try. In an SO
    // session it targets the SO PIN and costs an SO try.
    const Case cases[] = {{CKU_USER, kUserPin, kAllTries - 1, kSoTries},
                          {CKU_SO, kSoPin, kAllTries, kSoTries - 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pin);
        IToken* token = OpenToken();
        ASSERT_NE(token, nullptr);
        ISession* session = Open(token, kRW);
        ASSERT_NE(session, nullptr);
        ASSERT_EQ(Login(session, c.userType, c.pin), CKR_OK);
        // The new PIN is never used, because the old-PIN check fails first.
        EXPECT_EQ(session->SetPIN(PinBytes(kWrongPin), PinLength(kWrongPin), PinBytes(kNewUserPin),
                                  PinLength(kNewUserPin)),
                  CKR_PIN_INCORRECT);
        EXPECT_EQ(State(session), CKS_RW_PUBLIC_SESSION);
        // The cached user login is cleared too, so no later call can act as the user.
        EXPECT_EQ(token->IsLoggedInCached(CKU_USER), 0);
        EXPECT_EQ(UserTriesLeft(), c.userTries);
        EXPECT_EQ(SoTriesLeft(), c.soTries);
        EXPECT_EQ(session->Logout(), CKR_USER_NOT_LOGGED_IN);
        // The right PIN logs in again and gives the counter all its tries back.
        ASSERT_EQ(Login(session, c.userType, c.pin), CKR_OK);
        EXPECT_EQ(UserTriesLeft(), kAllTries);
        EXPECT_EQ(SoTriesLeft(), kSoTries);
        EXPECT_EQ(token->CloseAllSessions(), QXR_OK);
    }
}

// A read-only session may not change PINs, and short or null PINs are refused. A public read-write
// session with the right old PIN changes the user PIN, which the read-only session then logs in
// with.
TEST_F(SessionLogin, SetPinRules) {
    IToken* token = OpenToken();
    ASSERT_NE(token, nullptr);
    ISession* readOnly = Open(token, kRO);
    ISession* readWrite = Open(token, kRW);
    ASSERT_TRUE(readOnly && readWrite);
    EXPECT_EQ(readOnly->SetPIN(PinBytes(kUserPin), PinLength(kUserPin), PinBytes(kNewUserPin),
                               PinLength(kNewUserPin)),
              CKR_SESSION_READ_ONLY);
    EXPECT_EQ(readWrite->SetPIN(PinBytes(kUserPin), PinLength(kUserPin), PinBytes("12345"), 5),
              CKR_PIN_LEN_RANGE);
    EXPECT_EQ(readWrite->SetPIN(nullptr, 8, PinBytes(kNewUserPin), PinLength(kNewUserPin)),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(readWrite->SetPIN(PinBytes(kUserPin), PinLength(kUserPin), nullptr, 8),
              CKR_ARGUMENTS_BAD);
    // A public read-write session changes the user PIN.
    EXPECT_EQ(readWrite->SetPIN(PinBytes(kUserPin), PinLength(kUserPin), PinBytes(kNewUserPin),
                                PinLength(kNewUserPin)),
              CKR_OK);
    EXPECT_EQ(Login(readOnly, CKU_USER, kNewUserPin), CKR_OK);
    EXPECT_EQ(SoTriesLeft(), kSoTries);
}

TEST_F(SessionLogin, SessionInformation) {
    IToken* token = OpenToken();
    ASSERT_NE(token, nullptr);
    ISession* session = Open(token, kRW);
    ASSERT_NE(session, nullptr);
    CK_SESSION_INFO info{};
    ASSERT_EQ(session->GetSessionInfo(&info), CKR_OK);
    EXPECT_EQ(info.flags, kRW);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(info.ulDeviceError, 0u);
    EXPECT_EQ(info.slotID, session->GetSlotID());
    EXPECT_EQ(session->GetSessionInfo(nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(session->GetIToken(), token);
    EXPECT_EQ(session->Query(), 1);
    EXPECT_EQ(session->GetOperationState(), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(session->SetOperationState(), CKR_FUNCTION_NOT_SUPPORTED);
    // An unknown login state value is refused and leaves the state unchanged.
    EXPECT_EQ(session->SetLoginState(3), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(State(session), CKS_RW_PUBLIC_SESSION);
    ASSERT_NE(Open(token, kRO), nullptr);
    // Release balances this AddRef, restoring the count.
    EXPECT_EQ(token->AddRef(), 4) << "the fixture's, each session's and this one";
    token->Release();

    // The sessions of a key that is gone still go, and give their references back.
    token->SetRemoved();
    // Once the token is marked removed, calls report QXR_DEVICE_REMOVED, but closing still
    // releases the sessions: the count falls to the fixture's reference plus this AddRef.
    EXPECT_EQ(session->GetSessionInfo(&info), QXR_DEVICE_REMOVED);
    EXPECT_EQ(token->CloseSession(session), QXR_DEVICE_REMOVED);
    EXPECT_EQ(token->CloseAllSessions(), QXR_DEVICE_REMOVED);
    EXPECT_EQ(token->AddRef(), 2);
    token->Release();
}

}  // namespace
