// The slot and token functions on the mock token manager: what crosses between the caller's
// CK_ULONG values and the token manager's 32-bit ones, and the answers the functions choose.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "pkcs11/AttachedLibrary.h"
#include "pkcs11/SessionTokens.h"

using testing::_;
using testing::DoAll;
using testing::ElementsAre;
using testing::Return;
using testing::SetArgPointee;

namespace {

class SlotToken : public AttachedLibrary {
protected:
    // The base SetUp has to run before Initialize, so that every test starts with the library
    // already initialised on the mock token manager.
    void SetUp() override {
        AttachedLibrary::SetUp();
        Initialize();
    }

    // m_tokenMgr belongs to the base class, so it is constructed before this member, which is
    // built from it.
    SessionTokens m_keys{m_tokenMgr};
};

// The size is passed explicitly because these info fields are blank-padded arrays with no
// terminating NUL. Comparing the whole field also checks the padding.
std::string Field(const unsigned char* field, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(field), size);
}

}  // namespace

TEST_F(SlotToken, SlotListCountsCrossTheTokenManagersWidth) {
    struct Case {
        CK_BBOOL tokenPresent;
        bool bList;
        CK_ULONG callerCount;
        std::uint32_t expectedMode;
        std::uint32_t expectedCapacity;  // the count the token manager sees
        std::vector<std::uint32_t> slots;
        CK_RV expectedRv;
        CK_ULONG expectedCount;
    };
    // Example for the third case: the caller offers room for 2 and there are 3 slots. The token
    // manager sees 2, answers too-small with 3, and the caller gets CKR_BUFFER_TOO_SMALL with
    // count 3. In the last case, truncating the count would give 1, which is less than 2 and would
    // report too-small. The token manager is expected to see 8 instead.
    const Case cases[] = {
        {CK_TRUE, false, 5, 1, 0, {1, 2, 3}, CKR_OK, 3},
        {CK_FALSE, true, 8, 0, 8, {1, 2, 3, 4, 5, 6, 7, 8}, CKR_OK, 8},
        {CK_TRUE, true, 2, 1, 2, {2, 5, 6}, CKR_BUFFER_TOO_SMALL, 3},
        {CK_TRUE, true, 0, 1, 0, {4}, CKR_BUFFER_TOO_SMALL, 1},
        // A count beyond 32 bits is a long list, not a short one.
        {CK_TRUE, true, CK_ULONG{1} << 32 | 1, 1, 8, {2, 7}, CKR_OK, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.tokenPresent} << " " << c.callerCount);
        EXPECT_CALL(m_tokenMgr, GetSlotList(1, c.expectedMode, _, _))
            .WillOnce([&c](std::uint32_t, std::uint32_t, std::uint32_t* ids, std::uint32_t* count) {
                // A null list from the caller must reach the token manager as a null list, which
                // is the count-only query. In that case the capacity is not checked, so
                // expectedCapacity is unused when bList is false.
                EXPECT_EQ(ids != nullptr, c.bList);
                if (ids) {
                    EXPECT_EQ(*count, c.expectedCapacity);
                }
                const auto needed = static_cast<std::uint32_t>(c.slots.size());
                // The mock behaves like the token manager. With a list that is too short, it
                // reports the count needed and fails with too-small. Without a list, it only
                // reports the count.
                if (ids && *count < needed) {
                    *count = needed;
                    return QXR_BUFFER_TOO_SMALL;
                }
                if (ids) std::copy(c.slots.begin(), c.slots.end(), ids);
                *count = needed;
                return QXR_OK;
            });
        // Filling the list with 0xEE makes any entry the library failed to write show up as a
        // mismatch.
        std::vector<CK_SLOT_ID> list(8, 0xEE);
        CK_ULONG count = c.callerCount;
        EXPECT_EQ(C_GetSlotList(c.tokenPresent, c.bList ? list.data() : nullptr, &count),
                  c.expectedRv);
        EXPECT_EQ(count, c.expectedCount);
        if (c.expectedRv == CKR_OK && c.bList) {
            EXPECT_EQ(std::vector<CK_SLOT_ID>(list.begin(), list.begin() + count),
                      std::vector<CK_SLOT_ID>(c.slots.begin(), c.slots.end()));
        }
        // Verifying and clearing after each case stops one case's expectation from being used up
        // by another case.
        testing::Mock::VerifyAndClearExpectations(&m_tokenMgr);
    }

    // On a token manager failure, the caller's count must stay at its input value of 4.
    EXPECT_CALL(m_tokenMgr, GetSlotList(_, _, _, _)).WillOnce(Return(QXR_DEVICE_ERROR));
    CK_ULONG count = 4;
    EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_DEVICE_ERROR);
    EXPECT_EQ(count, 4u);
}

TEST_F(SlotToken, SlotInfoDescribesEverySlotAndClearsItForAWrongOne) {
    CK_SLOT_INFO info;
    // The 0xAB fill makes the comparison with a zeroed struct prove that the library cleared the
    // whole struct for the wrong slot 9.
    std::memset(&info, 0xAB, sizeof info);
    EXPECT_EQ(C_GetSlotInfo(9, &info), CKR_SLOT_ID_INVALID);
    const CK_SLOT_INFO cleared{};
    EXPECT_EQ(std::memcmp(&info, &cleared, sizeof info), 0);
    EXPECT_EQ(C_GetSlotInfo(1, nullptr), CKR_ARGUMENTS_BAD);

    ASSERT_EQ(C_GetSlotInfo(1, &info), CKR_OK);
    // Slot 1 has a token and slot 3 does not, so only the present flag differs between them. Both
    // are removable hardware slots.
    EXPECT_EQ(info.flags, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    ASSERT_EQ(C_GetSlotInfo(3, &info), CKR_OK);
    EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    EXPECT_EQ(Field(info.slotDescription, sizeof info.slotDescription),
              "QX Smart Card Reader 3" + std::string(64 - 22, ' '));
    EXPECT_EQ(Field(info.manufacturerID, sizeof info.manufacturerID),
              "Tavrimon" + std::string(32 - 8, ' '));
    EXPECT_EQ(info.hardwareVersion.major, 1);
    EXPECT_EQ(info.firmwareVersion.minor, 0);
}

TEST_F(SlotToken, TokenInfoIsTheTokensOwnOrAnAnswerThatNamesTheFault) {
    // A null info pointer is rejected even for slot 3, so the argument check comes before the
    // token-presence check.
    EXPECT_EQ(C_GetTokenInfo(3, nullptr), CKR_ARGUMENTS_BAD);
    CK_TOKEN_INFO info{};
    EXPECT_EQ(C_GetTokenInfo(3, &info), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(C_GetTokenInfo(0, &info), CKR_SLOT_ID_INVALID);

    // QXR_FAILED from GetToken means the key is gone and maps to CKR_DEVICE_REMOVED. The mutex
    // failure below maps to CKR_DEVICE_ERROR instead.
    EXPECT_CALL(m_tokenMgr, GetToken(_, TOKEN_KEY_SLOT_ID, _)).WillOnce(Return(QXR_FAILED));
    EXPECT_EQ(C_GetTokenInfo(1, &info), CKR_DEVICE_REMOVED);
    testing::Mock::VerifyAndClearExpectations(&m_tokenMgr);
    // A key another process keeps past the wait is there all the same.
    EXPECT_CALL(m_tokenMgr, GetToken(_, TOKEN_KEY_SLOT_ID, _)).WillOnce(Return(QXR_MUTEX_FAILED));
    EXPECT_EQ(C_GetTokenInfo(1, &info), CKR_DEVICE_ERROR);
    testing::Mock::VerifyAndClearExpectations(&m_tokenMgr);

    // A token failure, a card status among them, is reduced to a device error.
    EXPECT_CALL(m_keys.Token(2), GetTokenInfo(_)).WillOnce(Return(0xC0006A82));
    EXPECT_EQ(C_GetTokenInfo(2, &info), CKR_DEVICE_ERROR);

    CK_TOKEN_INFO filled;
    // The byte fill plus one changed field lets the memcmp show that the token's answer is copied
    // unchanged.
    std::memset(&filled, 0x5A, sizeof filled);
    filled.ulFreePrivateMemory = 3;
    EXPECT_CALL(m_keys.Token(1), GetTokenInfo(_))
        .WillOnce(DoAll(SetArgPointee<0>(filled), Return(QXR_OK)));
    ASSERT_EQ(C_GetTokenInfo(1, &info), CKR_OK);
    EXPECT_EQ(std::memcmp(&info, &filled, sizeof info), 0);
    // After every call above, tokens 1 and 2 are back to their own reference, so each reference
    // taken during a lookup was released.
    for (CK_SLOT_ID slot : {1, 2})
        EXPECT_EQ(m_keys.Token(slot).References(), SessionTokens::kOwnReference);
}

TEST_F(SlotToken, WaitForSlotEventMapsTheTokenManagersAnswers) {
    struct Case {
        QXR status;
        CK_RV expected;
    };
    for (Case c : {Case{QXR_OK, CKR_OK}, Case{QXR_FAILED, CKR_NO_EVENT},
                   Case{QXR_WAIT_CANCELLED, CKR_CRYPTOKI_NOT_INITIALIZED},
                   Case{QXR_DEVICE_ERROR, CKR_DEVICE_ERROR}}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.status);
        EXPECT_CALL(m_tokenMgr, WaitForSlotEvent(CKF_DONT_BLOCK, _))
            .WillOnce(DoAll(SetArgPointee<1>(6u), Return(c.status)));
        CK_SLOT_ID slot = 0;
        EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), c.expected);
        EXPECT_EQ(slot, c.status == QXR_OK ? 6u : 0u);
    }

    // Flags of 2, a null slot pointer, or a non-null reserved pointer are each rejected before the
    // token manager is asked.
    EXPECT_CALL(m_tokenMgr, WaitForSlotEvent(_, _)).Times(0);
    CK_SLOT_ID slot = 0;
    int reserved = 0;
    EXPECT_EQ(C_WaitForSlotEvent(2, &slot, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_WaitForSlotEvent(0, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_WaitForSlotEvent(0, &slot, &reserved), CKR_ARGUMENTS_BAD);
}

// The finalisation may overtake a wait that has just passed its check: the token manager then
// has no event source and the wait is answered as one that the finalisation ended.
TEST_F(SlotToken, AWaitThatTheFinalisationOvertookIsNotAnsweredNoEvent) {
    EXPECT_CALL(m_tokenMgr, WaitForSlotEvent(0, _)).WillOnce([](std::uint32_t, std::uint32_t*) {
        // The finalisation runs on a second thread inside the wait, and get() blocks until it
        // returns. When the wait then fails, the library already sees itself finalised.
        EXPECT_EQ(std::async(std::launch::async, [] { return C_Finalize(nullptr); }).get(), CKR_OK);
        return QXR_FAILED;
    });
    CK_SLOT_ID slot = 0;
    // QXR_FAILED alone would map to CKR_NO_EVENT. Because the finalisation intervened, the answer
    // is CKR_CRYPTOKI_NOT_INITIALIZED.
    EXPECT_EQ(C_WaitForSlotEvent(0, &slot, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(SlotToken, InitTokenChecksItsArgumentsFirstAndDropsTheObjectsOnlyWhenItSucceeds) {
    CK_UTF8CHAR pin[] = "SO-PIN-1";
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    // None of these bad calls may reach GetSlotStatus. The last case here is a label cut short by
    // an embedded NUL, which counts as a bad argument.
    EXPECT_CALL(m_tokenMgr, GetSlotStatus(_, _)).Times(0);
    EXPECT_EQ(C_InitToken(1, pin, 0, label), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_InitToken(1, nullptr, 8, label), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_InitToken(1, pin, 8, nullptr), CKR_ARGUMENTS_BAD);
    CK_UTF8CHAR cutLabel[32];
    std::memset(cutLabel, ' ', sizeof cutLabel);
    std::memcpy(cutLabel, "ab\0cd", 5);
    EXPECT_EQ(C_InitToken(1, pin, 8, cutLabel), CKR_ARGUMENTS_BAD);
    // Slot 9 is reported invalid even with a zero-length PIN. The slot range check therefore comes
    // before the argument checks, and it needs no token manager call either.
    EXPECT_EQ(C_InitToken(9, pin, 0, label), CKR_SLOT_ID_INVALID);
    testing::Mock::VerifyAndClearExpectations(&m_tokenMgr);

    EXPECT_EQ(C_InitToken(3, pin, 8, label), CKR_TOKEN_NOT_PRESENT);

    MockToken& token = m_keys.Token(1);
    // A failure while asking about open sessions is passed on as CKR_DEVICE_REMOVED, and InitToken
    // is never attempted.
    EXPECT_CALL(token, HasOpenSessions(_)).WillOnce(Return(QXR_DEVICE_REMOVED));
    EXPECT_CALL(token, InitToken(_, _, _, _)).Times(0);
    EXPECT_EQ(C_InitToken(1, pin, 8, label), CKR_DEVICE_REMOVED);
    testing::Mock::VerifyAndClearExpectations(&token);

    // A wrong SO PIN; a length beyond 32 bits stays beyond what any PIN has.
    EXPECT_CALL(token, CloseAllSessions()).Times(0);
    // The label is expected at the caller's own address, only reinterpreted as chars.
    EXPECT_CALL(token, InitToken(_, 8, reinterpret_cast<const char*>(label), _))
        .WillOnce(Return(QXR_PIN_INCORRECT));
    // A PIN length of 2^32 + 8 must reach the token as UINT32_MAX and not as the truncated 8, so
    // the token rejects it as out of range.
    EXPECT_CALL(token, InitToken(_, UINT32_MAX, _, _)).WillOnce(Return(QXR_PIN_LEN_RANGE));
    // A failed InitToken must close no sessions and clear no objects.
    EXPECT_CALL(token, ClearTokenObjects()).Times(0);
    EXPECT_EQ(C_InitToken(1, pin, 8, label), CKR_PIN_INCORRECT);
    EXPECT_EQ(C_InitToken(1, pin, CK_ULONG{1} << 32 | 8, label), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(token.References(), SessionTokens::kOwnReference);
}

TEST_F(SlotToken, PINsGoToTheSessionUnchangedAfterItsApplicationIsMadeCurrent) {
    CK_SESSION_HANDLE handle = 0;
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &handle), CKR_OK);
    MockSession& session = *m_keys.Session(handle);
    CK_UTF8CHAR oldPin[] = "123456";
    CK_UTF8CHAR newPin[] = "654321x";
    {
        // InSequence requires the application switch immediately before each PIN call, with
        // InitPIN first.
        testing::InSequence order;
        EXPECT_CALL(session, SwitchToCurrentApp(0));
        // A Cryptoki value returned by the session is passed through unchanged.
        EXPECT_CALL(session, InitPIN(newPin, 7)).WillOnce(Return(CKR_USER_NOT_LOGGED_IN));
        EXPECT_CALL(session, SwitchToCurrentApp(0));
        // A card status from SetPIN is translated, and this one is expected to become
        // CKR_PIN_INCORRECT.
        EXPECT_CALL(session, SetPIN(oldPin, 6, newPin, 7)).WillOnce(Return(0xC00063C2));
    }
    EXPECT_EQ(C_InitPIN(handle, newPin, 7), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(C_SetPIN(handle, oldPin, 6, newPin, 7), CKR_PIN_INCORRECT);
    // An unknown handle, or the handle 0, is rejected before any session is touched.
    EXPECT_EQ(C_InitPIN(handle + 1, newPin, 7), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_SetPIN(0, oldPin, 6, newPin, 7), CKR_SESSION_HANDLE_INVALID);
    // Closing the session must not switch applications.
    EXPECT_CALL(session, SwitchToCurrentApp(_)).Times(0);
    EXPECT_EQ(C_CloseSession(handle), CKR_OK);
}
