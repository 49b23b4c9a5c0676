// The functions that hand their call to a session, on the mock token manager: every such
// function passes on the arguments the session must receive unchanged, the objects in place
// of their handles, and nothing reaches a session for a handle that names none.
#include <array>
#include <set>
#include <string>

#include "pkcs11/SessionCalls.h"

using testing::_;
using testing::Return;

namespace {

// How a function checks its session's application on the key before the session's call.
enum class Check { Held, IfMoved, None };

// A digest is software: its calls leave the key, and the session's application on it, alone.
// The calls that send the key nothing answer from the token's objects and login, which the key
// is held for only when they moved.
Check CheckOf(const std::string& function) {
    static const std::set<std::string> digests = {"C_DigestInit", "C_Digest", "C_DigestUpdate",
                                                  "C_DigestFinal"};
    static const std::set<std::string> sendingNothing = {
        "C_GetSessionInfo",  "C_GetOperationState", "C_SetOperationState", "C_GetAttributeValue",
        "C_FindObjectsInit", "C_FindObjects",       "C_FindObjectsFinal",  "C_SignInit",
        "C_SignRecoverInit", "C_VerifyInit",        "C_VerifyRecoverInit"};
    if (digests.contains(function)) return Check::None;
    return sendingNothing.contains(function) ? Check::IfMoved : Check::Held;
}

}  // namespace

TEST_F(SessionCalls, EveryFunctionHandsItsArgumentsAndObjectsToTheSessionAndAnswersItsStatus) {
    const std::vector<Row> table = Table();
    CK_RV answer = CKR_VENDOR_DEFINED;
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        ++answer;
        // Two objects that differ, so that swapped handles show.
        row.expect(*m_pSession, &m_first, &m_second, answer);
        const Check check = CheckOf(row.name);
        EXPECT_CALL(*m_pSession, SwitchToCurrentApp(0)).Times(check == Check::Held ? 1 : 0);
        EXPECT_CALL(*m_pSession, SwitchToCurrentAppIfMoved())
            .Times(check == Check::IfMoved ? 1 : 0);
        EXPECT_EQ(row.call(m_hSession, kFirst, kSecond), answer);
        testing::Mock::VerifyAndClearExpectations(m_pSession);
    }
    // A library code from the session is mapped like any other.
    EXPECT_CALL(*m_pSession, Sign(_, _, _, _)).WillOnce(Return(QXR_BUFFER_TOO_SMALL));
    EXPECT_EQ(C_Sign(m_hSession, m_in, kInLength, nullptr, &m_outLength), CKR_BUFFER_TOO_SMALL);
}

TEST_F(SessionCalls, AHandleThisLibraryDidNotHandOutReachesNoSession) {
    // A session unknown to this process's token manager, as one of another process is.
    constexpr CK_SESSION_HANDLE kOtherProcess = 0x4242;
    // A session the token manager knows that this library did not open.
    ISession* opened = nullptr;
    ASSERT_EQ(m_keys.Token(2).OpenSession(kReadWrite, nullptr, nullptr, &opened), CKR_OK);
    const CK_SESSION_HANDLE unlisted = opened->GetHandle();
    for (const Row& row : Table()) {
        SCOPED_TRACE(row.name);
        for (CK_SESSION_HANDLE handle : {CK_SESSION_HANDLE{0}, kOtherProcess, unlisted}) {
            EXPECT_EQ(row.call(handle, kFirst, kSecond), CKR_SESSION_HANDLE_INVALID) << handle;
        }
    }
    m_keys.Token(2).CloseSession(opened);
}

namespace {

// What a function answers for a handle that names nothing: a key's role has its own code.
CK_RV UnknownHandleAnswer(const std::string& function, int position) {
    if (function == "C_WrapKey")
        return position == 0 ? CKR_WRAPPING_KEY_HANDLE_INVALID : CKR_KEY_HANDLE_INVALID;
    if (function == "C_UnwrapKey") return CKR_UNWRAPPING_KEY_HANDLE_INVALID;
    if (function.ends_with("Init") || function == "C_DigestKey" || function == "C_DeriveKey")
        return CKR_KEY_HANDLE_INVALID;
    return CKR_OBJECT_HANDLE_INVALID;
}

}  // namespace

TEST_F(SessionCalls, AnUnknownObjectHandleStopsTheCallBeforeTheSessionAndLaterHandles) {
    for (const Row& row : Table()) {
        // An unknown handle there is looked for among the session's own objects.
        if (row.handleCount == 0 || row.name == "C_DestroyObject") continue;
        SCOPED_TRACE(row.name);
        for (int position = 0; position < row.handleCount; ++position) {
            for (CK_OBJECT_HANDLE unknown : {CK_OBJECT_HANDLE{0}, kUnknown}) {
                std::array<CK_OBJECT_HANDLE, 2> handles{kFirst, kSecond};
                handles[position] = unknown;
                EXPECT_CALL(m_tokenMgr, GetObject(_)).Times(testing::AnyNumber());
                if (position == 0) EXPECT_CALL(m_tokenMgr, GetObject(kSecond)).Times(0);
                EXPECT_CALL(m_tokenMgr, GetObject(0)).Times(0);
                // The session's default answer would be CKR_OK.
                EXPECT_EQ(row.call(m_hSession, handles[0], handles[1]),
                          UnknownHandleAnswer(row.name, position))
                    << position << " " << unknown;
                testing::Mock::VerifyAndClearExpectations(&m_tokenMgr);
            }
        }
    }
}
