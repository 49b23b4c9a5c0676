/*
 * Tests how the token manager hands out, keeps, reuses and lets go of token objects for two keys,
 * which SetUp plugs in and fills into the slot table before each test. The tests read the
 * reference counts of the mock tokens to see who holds what: the manager keeps one reference of
 * its own for as long as it knows a token, and each GetToken caller adds one. A key's removal is
 * reported by calling NotifyDevChangeEvent directly, and PIN cache and shared-table checks ride
 * along where a removal or an object change touches them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "token/TokenMgrFixture.h"

namespace {

using testing::_;
using testing::Return;

constexpr const char* kPathA = "/dev/hidraw0";
constexpr const char* kPathB = "/dev/hidraw1";

class TokenMgrTokensTest : public TokenMgrFixture {
protected:
    void SetUp() override {
        TokenMgrFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(Plug(kPathA, 0x0A, "Alpha"));
        ASSERT_NO_FATAL_FAILURE(Plug(kPathB, 0x0B, "Beta"));
        ASSERT_NO_FATAL_FAILURE(FillSlots({kPathA, kPathB}));
    }

    // The out pointer starts non-null so that a failing GetToken is seen to reset it to null. The
    // result is cast to MockToken, which relies on the fixture making MockToken objects.
    MockToken* GetBySlot(std::uint32_t slotId, QXR expected = QXR_OK) {
        IToken* token = reinterpret_cast<IToken*>(1);
        EXPECT_EQ(m_manager.GetToken(&slotId, TOKEN_KEY_SLOT_ID, &token), expected);
        if (expected != QXR_OK) {
            EXPECT_EQ(token, nullptr);
        }
        return static_cast<MockToken*>(token);
    }

    // The name length counts the terminating null, while the serial goes in as bytes without one.
    // The last argument 1 marks a removal; an arrival passes 0, as the arrival in the session test
    // does.
    void Remove(const std::string& path, std::uint32_t slotId) {
        const std::string serial = SerialOf(path);
        std::string name = path;
        m_manager.NotifyDevChangeEvent(name.data(), static_cast<std::uint32_t>(name.size() + 1),
                                       reinterpret_cast<const std::uint8_t*>(serial.data()),
                                       static_cast<std::uint32_t>(serial.size()), slotId, 1);
    }
};

}  // namespace

// A token is handed out again as it is, while in use and after, without asking its key.
TEST_F(TokenMgrTokensTest, ATokenIsKeptWhileInUseAndAfterAndReused) {
    // A first GetToken makes exactly one token and leaves it with two references.
    MockToken* token = GetBySlot(1);
    ASSERT_NE(token, nullptr);
    ASSERT_EQ(m_made.size(), 1u);
    EXPECT_EQ(token->References(), 2);  // the caller's and the manager's

    // A token handed out again must not switch its key's application: Times(0) fails the test if
    // SwitchToCurrentApp is called.
    EXPECT_CALL(*token, SwitchToCurrentApp(_, _, _)).Times(0);
    EXPECT_EQ(GetBySlot(1), token);
    EXPECT_EQ(token->References(), 3);

    // The two releases match the two GetToken calls. After the second the token is no longer in
    // use, yet the manager's own reference (count 1) keeps it for the next caller.
    EXPECT_EQ(m_manager.ReleaseToken(token), QXR_OK);
    EXPECT_EQ(m_manager.IsTokenInUse(token), QXR_OK);
    EXPECT_EQ(m_manager.ReleaseToken(token), QXR_OK);
    EXPECT_EQ(m_manager.IsTokenInUse(token), QXR_INVALID_HANDLE);
    EXPECT_EQ(token->References(), 1);

    EXPECT_EQ(GetBySlot(1), token);
    EXPECT_EQ(m_manager.IsTokenInUse(token), QXR_OK);
    EXPECT_EQ(m_made.size(), 1u);
    EXPECT_EQ(Opens(), 3);  // two keys filling the table, one token
    EXPECT_EQ(m_manager.ReleaseToken(token), QXR_OK);
}

// A token whose key went, or whose application a call found gone, is stale: the next caller
// gets a fresh token.
TEST_F(TokenMgrTokensTest, AStaleTokenGivesWayToAFreshOne) {
    // Held only: the held reference goes with it.
    MockToken* first = GetBySlot(1);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(m_manager.ReleaseToken(first), QXR_OK);
    // A stale token that is only held loses the manager's reference (1 to 0) when the next
    // GetToken replaces it.
    first->SetRemoved();
    MockToken* second = GetBySlot(1);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(first->References(), 0);

    // In use by a caller: that caller still gives it back, answered as an unknown token.
    second->SetRemoved();
    MockToken* third = GetBySlot(1);
    ASSERT_NE(third, nullptr);
    EXPECT_NE(third, second);
    EXPECT_EQ(second->References(), 1);
    EXPECT_EQ(m_manager.IsTokenInUse(second), QXR_INVALID_HANDLE);
    EXPECT_EQ(m_manager.ReleaseToken(second), QXR_INVALID_HANDLE);
    EXPECT_EQ(second->References(), 0);

    EXPECT_EQ(m_manager.ReleaseToken(third), QXR_OK);
    EXPECT_EQ(third->References(), 1);
    // Three tokens have been made in all, and the third, once released, keeps only the manager's
    // reference.
    EXPECT_EQ(m_made.size(), 3u);
}

// A token the manager never handed out still loses one reference on ReleaseToken, ending at 0
// here. A null token is answered QXR_INVALID_HANDLE.
TEST_F(TokenMgrTokensTest, AnUnknownTokenLosesOneReference) {
    testing::NiceMock<MockToken> stranger("00");
    EXPECT_EQ(m_manager.ReleaseToken(&stranger), QXR_INVALID_HANDLE);
    EXPECT_EQ(stranger.References(), 0);
    EXPECT_EQ(m_manager.ReleaseToken(nullptr), QXR_INVALID_HANDLE);
    EXPECT_EQ(m_manager.IsTokenInUse(nullptr), QXR_INVALID_HANDLE);
}

// A session keeps the reference C_OpenSession took and one of its own. C_CloseSession of a
// removed token holds it over the close, the session drops its own, and both the hold and
// the session's kept reference are given back with ReleaseToken.
TEST_F(TokenMgrTokensTest, AKeyPulledUnderAnOpenSessionLeavesTheTokenToItsHolders) {
    MockToken* token = GetBySlot(2);
    ASSERT_NE(token, nullptr);
    // Three references: the caller's from C_OpenSession, the manager's, and the session's own.
    token->AddRef();  // the session's own
    EXPECT_EQ(token->References(), 3);

    // A PIN is cached under the 16 bytes of the key's serial, so the check after the removal can
    // show that the removal wiped it (Find returns 0).
    EnsurePINCache();
    const std::string serial = SerialOf(kPathB);
    const auto* key = reinterpret_cast<const std::uint8_t*>(serial.data());
    const std::uint8_t pin[kCachedPINSize] = {6, '1', '2', '3', '4', '5', '6'};
    ASSERT_EQ(GetPINCache()->SetInfo(key, 16, pin, QX_CACHE_INFO_PIN), QXR_OK);

    // The removal marks the token removed and drops only the manager's reference (3 to 2); the
    // manager then no longer knows the token.
    Remove(kPathB, 2);
    EXPECT_TRUE(token->Removed());
    EXPECT_EQ(token->References(), 2);
    EXPECT_EQ(m_manager.IsTokenInUse(token), QXR_INVALID_HANDLE);
    std::uint32_t offset = 0;
    EXPECT_EQ(GetPINCache()->Find(key, 16, &offset), 0);

    // AddRef and Release balance out, so the two ReleaseToken calls take the count from 2 to 0.
    // Each one is answered QXR_INVALID_HANDLE, because the manager has already forgotten the
    // token.
    ASSERT_TRUE(token->IsRemoved());
    token->AddRef();   // held over the close
    token->Release();  // the session's own, dropped as the token destroys the session
    EXPECT_EQ(m_manager.ReleaseToken(token), QXR_INVALID_HANDLE);  // the hold
    EXPECT_EQ(m_manager.ReleaseToken(token), QXR_INVALID_HANDLE);  // C_OpenSession's
    EXPECT_EQ(token->References(), 0);

    // The other key's token is untouched, and an arrival changes nothing.
    MockToken* other = GetBySlot(1);
    ASSERT_NE(other, nullptr);
    std::string name = kPathA;
    // An arrival passes length 0, no serial and 0 as the last argument. It must leave the other
    // key's token in use and not removed.
    m_manager.NotifyDevChangeEvent(name.data(), 0, nullptr, 0, 1, 0);
    EXPECT_FALSE(other->Removed());
    EXPECT_EQ(m_manager.IsTokenInUse(other), QXR_OK);
    EXPECT_EQ(m_manager.ReleaseToken(other), QXR_OK);
}

// Once released, the token holds only the manager's reference. The removal drops that reference to
// 0, leaves nothing in the slot for ReleaseTokenBySlot, and does not mark the token removed.
TEST_F(TokenMgrTokensTest, AKeyPulledWhileOnlyHeldReleasesTheHeldReference) {
    MockToken* token = GetBySlot(1);
    ASSERT_NE(token, nullptr);
    ASSERT_EQ(m_manager.ReleaseToken(token), QXR_OK);
    Remove(kPathA, 1);
    EXPECT_EQ(token->References(), 0);
    EXPECT_EQ(m_manager.ReleaseTokenBySlot(1), QXR_INVALID_HANDLE);
    EXPECT_FALSE(token->Removed());
}

// Initialize is counted: the first Finalize below leaves the manager initialized with a working
// lock, and only the second tears it down.
TEST_F(TokenMgrTokensTest, TheLastFinalizeReleasesHeldAndInUseTokensOnce) {
    ASSERT_EQ(m_manager.Initialize(0), QXR_OK);
    ASSERT_EQ(m_manager.Initialize(0), QXR_OK);
    MockToken* inUse = GetBySlot(1);
    MockToken* held = GetBySlot(2);
    ASSERT_TRUE(inUse && held);
    ASSERT_EQ(m_manager.ReleaseToken(held), QXR_OK);

    EXPECT_EQ(m_manager.Finalize(), QXR_OK);
    EXPECT_EQ(m_manager.IsInitialized(), 1);
    EXPECT_EQ(m_manager.Lock(0), QXR_OK);
    EXPECT_EQ(m_manager.Unlock(), QXR_OK);
    EXPECT_EQ(inUse->References(), 2);

    // Only the token still in use has its sessions closed at the last Finalize. Both tokens end at
    // 0 references, so the in-use token loses the caller's and the manager's references (2 to 0).
    EXPECT_CALL(*inUse, CloseAllSessions()).Times(1);
    EXPECT_CALL(*held, CloseAllSessions()).Times(0);
    EXPECT_EQ(m_manager.Finalize(), QXR_OK);
    EXPECT_EQ(m_manager.IsInitialized(), 0);
    EXPECT_EQ(m_manager.Lock(0), QXR_INVALID_HANDLE);
    EXPECT_EQ(m_manager.Unlock(), QXR_INVALID_HANDLE);
    EXPECT_EQ(inUse->References(), 0);
    EXPECT_EQ(held->References(), 0);

    // Once the last Finalize has run, a further Finalize reports not initialized, and Destroy
    // still succeeds.
    EXPECT_EQ(m_manager.Finalize(), QXR_TOKENMGR_NOT_INITIALIZED);
    EXPECT_EQ(m_manager.Destroy(), QXR_OK);
}

// Slot 2 holds a key and reports status 1. Slot 0, slot 3 (empty) and slot 9 (beyond the eight)
// all report 2. The list read with 0 is the fixed 1..8 whatever is plugged in, and a room of 7 is
// refused while the 8 needed is reported back.
TEST_F(TokenMgrTokensTest, SlotQueriesReadTheSlotTable) {
    int status = 0;
    EXPECT_EQ(m_manager.GetSlotStatus(2, &status), QXR_OK);
    EXPECT_EQ(status, 1);
    for (std::uint32_t slotId : {0u, 3u, 9u}) {
        EXPECT_EQ(m_manager.GetSlotStatus(slotId, &status), QXR_OK);
        EXPECT_EQ(status, 2);
    }

    std::uint32_t slots[8] = {};
    std::uint32_t count = 0;
    EXPECT_EQ(m_manager.GetSlotList(1, 0, nullptr, &count), QXR_OK);
    EXPECT_EQ(count, 8u);
    count = 7;
    EXPECT_EQ(m_manager.GetSlotList(1, 0, slots, &count), QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(m_manager.GetSlotList(1, 0, slots, &count), QXR_OK);
    EXPECT_THAT(slots, testing::ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
}

// A non-zero tick is stored as given; 0 stores some other tick. ClearObjectChangeEvent returns 1
// even when nothing is left to clear.
TEST_F(TokenMgrTokensTest, ObjectChangesAreStampedInTheSharedTable) {
    CPKCSObjectChangeEventShareMemory* changes = CPKCSObjectChangeEventShareMemory::GetInstance();
    EXPECT_EQ(m_manager.SetObjectChangeEvent("515800000000000A", 5), QXR_OK);
    std::uint32_t tick = 0;
    ASSERT_TRUE(changes->GetChangeEvent("515800000000000A", &tick));
    EXPECT_EQ(tick, 5u);
    EXPECT_EQ(m_manager.SetObjectChangeEvent("515800000000000A", 0), QXR_OK);
    ASSERT_TRUE(changes->GetChangeEvent("515800000000000A", &tick));
    EXPECT_NE(tick, 5u);
    EXPECT_EQ(m_manager.SetObjectChangeEvent(nullptr, 5), QXR_INVALID_PARAM);

    EXPECT_EQ(m_manager.ClearObjectChangeEvent("515800000000000A"), 1);
    EXPECT_FALSE(changes->HasChangeEvent("515800000000000A"));
    EXPECT_EQ(m_manager.ClearObjectChangeEvent("515800000000000A"), 1);
}
