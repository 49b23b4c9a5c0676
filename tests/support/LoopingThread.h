// A second thread of a test program that repeats one step until the object goes, so that
// whatever the program does meanwhile (a fork) finds it inside the step or between two.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "support/SanitizerBuild.h"

// The address sanitizer's allocator of this toolchain keeps its locks across fork(): a child
// forked while another thread is inside it may wait for good at its first allocation, whatever
// the code under test does. Rows that fork while a thread loops leave that build out.
constexpr bool kForkBesideALoopingThreadIsSafe = !kSanitizerBuild;

class LoopingThread {
public:
    // The step answers false to end the loop early (a failure the test reads in Failed()).
    explicit LoopingThread(std::function<bool()> step)
        : m_thread([this, step = std::move(step)] {
              while (!m_bStop.load()) {
                  if (!step()) {
                      m_bFailed = true;
                      return;
                  }
                  ++m_nRounds;
              }
          }) {
        while (m_nRounds.load() == 0 && !m_bFailed.load()) std::this_thread::yield();
    }
    ~LoopingThread() {
        m_bStop = true;
        m_thread.join();
    }
    LoopingThread(const LoopingThread&) = delete;
    LoopingThread& operator=(const LoopingThread&) = delete;

    bool Failed() const { return m_bFailed.load(); }
    long Rounds() const { return m_nRounds.load(); }

private:
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bFailed{false};
    std::atomic<long> m_nRounds{0};
    std::thread m_thread;
};
