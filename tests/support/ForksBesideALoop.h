// Forks one child after another while a second thread repeats a step, so that each fork finds
// the thread inside the step or between two: the children's ends, each waited for within the
// guard (ChildProcess::kHung for one that hung). A step that failed fails the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "support/ChildProcess.h"
#include "support/LoopingThread.h"

inline std::vector<int> ForksBesideALoop(std::function<bool()> step, int forks,
                                         std::chrono::milliseconds guard,
                                         const std::function<int(int)>& child) {
    std::vector<int> ends;
    const LoopingThread busy(std::move(step));
    for (int n = 0; n < forks; ++n) {
        ChildProcess forked([&child, n] { return child(n); });
        ends.push_back(forked.WaitAtMost(guard));
    }
    EXPECT_FALSE(busy.Failed()) << "the parent's thread, after " << busy.Rounds() << " rounds";
    return ends;
}
