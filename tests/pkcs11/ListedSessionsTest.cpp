// The sessions the library lists, on tokens that count their references: every session a
// call closes leaves the list, and every token reference C_OpenSession kept is given back.
// A session used after its token destroyed it shows under AddressSanitizer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "pkcs11/AttachedLibrary.h"
#include "pkcs11/SessionTokens.h"
#include "support/ChildProcess.h"

using testing::_;
using testing::Return;

namespace {

constexpr CK_FLAGS kReadWrite = CKF_SERIAL_SESSION | CKF_RW_SESSION;
CK_UTF8CHAR kSoPin[] = "SO-PIN-1";
constexpr CK_ULONG kSoPinLength = 8;

class ListedSessions : public AttachedLibrary {
protected:
    void SetUp() override {
        AttachedLibrary::SetUp();
        Initialize();
        std::memset(m_label, ' ', sizeof m_label);
        std::memcpy(m_label, "Fresh", 5);
    }

    CK_SESSION_HANDLE Open(CK_SLOT_ID slot) {
        CK_SESSION_HANDLE handle = 0;
        EXPECT_EQ(C_OpenSession(slot, kReadWrite, nullptr, nullptr, &handle), CKR_OK);
        return handle;
    }

    // Each token holds only its own reference, and no session is left on it.
    void ExpectBalanced() {
        for (CK_SLOT_ID slot : {1, 2}) {
            EXPECT_EQ(m_keys.Token(slot).References(), SessionTokens::kOwnReference) << slot;
            EXPECT_EQ(m_keys.OpenCount(slot), 0u) << slot;
        }
    }

    SessionTokens m_keys{m_tokenMgr};
    CK_UTF8CHAR m_label[32];
};

}  // namespace

TEST_F(ListedSessions, InitTokenClosesTheListedSessionsOfItsSlotAndCloseAllSessionsFindsNone) {
    const CK_SESSION_HANDLE first = Open(1);
    Open(1);
    const CK_SESSION_HANDLE other = Open(2);
    EXPECT_CALL(m_keys.Token(1), InitToken(_, kSoPinLength, _, _))
        .WillOnce([](const char*, std::uint32_t, const char*, const auto& closeSessions) {
            closeSessions();
            return QXR_OK;
        });
    EXPECT_CALL(m_keys.Token(1), ClearTokenObjects());

    ASSERT_EQ(C_InitToken(1, kSoPin, kSoPinLength, m_label), CKR_OK);
    EXPECT_EQ(m_keys.OpenCount(1), 0u);
    EXPECT_EQ(m_keys.Token(1).References(), SessionTokens::kOwnReference);
    EXPECT_EQ(C_CloseSession(first), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_CloseAllSessions(1), CKR_OK);

    // The other slot's session is still listed and usable.
    EXPECT_CALL(*m_keys.Session(other), InitPIN(_, 4)).WillOnce(Return(CKR_OK));
    EXPECT_EQ(C_InitPIN(other, kSoPin, 4), CKR_OK);
    EXPECT_EQ(C_CloseAllSessions(2), CKR_OK);
    ExpectBalanced();
}

// The token refuses before it would close anything: every session stays listed and open.
TEST_F(ListedSessions, ARefusedInitTokenLeavesEverySessionOpen) {
    const CK_SESSION_HANDLE first = Open(1);
    Open(1);
    for (QXR refusal : {QXR_PIN_LEN_RANGE, QXR_PIN_INCORRECT}) {
        EXPECT_CALL(m_keys.Token(1), InitToken(_, kSoPinLength, _, _)).WillOnce(Return(refusal));
        EXPECT_CALL(m_keys.Token(1), CloseAllSessions()).Times(0);
        EXPECT_CALL(m_keys.Token(1), ClearTokenObjects()).Times(0);
        EXPECT_NE(C_InitToken(1, kSoPin, kSoPinLength, m_label), CKR_OK);
        testing::Mock::VerifyAndClearExpectations(&m_keys.Token(1));
        EXPECT_EQ(m_keys.OpenCount(1), 2u);
    }
    EXPECT_CALL(*m_keys.Session(first), InitPIN(_, 4)).WillOnce(Return(CKR_OK));
    EXPECT_EQ(C_InitPIN(first, kSoPin, 4), CKR_OK);
    EXPECT_EQ(C_CloseAllSessions(1), CKR_OK);
    ExpectBalanced();
}

TEST_F(ListedSessions, TheLastFinalizeClosesEveryListedSessionBeforeTheTokenManagerGoes) {
    ON_CALL(m_tokenMgr, Finalize()).WillByDefault([this] {
        m_keys.CloseEverySession();
        return QXR_OK;
    });
    Open(1);
    Open(2);
    ASSERT_EQ(C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(m_keys.OpenCount(1), 1u) << "a finalisation that does not end the count";

    EXPECT_CALL(m_tokenMgr, Finalize()).Times(1);
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    ExpectBalanced();
    testing::Mock::VerifyAndClearExpectations(&m_tokenMgr);

    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(C_CloseAllSessions(1), CKR_OK);
    EXPECT_EQ(C_CloseAllSessions(2), CKR_OK);
    ExpectBalanced();
}

TEST_F(ListedSessions, CloseAllSessionsClosesOnlyItsSlot) {
    Open(1);
    Open(1);
    const CK_SESSION_HANDLE other = Open(2);
    EXPECT_CALL(m_tokenMgr, GetSlotStatus(_, _)).Times(0);
    EXPECT_EQ(C_CloseAllSessions(1), CKR_OK);
    EXPECT_EQ(m_keys.OpenCount(1), 0u);
    EXPECT_EQ(C_CloseAllSessions(9), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(C_CloseAllSessions(0), CKR_SLOT_ID_INVALID);

    EXPECT_CALL(*m_keys.Session(other), SwitchToCurrentApp(_)).Times(0);
    EXPECT_EQ(C_CloseSession(other), CKR_OK);
    ExpectBalanced();
}

TEST_F(ListedSessions, ASessionOfARemovedKeyClosesOnceAndGivesItsReferencesBack) {
    const CK_SESSION_HANDLE session = Open(1);
    m_keys.Token(1).SetRemoved();
    EXPECT_EQ(C_CloseSession(session), CKR_OK);
    EXPECT_EQ(C_CloseSession(session), CKR_SESSION_HANDLE_INVALID);
    ExpectBalanced();
}

TEST_F(ListedSessions, ASessionTheTokenFailedToCloseIsGoneAllTheSame) {
    const CK_SESSION_HANDLE session = Open(1);
    Open(1);
    EXPECT_CALL(m_keys.Token(1), CloseSession(_))
        .WillOnce([this](ISession* closing) {
            m_keys.Destroy(closing);
            return QXR_DEVICE_ERROR;
        })
        .WillRepeatedly([this](ISession* closing) {
            m_keys.Destroy(closing);
            return QXR_OK;
        });
    EXPECT_EQ(C_CloseSession(session), CKR_DEVICE_ERROR);
    EXPECT_EQ(C_CloseSession(session), CKR_SESSION_HANDLE_INVALID);
    // The failed one is no longer listed: closing the slot's sessions touches only the other.
    EXPECT_EQ(C_CloseAllSessions(1), CKR_OK);
    ExpectBalanced();
}

TEST_F(ListedSessions, AFailedOpeningKeepsNoReferenceAndNoHandle) {
    EXPECT_CALL(m_keys.Token(1), OpenSession(_, _, _, _))
        .WillOnce(Return(CKR_SESSION_PARALLEL_NOT_SUPPORTED));
    CK_SESSION_HANDLE handle = 77;
    EXPECT_EQ(C_OpenSession(1, 0, nullptr, nullptr, &handle), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    EXPECT_EQ(handle, 0u);
    handle = 77;
    EXPECT_EQ(C_OpenSession(3, kReadWrite, nullptr, nullptr, &handle), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(C_OpenSession(9, kReadWrite, nullptr, nullptr, &handle), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(C_OpenSession(1, kReadWrite, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    ExpectBalanced();
}

namespace {

// Threads of the program in C_Sign on one session as it forks: how many went in, how many of
// them left before the fork (the first to go in leaves first).
struct AtTheFork {
    const char* name;
    int entered;
    int left;
};

const AtTheFork kAtTheFork[] = {
    {"one at work", 1, 0},
    {"two at work, the first left", 2, 1},
    {"two went in, both left", 2, 2},
};

}  // namespace

// Threads of the program parked inside C_Sign, at work in one session, as the program forks:
// the session is the parent's threads' while any of them is at work in it, not the child's;
// once all left, the child uses and closes it as its own. The child's answer: 0, or 1 when
// its use of the session was not as expected, 2 when its C_Finalize closed a session a
// parent's thread was at work in, 4 when C_Finalize left a session of its own open.
TEST_F(ListedSessions, AChildNeitherUsesNorClosesTheSessionAParentsThreadIsAtWorkIn) {
    for (const AtTheFork& row : kAtTheFork) {
        SCOPED_TRACE(row.name);
        const CK_SESSION_HANDLE own = Open(1);
        const CK_SESSION_HANDLE busy = Open(1);
        SignalPipe inside;
        std::atomic<int> entered{0};
        std::atomic<int> letGo{0};  // the threads let out of C_Sign, in the order they went in
        EXPECT_CALL(*m_keys.Session(busy), Sign(_, _, _, _))
            .Times(row.entered)
            .WillRepeatedly([&](const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
                const int order = entered++;
                inside.Signal();
                while (letGo.load() <= order)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return CKR_OK;
            });
        std::vector<std::thread> signing;
        bool parked = true;
        for (int thread = 0; parked && thread < row.entered; ++thread) {
            signing.emplace_back([&] {
                CK_BYTE data[4] = {};
                CK_BYTE signature[8] = {};
                CK_ULONG length = sizeof signature;
                C_Sign(busy, data, sizeof data, signature, &length);
            });
            parked = inside.WaitForSignal();
        }
        for (int thread = 0; parked && thread < row.left; ++thread) {
            letGo = thread + 1;
            signing[thread].join();
        }
        const bool atWork = row.left < row.entered;

        ChildProcess child([&] {
            int faults = 0;
            CK_SESSION_INFO info{};
            const CK_RV used = C_GetSessionInfo(busy, &info);
            if (used != (atWork ? CKR_SESSION_HANDLE_INVALID : CKR_OK)) faults |= 1;
            if (C_Finalize(nullptr) != CKR_OK) return 8;
            if (atWork && !m_keys.Session(busy)) faults |= 2;
            if (m_keys.Session(own) || (!atWork && m_keys.Session(busy))) faults |= 4;
            return faults;
        });
        if (parked) {
            EXPECT_EQ(child.WaitAtMost(std::chrono::seconds(30)), 0);
        }
        EXPECT_TRUE(parked) << "a thread did not reach the session's C_Sign";
        letGo = row.entered;
        for (std::thread& thread : signing)
            if (thread.joinable()) thread.join();
        testing::Mock::VerifyAndClearExpectations(m_keys.Session(busy));
        EXPECT_EQ(C_CloseAllSessions(1), CKR_OK);
        ExpectBalanced();
    }
}
