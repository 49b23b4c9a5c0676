/*
 * Checks CCallerCpuThread from the outside. A started thread ends up with its starter's whole CPU
 * affinity, and it reports itself current only from inside. One thread at a time may be started
 * per object, and it is joined by Join or on destruction.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <thread>

#include "platform/CallerCpuThread.h"

namespace {

// A failing read is recorded as a test failure and answers an empty set.
cpu_set_t AffinityOfThisThread() {
    cpu_set_t affinity;
    CPU_ZERO(&affinity);
    EXPECT_EQ(::pthread_getaffinity_np(::pthread_self(), sizeof affinity, &affinity), 0);
    return affinity;
}

// The thread begins on its starter's CPU only: once running it may run wherever its
// starter may, here on two CPUs or on all of the machine's.
TEST(CallerCpuThread, RunsWithItsStartersAffinity) {
    const cpu_set_t all = AffinityOfThisThread();
    cpu_set_t two;
    CPU_ZERO(&two);
    // Takes the first two CPUs the test may use; on a one-CPU machine the set holds one, the same
    // as all.
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (!CPU_ISSET(cpu, &all)) continue;
        CPU_SET(cpu, &two);
        ++taken;
    }
    const cpu_set_t* affinities[] = {&all, &two};
    for (const cpu_set_t* starterAffinity : affinities) {
        cpu_set_t seen;
        CPU_ZERO(&seen);
        bool current = false;
        // The starter is its own thread so narrowing its affinity leaves the test thread's mask
        // intact for the next case.
        std::thread starter([&] {
            ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof *starterAffinity,
                                               starterAffinity),
                      0);
            CCallerCpuThread thread;
            ASSERT_EQ(thread.Start([&] {
                seen = AffinityOfThisThread();
                current = thread.IsCurrent();
            }),
                      QXR_OK);
            EXPECT_FALSE(thread.IsCurrent());
            // seen and current are written by the new thread; Join and then starter.join order
            // those writes before the checks below read them.
            thread.Join();
            EXPECT_FALSE(thread.IsJoinable());
        });
        starter.join();
        EXPECT_TRUE(CPU_EQUAL(&seen, starterAffinity));
        EXPECT_TRUE(current);
    }
}

TEST(CallerCpuThread, OneThreadAtATimeAndJoinedWhenDestroyed) {
    std::atomic<int> runs{0};
    {
        CCallerCpuThread thread;
        thread.Join();  // none started: nothing to wait for
        ASSERT_EQ(thread.Start([&] { ++runs; }), QXR_OK);
        // A second Start while the first thread may still run is refused, not queued.
        EXPECT_EQ(thread.Start([&] { ++runs; }), QXR_ALREADY_INITIALIZED);
        thread.Join();
        ASSERT_EQ(thread.Start([&] { ++runs; }), QXR_OK);
    }
    // The third thread is joined when the object leaves scope, so both counted runs are done here;
    // the refused Start never ran.
    EXPECT_EQ(runs.load(), 2);
}

}  // namespace
