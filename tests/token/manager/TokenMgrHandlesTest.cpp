/*
 * Tests how CTokenMgr hands out handles from a CHandleCounter. Sessions and objects draw from one
 * counter, but each kind is looked up and removed only in its own table. Near the top of the
 * range, handles are given out without checking. After the counter wraps, 0 and every handle still
 * in use are passed over, up to 101 candidates, after which 0 means no handle. The last test has
 * four threads allocate and remove handles at once and requires every handle to be distinct. The
 * test moves the counter with MoveTo, and the next handle is the value after the one it sets.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "token/manager/TokenMgr.h"

namespace {

// Fake pointers, multiples of 16, that are only stored and compared.
ISession* SessionAt(std::uintptr_t n) { return reinterpret_cast<ISession*>(n * 16); }
IObject* ObjectAt(std::uintptr_t n) { return reinterpret_cast<IObject*>(n * 16); }

class TokenMgrHandlesTest : public testing::Test {
protected:
    CHandleCounter m_handles;
    // m_handles is declared first, so it exists before the manager that is given it is
    // constructed.
    CTokenMgr m_manager{m_handles};
};

}  // namespace

TEST_F(TokenMgrHandlesTest, SessionsAndObjectsShareOneCounter) {
    EXPECT_EQ(m_manager.AddSession(SessionAt(1)), 1u);
    EXPECT_EQ(m_manager.AddObject(ObjectAt(2)), 2u);
    EXPECT_EQ(m_manager.AddSession(SessionAt(3)), 3u);
    EXPECT_EQ(m_manager.GetSession(3), SessionAt(3));
    EXPECT_EQ(m_manager.GetObject(2), ObjectAt(2));
    // Handle 2 belongs to an object, so there is no session under it.
    EXPECT_EQ(m_manager.GetSession(2), nullptr);
    EXPECT_EQ(m_manager.GetObject(1), nullptr);
    EXPECT_EQ(m_manager.RemoveSession(1), QXR_OK);
    EXPECT_EQ(m_manager.RemoveSession(1), QXR_FAILED);
    // Handle 3 is a session, so RemoveObject cannot remove it.
    EXPECT_EQ(m_manager.RemoveObject(3), QXR_FAILED);
    EXPECT_EQ(m_manager.RemoveObject(2), QXR_OK);
    EXPECT_EQ(m_manager.GetObject(2), nullptr);
}

TEST_F(TokenMgrHandlesTest, AfterTheWrapHandlesInUseArePassedOver) {
    for (std::uintptr_t n = 1; n <= 3; ++n) ASSERT_EQ(m_manager.AddObject(ObjectAt(n)), n);
    m_handles.MoveTo(0xFFFFFFFD);
    // Before the wrap nothing is looked at.
    EXPECT_EQ(m_manager.AddSession(SessionAt(9)), 0xFFFFFFFEu);
    EXPECT_EQ(m_manager.AddSession(SessionAt(9)), 0xFFFFFFFFu);
    // After the wrap, 0 is passed over and so are objects 1 to 3, which are still in use, giving
    // 4.
    EXPECT_EQ(m_manager.AddSession(SessionAt(4)), 4u);
    ASSERT_EQ(m_manager.RemoveObject(2), QXR_OK);
    m_handles.MoveTo(1);
    // 2 was freed and is reused; then 3 and 4 are in use, so the next object gets 5.
    EXPECT_EQ(m_manager.AddObject(ObjectAt(2)), 2u);
    EXPECT_EQ(m_manager.AddObject(ObjectAt(5)), 5u);
    EXPECT_EQ(m_manager.GetSession(4), SessionAt(4));
}

// The wrap's 0 is the first candidate: with 1 to 100 in use, all 101 are refused.
TEST_F(TokenMgrHandlesTest, AHundredAndOneCandidatesInUseGiveNoHandle) {
    for (std::uintptr_t n = 1; n <= 100; ++n) ASSERT_EQ(m_manager.AddSession(SessionAt(n)), n);
    m_handles.MoveTo(0xFFFFFFFF);
    // All 101 candidates, 0 to 100, are refused, so AddObject returns 0, and nothing is stored
    // under it.
    EXPECT_EQ(m_manager.AddObject(ObjectAt(1)), 0u);
    EXPECT_EQ(m_manager.GetObject(0), nullptr);

    ASSERT_EQ(m_manager.RemoveSession(100), QXR_OK);
    m_handles.MoveTo(0xFFFFFFFF);
    // With 100 freed, it is the last candidate tried and is accepted.
    EXPECT_EQ(m_manager.AddObject(ObjectAt(1)), 100u);
}

TEST_F(TokenMgrHandlesTest, ThreadsNeverShareAHandle) {
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    std::vector<std::vector<std::uint32_t>> handles(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, &handles, t] {
            for (int i = 0; i < kEach; ++i) {
                // Odd-numbered threads add objects and even-numbered ones add sessions; every
                // third handle is removed again.
                const std::uint32_t handle = t % 2 ? m_manager.AddObject(ObjectAt(i + 1))
                                                   : m_manager.AddSession(SessionAt(i + 1));
                handles[t].push_back(handle);
                if (i % 3 == 0) {
                    t % 2 ? m_manager.RemoveObject(handle) : m_manager.RemoveSession(handle);
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::vector<std::uint32_t> all;
    for (const auto& some : handles) all.insert(all.end(), some.begin(), some.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(all.front(), 1u);
    // 8000 handles, sorted and without duplicates, run from 1 to 8000. So the counter never
    // wrapped, and no freed handle was reused.
    EXPECT_EQ(all.back(), std::uint32_t{kThreads * kEach});
}
