/*
 * Checks the frame around the library's exports against a mock token manager. Calls made while
 * initialised take the manager's lock with kLockTimeoutMs, run their operation, and unlock, and a
 * refused lock runs nothing. C_Initialize and C_Finalize are counted, and only the last C_Finalize
 * finalises the manager, after its unlock and after any other call holding the lock. Exceptions
 * from the manager become return codes, and session and object lookups are checked against the
 * manager and the library's own session list.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pkcs11/AttachedLibrary.h"
#include "pkcs11/ExportCalls.h"
#include "pkcs11/MockSession.h"

using testing::_;
using testing::InSequence;
using testing::Invoke;
using testing::Return;

namespace {

class PKCSFrameTest : public AttachedLibrary {};

// Only pointer identity is compared; the shown tests never call through this pointer.
IObject* FakeObject(int& storage) { return reinterpret_cast<IObject*>(&storage); }

}  // namespace

TEST_F(PKCSFrameTest, BeforeInitializeEveryFunctionAnswersNotInitialized) {
    // Lock answers as a manager with no mutex would, so no call may unlock or initialise.
    ON_CALL(m_tokenMgr, Lock(_)).WillByDefault(Return(QXR_INVALID_HANDLE));
    EXPECT_CALL(m_tokenMgr, Unlock()).Times(0);
    EXPECT_CALL(m_tokenMgr, Initialize(_)).Times(0);
    for (const ExportCall& entry : AllFramedExports()) {
        // Skipped because it would initialise the library.
        if (entry.name == "C_Initialize") continue;
        // C_GenerateRandom is expected to answer CKR_SESSION_HANDLE_INVALID instead; every other
        // framed export answers not initialised.
        CK_RV expected = entry.name == "C_GenerateRandom" ? CKR_SESSION_HANDLE_INVALID
                                                          : CKR_CRYPTOKI_NOT_INITIALIZED;
        EXPECT_EQ(entry.call(m_pFunctions), expected) << entry.name;
    }
    int reserved = 0;
    // A non-null reserved pointer is refused before the initialisation check.
    EXPECT_EQ(C_Finalize(&reserved), CKR_ARGUMENTS_BAD);
}

TEST_F(PKCSFrameTest, InitializeIsCountedAndTheLastFinalizeFinalisesAfterTheUnlock) {
    // The fixture's Initialize brings the count to 1; a second C_Initialize takes and releases the
    // lock without initialising the manager again.
    Initialize();
    {
        InSequence order;
        EXPECT_CALL(m_tokenMgr, Lock(kLockTimeoutMs)).WillOnce(Return(QXR_OK));
        EXPECT_CALL(m_tokenMgr, Unlock()).WillOnce(Return(QXR_OK));
    }
    EXPECT_CALL(m_tokenMgr, Initialize(_)).Times(0);
    EXPECT_EQ(C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    // Each phase's expectations are checked and cleared before the next.
    testing::Mock::VerifyAndClearExpectations(&m_tokenMgr);

    EXPECT_CALL(m_tokenMgr, Lock(kLockTimeoutMs)).WillOnce(Return(QXR_OK));
    EXPECT_CALL(m_tokenMgr, Unlock()).WillOnce(Return(QXR_OK));
    EXPECT_CALL(m_tokenMgr, Finalize()).Times(0);
    // This drops the count from 2 to 1, so the manager is not finalised and the library stays
    // initialised.
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    EXPECT_TRUE(GetPKCSImpl()->IsInitialized());
    testing::Mock::VerifyAndClearExpectations(&m_tokenMgr);

    {
        InSequence order;
        // In sequence: the last C_Finalize unlocks first, then finalises the manager.
        EXPECT_CALL(m_tokenMgr, Lock(kLockTimeoutMs)).WillOnce(Return(QXR_OK));
        EXPECT_CALL(m_tokenMgr, Unlock()).WillOnce(Return(QXR_OK));
        EXPECT_CALL(m_tokenMgr, Finalize()).WillOnce(Return(QXR_OK));
    }
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    EXPECT_FALSE(GetPKCSImpl()->IsInitialized());
    testing::Mock::VerifyAndClearExpectations(&m_tokenMgr);

    // The mutex is gone with the token manager's finalisation.
    EXPECT_CALL(m_tokenMgr, Lock(_)).WillOnce(Return(QXR_INVALID_HANDLE));
    EXPECT_CALL(m_tokenMgr, Unlock()).Times(0);
    EXPECT_CALL(m_tokenMgr, Finalize()).Times(0);
    // With the library finalised, C_Finalize answers not initialised and unlocks nothing.
    EXPECT_EQ(C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(PKCSFrameTest, InitialisedCallsRunBetweenLockAndUnlock) {
    Initialize();
    InSequence order;
    EXPECT_CALL(m_tokenMgr, Lock(kLockTimeoutMs)).WillOnce(Return(QXR_OK));
    // The lookup runs inside the lock; its nullptr becomes CKR_SESSION_HANDLE_INVALID.
    EXPECT_CALL(m_tokenMgr, GetSession(7)).WillOnce(Return(nullptr));
    EXPECT_CALL(m_tokenMgr, Unlock()).WillOnce(Return(QXR_OK));
    EXPECT_EQ(C_GenerateRandom(7, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(PKCSFrameTest, ARefusedLockRunsNothingAndUnlocksNothing) {
    Initialize();
    // A time-out or failed wait, and an initialised library whose token manager has no
    // mutex (its creation failed).
    for (QXR lockStatus : {QXR_FAILED, QXR_INVALID_HANDLE}) {
        SCOPED_TRACE(testing::Message() << std::hex << lockStatus);
        EXPECT_CALL(m_tokenMgr, Lock(kLockTimeoutMs)).WillRepeatedly(Return(lockStatus));
        EXPECT_CALL(m_tokenMgr, Unlock()).Times(0);
        EXPECT_CALL(m_tokenMgr, GetSession(_)).Times(0);
        EXPECT_CALL(m_tokenMgr, Initialize(_)).Times(0);
        EXPECT_CALL(m_tokenMgr, Finalize()).Times(0);
        EXPECT_EQ(C_GenerateRandom(7, nullptr, 0), CKR_GENERAL_ERROR);
        EXPECT_EQ(C_Finalize(nullptr), CKR_GENERAL_ERROR);
        // C_Initialize has nothing to guard without a mutex.
        EXPECT_EQ(C_Initialize(nullptr),
                  lockStatus == QXR_FAILED ? CKR_GENERAL_ERROR : CKR_CRYPTOKI_ALREADY_INITIALIZED);
        EXPECT_TRUE(GetPKCSImpl()->IsInitialized());
        testing::Mock::VerifyAndClearExpectations(&m_tokenMgr);
    }
}

TEST_F(PKCSFrameTest, AnOperationThatThrowsAnswersACodeAndReleasesTheLock) {
    Initialize();
    // Each of the three calls locks and unlocks once, even when the lookup throws.
    EXPECT_CALL(m_tokenMgr, Lock(kLockTimeoutMs)).Times(3).WillRepeatedly(Return(QXR_OK));
    EXPECT_CALL(m_tokenMgr, Unlock()).Times(3).WillRepeatedly(Return(QXR_OK));
    EXPECT_CALL(m_tokenMgr, GetSession(7))
        .WillOnce(Invoke([](std::uint32_t) -> ISession* { throw std::bad_alloc(); }))
        .WillOnce(Invoke([](std::uint32_t) -> ISession* { throw std::runtime_error("card"); }))
        .WillOnce(Return(nullptr));
    // std::bad_alloc maps to CKR_HOST_MEMORY, any other exception to CKR_GENERAL_ERROR.
    EXPECT_EQ(C_GenerateRandom(7, nullptr, 0), CKR_HOST_MEMORY);
    EXPECT_EQ(C_GenerateRandom(7, nullptr, 0), CKR_GENERAL_ERROR);
    EXPECT_EQ(C_GenerateRandom(7, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(PKCSFrameTest, AThrowingInitialisationLeavesTheLibraryUninitialised) {
    EXPECT_CALL(m_tokenMgr, Lock(_)).WillRepeatedly(Return(QXR_INVALID_HANDLE));
    // The manager is initialised with 1 here, and it throws.
    EXPECT_CALL(m_tokenMgr, Initialize(1)).WillOnce(Invoke([](int) -> QXR {
        throw std::runtime_error("monitor");
    }));
    EXPECT_EQ(C_Initialize(nullptr), CKR_GENERAL_ERROR);
    EXPECT_FALSE(GetPKCSImpl()->IsInitialized());
    // The throw left the count at 0, so there is nothing to finalise.
    EXPECT_EQ(C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(PKCSFrameTest, WaitForSlotEventNeverTakesTheLock) {
    EXPECT_CALL(m_tokenMgr, Lock(_)).Times(0);
    EXPECT_CALL(m_tokenMgr, Unlock()).Times(0);
    CK_SLOT_ID slot = 0;
    // Even uninitialised and with CKF_DONT_BLOCK, the lock is never taken.
    EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(PKCSFrameTest, TheMutexIsNotClosedWhileAnotherCallOfTheProcessHoldsIt) {
    Initialize();
    std::mutex eventsMutex;
    std::vector<std::string> events;
    auto record = [&](std::string event) {
        std::lock_guard lock(eventsMutex);
        events.push_back(std::move(event));
    };
    std::promise<void> inside;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Lock always succeeds here, so only the frame can make C_Finalize wait for the holder.
    ON_CALL(m_tokenMgr, Lock(_)).WillByDefault(Return(QXR_OK));
    ON_CALL(m_tokenMgr, Unlock()).WillByDefault(Invoke([&] {
        record("unlock");
        return QXR_OK;
    }));
    // The holder signals it is inside the locked call, then blocks until released.
    ON_CALL(m_tokenMgr, GetSession(7)).WillByDefault(Invoke([&](std::uint32_t) -> ISession* {
        inside.set_value();
        released.wait();
        record("holder done");
        return nullptr;
    }));
    ON_CALL(m_tokenMgr, Finalize()).WillByDefault(Invoke([&] {
        record("finalize");
        return QXR_OK;
    }));

    std::thread holder([] { C_GenerateRandom(7, nullptr, 0); });
    inside.get_future().wait();
    // Run on its own thread so that it can be seen to still be waiting after 100 ms.
    auto finalizing = std::async(std::launch::async, [] { return C_Finalize(nullptr); });
    // The finalisation must wait for the holder; give it a chance to go wrong.
    EXPECT_EQ(finalizing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release.set_value();
    holder.join();
    EXPECT_EQ(finalizing.get(), CKR_OK);

    // Both unlocks, C_Finalize's and the holder's after it was done, precede the finalisation.
    ASSERT_EQ(events.size(), 4u);
    // C_Finalize's unlock and "holder done" may come in either order, so only the count of unlocks
    // and the last two events are fixed.
    EXPECT_EQ(std::count(events.begin(), events.end(), "unlock"), 2);
    EXPECT_EQ(events[2], "unlock");
    EXPECT_EQ(events[3], "finalize");
}

TEST_F(PKCSFrameTest, SessionLookupAcceptsOnlyListedSessionsTheTokenManagerKnows) {
    CPKCSImpl* impl = GetPKCSImpl();
    MockSession listedSession, unlistedSession;
    ISession* listed = &listedSession;
    ISession* unlisted = &unlistedSession;
    EXPECT_CALL(unlistedSession, SwitchToCurrentApp(_)).Times(0);
    // Only a session handed out makes its application current again, whatever that answers.
    EXPECT_CALL(listedSession, SwitchToCurrentApp(0)).WillOnce(Return(QXR_DEVICE_REMOVED));
    EXPECT_CALL(m_tokenMgr, GetSession(_)).WillRepeatedly(Return(nullptr));
    EXPECT_CALL(m_tokenMgr, GetSession(1)).WillRepeatedly(Return(listed));
    EXPECT_CALL(m_tokenMgr, GetSession(2)).WillRepeatedly(Return(unlisted));
    // Handle 0 is refused without asking the manager.
    EXPECT_CALL(m_tokenMgr, GetSession(0)).Times(0);
    // Only session 1's object goes on the library's list; 2 is known to the manager alone.
    impl->AddSession(listed);

    ISession* session = listed;
    EXPECT_EQ(impl->GetSession(0, &session), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(session, nullptr);
    // A handle wider than the token manager's 32 bits is never one of its handles.
    EXPECT_EQ(impl->GetSession(CK_SESSION_HANDLE{1} << 32 | 1, &session),
              CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(impl->GetSession(3, &session), CKR_SESSION_HANDLE_INVALID);
    // The manager knows 2, but it was never added to the list.
    EXPECT_EQ(impl->GetSession(2, &session), CKR_SESSION_HANDLE_INVALID);
    ASSERT_EQ(impl->GetSession(1, &session), QXR_OK);
    EXPECT_EQ(session, listed);

    impl->RemoveSession(listed);
    // Once off the list, handle 1 fails though the manager still returns it.
    EXPECT_EQ(impl->GetSession(1, &session), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(PKCSFrameTest, ObjectLookupAsksTheTokenManager) {
    CPKCSImpl* impl = GetPKCSImpl();
    int storage = 0;
    IObject* known = FakeObject(storage);
    EXPECT_CALL(m_tokenMgr, GetObject(_)).WillRepeatedly(Return(nullptr));
    // Objects have no list of their own: whatever the manager returns for a handle is accepted.
    EXPECT_CALL(m_tokenMgr, GetObject(5)).WillRepeatedly(Return(known));
    EXPECT_CALL(m_tokenMgr, GetObject(0)).Times(0);
    IObject* object = known;
    EXPECT_EQ(impl->GetObject(0, &object), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(impl->GetObject(6, &object), CKR_OBJECT_HANDLE_INVALID);
    // The low 32 bits are 5, which the manager knows, yet the wide handle is refused.
    EXPECT_EQ(impl->GetObject(CK_OBJECT_HANDLE{1} << 32 | 5, &object), CKR_OBJECT_HANDLE_INVALID);
    ASSERT_EQ(impl->GetObject(5, &object), QXR_OK);
    EXPECT_EQ(object, known);
}

TEST_F(PKCSFrameTest, WithoutTheLibraryObjectNoExportTouchesIt) {
    // With the library object gone, every framed export fails without locking; only C_GetTokenInfo
    // answers not supported.
    PKCSLibraryDetach();
    EXPECT_CALL(m_tokenMgr, Lock(_)).Times(0);
    for (const ExportCall& entry : AllFramedExports()) {
        CK_RV expected =
            entry.name == "C_GetTokenInfo" ? CKR_FUNCTION_NOT_SUPPORTED : CKR_FUNCTION_FAILED;
        EXPECT_EQ(entry.call(m_pFunctions), expected) << entry.name;
    }
    CK_FUNCTION_LIST* functions = nullptr;
    // C_GetFunctionList still works without the library object, and refuses a null pointer.
    EXPECT_EQ(C_GetFunctionList(&functions), CKR_OK);
    EXPECT_EQ(C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
}
